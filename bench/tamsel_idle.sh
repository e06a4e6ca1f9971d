#!/usr/bin/env bash
# An idle tamsel with its poller on: CPU time and wake-ups over one minute,
# and its resident memory after start-up.
#
#   bench/tamsel_idle.sh path/to/tamsel [seconds]
#
# Runs the daemon on private session and system buses (nothing answers on the
# system bus) with the poller interval "24h" and notifications on, as user
# 65534 when started as root. Build without sanitizers for meaningful figures.
# Targets: under 10 ms of CPU per idle minute, under 20 MB resident.
set -euo pipefail

tamsel=${1:?usage: tamsel_idle.sh path/to/tamsel [seconds]}
seconds=${2:-60}
tamsel=$(readlink -f "$tamsel")

work=$(mktemp -d /tmp/tamsel-idle-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bus_config() {  # type socket
  cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_type="method_call"/>
    <allow send_type="signal"/><allow send_requested_reply="true"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
}

start_bus() {  # type -> address on stdout
  bus_config "$1" "$work/$1.socket" >"$work/$1.conf"
  dbus-daemon --config-file="$work/$1.conf" --nofork --nopidfile --nosyslog --print-address=3 \
    3>"$work/$1.address" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.address" ] && break; sleep 0.05; done
  head -n1 "$work/$1.address"
}

session=$(start_bus session)
system=$(start_bus system)

home="$work/home"
mkdir -p "$home/config/quillmoor/store"
printf '[poller]\ninterval = "24h"\nnotify = true\n' >"$home/config/quillmoor/store/store.toml"
run=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$home"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  DBUS_SESSION_BUS_ADDRESS="$session" DBUS_SYSTEM_BUS_ADDRESS="$system" TAMSEL_DEBUG= \
  "${run[@]}" "$tamsel" >"$work/tamsel.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 200); do grep -q "poller starting" "$work/tamsel.log" && break; sleep 0.05; done
grep -q "poller starting" "$work/tamsel.log" || { cat "$work/tamsel.log"; exit 1; }
sleep 1  # let start-up settle

# Time on the CPU of every thread, in nanoseconds.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'; }
# Context switches of every thread: each one is a wake-up or a preemption.
switches() { cat /proc/"$pid"/task/*/status | awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'; }
threads() { ls /proc/"$pid"/task | wc -l; }

rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
cpu0=$(cpu_ns)
sw0=$(switches)
sleep "$seconds"
cpu1=$(cpu_ns)
sw1=$(switches)

cpu_us=$(( (cpu1 - cpu0) / 1000 ))
per_minute_us=$(( cpu_us * 60 / seconds ))
echo "tamsel idle for ${seconds}s with the poller on ($(threads) threads)"
echo "  cpu:        ${cpu_us} us ($((per_minute_us / 1000)).$(printf '%03d' $((per_minute_us % 1000))) ms per minute; target < 10 ms)"
echo "  wake-ups:   $((sw1 - sw0)) context switches"
echo "  resident:   $((rss_kb / 1024)) MB (${rss_kb} kB; target < 20 MB)"
