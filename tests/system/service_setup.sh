#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by the tests of the packaged service before the system boots: the
# collectors, the census script, the server's certificate and token written
# into the system's root at $merged (empty when the script runs on that
# system itself), and the helpers the checks use. Needs work, here, fail,
# flunk and inside.
collectors=/usr/local/lib/systest
mkdir -p "$merged$collectors" "$merged/etc/systest" "$merged/srv/systest"
cp -r "$work/v1" "$work/v2" "$merged/srv/systest/"
writescript() {  # NAME: the script on standard input
  cat >"$merged$collectors/$1.sh"
  chmod 0755 "$merged$collectors/$1.sh"
}
# alpha prints a note the test changes, so that a record shows which process
# of the service ran it, and counts its runs in /tmp.
writescript alpha <<'EOF'
#!/bin/sh
# Tabs, quotes, a backslash and letters beyond ASCII.
printf 'alpha\t"quoted" \\ caf\303\251\n'
uname -s
cat /etc/systest/alpha.note
echo ran >>/tmp/systest-alpha.runs
EOF
writescript beta <<'EOF'
#!/bin/sh
seq 1 3000
EOF
writescript gamma <<'EOF'
#!/bin/sh
for word in added by reload; do echo "gamma $word"; done
EOF
# A collector that neither ends nor heeds SIGTERM (nor do its children).
writescript hang <<'EOF'
#!/bin/sh
trap '' TERM
# It leads its process group, which nothing may outlive the stop.
echo $$ >/tmp/systest-hang.started
while :; do sleep 1; done
EOF

# Collectors that leave processes running when their program ends. Each
# exports SYSTEST_ROW, which is then in the environment of everything it
# starts, so that census.sh counts what is left of each.
writescript many <<'EOF'
#!/bin/sh
# 200 background children, their output on /dev/null.
export SYSTEST_ROW=many
i=0
while [ $i -lt 200 ]; do
  sleep 600 </dev/null >/dev/null 2>&1 &
  i=$((i + 1))
done
echo "many: 200 started"
EOF
writescript setsid <<'EOF'
#!/bin/sh
# A child in a session of its own, detached.
export SYSTEST_ROW=setsid
setsid -f sleep 600 </dev/null >/dev/null 2>&1
echo "setsid: detached"
EOF
writescript double <<'EOF'
#!/bin/sh
# A double fork: the child's parent ends at once (daemonised).
export SYSTEST_ROW=double
(sleep 600 </dev/null >/dev/null 2>&1 &)
echo "double: daemonised"
EOF
writescript deaf <<'EOF'
#!/bin/sh
# A detached child that ignores SIGTERM: only SIGKILL ends it.
export SYSTEST_ROW=deaf
(
  trap '' TERM
  exec setsid -f sleep 600 </dev/null >/dev/null 2>&1
)
echo "deaf: detached, ignoring SIGTERM"
EOF
writescript holding <<'EOF'
#!/bin/sh
# A background child holding the output open, so the run is cut at its
# deadline.
export SYSTEST_ROW=holding
echo "holding: the output stays open"
sleep 600 &
EOF
# Leaves 20 background children and ends once the test lets it
# (/tmp/systest-pending.release; 60 s at most). Its processes carry the
# agent's process id; before it forks it notes how many processes of another
# agent's pending runs it finds.
writescript pending <<'EOF'
#!/bin/sh
export SYSTEST_ROW=pending-$PPID
others=$({ grep -azhs '^SYSTEST_ROW=pending-' /proc/[0-9]*/environ || true; } | tr '\0' '\n' |
  grep -cvx "SYSTEST_ROW=pending-$PPID" || true)
i=0
while [ $i -lt 20 ]; do
  sleep 600 </dev/null >/dev/null 2>&1 &
  i=$((i + 1))
done
echo "$$ $others" >/tmp/systest-pending.started
i=0
while [ ! -e /tmp/systest-pending.release ] && [ $i -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
echo "pending: released"
EOF
# For the limits of the runs' cgroups: a hog whose memory grows without end
# (tail keeps every byte of a line that never ends), and a fork storm.
writescript hog <<'SCRIPT'
#!/bin/sh
export SYSTEST_ROW=hog
tail /dev/zero
SCRIPT
writescript storm <<'SCRIPT'
#!/bin/sh
export SYSTEST_ROW=storm
i=0
while [ $i -lt 100 ]; do
  sleep 300 </dev/null >/dev/null 2>&1 &
  i=$((i + 1))
done
echo storm
SCRIPT
install -m 0755 "$here/census.sh" "$merged/usr/local/lib/systest-census.sh"

# The server's certificate, which the service trusts through --ca-file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
cp "$work/server.pem" "$merged/etc/systest/ca.pem"
head -c 24 /dev/urandom | base64 | tr '+/' '-_' >"$work/token"
install -m 0600 "$work/token" "$merged/etc/systest/token"

prop() { inside systemctl show -P "$1" zorvcache.service; }
wait_for() {  # SECONDS WHAT COMMAND...: until COMMAND succeeds, checked every 0.2 s
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 5; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  flunk "$what: not within $seconds s"
  return 1
}
lines_of() { if [ -f "$1" ]; then grep -c . "$1" || true; else echo 0; fi; }
at_least_lines() { [ "$(lines_of "$1")" -ge "$2" ]; }
