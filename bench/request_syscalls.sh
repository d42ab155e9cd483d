#!/usr/bin/env bash
# The system calls the guard makes for one "status" request, all its threads counted: strace -c
# attached to a running guard for exactly one round trip of a signed client of an unprivileged
# user, on the sandbox machine of a sandbox build. Run as root:
#   bench/request_syscalls.sh build-sandbox
set -euo pipefail
build=$(cd "${1:?usage: request_syscalls.sh <sandbox build dir>}" && pwd)
# A root made from a template is kept in the cache beside the template.
root=$(sed -n 's/^QUIL_SANDBOX_ROOT:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$root" ] || root=$(sed -n 's/^QUIL_SYSTEM_ROOT:PATH=//p' "$build/CMakeCache.txt")
[ -n "$root" ] && [ "$root" != / ] || { echo "not a sandbox build: $build" >&2; exit 2; }
service=com.mirdle.quil.keepawake.pre

bash "$(dirname "$0")/../scripts/sandbox-root.sh" clear "$root"
mkdir -p "$root/usr/libexec"
chmod 755 "$root/usr" "$root/usr/libexec"
"$build/tools/quilsim/quilsim" init "$root" >/dev/null
install -m 755 "$build/quil_test_peer" "$root/usr/libexec/quil_test_peer"

"$build/quil-keepawake" 2>/dev/null &
guard=$!
trap 'kill $guard 2>/dev/null || true' EXIT
ask() {
  echo 'ask {"method":"status"}' >&"${PEER[1]}"
  local line
  while read -r -t 10 line <&"${PEER[0]}"; do
    case $line in reply*) return 0 ;; esac
  done
  echo "no reply" >&2
  exit 1
}
for _ in $(seq 100); do
  [ -S "$root/var/run/quil-keepawake/$service" ] && break
  sleep 0.05
done
coproc PEER { setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$root/usr/libexec/quil_test_peer" "$root/var/run/quil-keepawake" "$service"; }
read -r -t 10 _ <&"${PEER[0]}"  # ready
ask
sleep 1.5  # the idle guard's first tick has come and switched its timer off
out=$(mktemp)
strace -f -c -o "$out" -p "$(ls /proc/$guard/task | paste -sd,)" 2>/dev/null &
tracer=$!
sleep 1
ask
sleep 0.3
kill -INT $tracer
wait $tracer || true
cat "$out"
rm -f "$out"
