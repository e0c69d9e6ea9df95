# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks that make many collectors.
#
# make_config DIR COUNT PROGRAM [INTERVAL]: COUNT collectors "cN:PROGRAM" of
# group bench in files of DIR, 16 a file, or as many as fit where the path to
# the program is long (a "path" value holds at most 1023 bytes).
make_config() {
  mkdir -p "$1"
  awk -v count="$2" -v program="$3" -v dir="$1" -v interval="${4:-3600}" 'BEGIN {
    limit = 1023
    for (i = 0; i < count;) {
      first = i
      paths = ""
      for (; i < count; i++) {
        entry = sprintf("c%d:%s", i, program)
        if (i - first == 16 || (paths != "" && length(paths) + 1 + length(entry) > limit)) break
        paths = (paths == "") ? entry : paths " " entry
      }
      file = sprintf("%s/%07d", dir, first)
      printf "interval=%d\nname=bench\npath=\"%s\"\n", interval, paths >file
      close(file)
    }
  }'
}
