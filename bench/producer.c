// SPDX-License-Identifier: Apache-2.0
/* A collector program for the benchmarks: writes printable text to its
 * standard output and exits. With no argument it writes kDefaultBytes bytes,
 * the size of a small status collector; with one argument it writes that many
 * bytes (a decimal count), in large writes. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kDefaultBytes = 200, kBlockSize = 64 * 1024 };

static int WriteAll(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  static char block[kBlockSize];
  static const char kLine[] = "cpu0 user=12345 nice=0 system=6789 idle=987654 iowait=12\n";
  unsigned long long remaining = argc > 1 ? strtoull(argv[1], NULL, 10) : kDefaultBytes;
  for (size_t i = 0; i < sizeof block; ++i) block[i] = kLine[i % (sizeof kLine - 1)];
  while (remaining > 0) {
    size_t n = remaining < sizeof block ? (size_t)remaining : sizeof block;
    if (WriteAll(block, n) != 0) return 1;
    remaining -= n;
  }
  return 0;
}
