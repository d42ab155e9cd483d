#!/usr/bin/env bash
# The guard's resident memory (VmRSS) and its peak (VmHWM) right after it starts, at rest, and
# after a status request, in the build's sandbox root. The floor is a trivial static program's
# peak measured in the same run; machines here are shared, so the ratio is what compares.
#
#   sudo bench/guard_peak_memory.sh BUILD
#
# BUILD is a sandbox build (QUIL_SYSTEM_ROOT a directory made with mktemp -d, mode 0755, or a
# mktemp template; a pre-release QUIL_VERSION) with quil-keepawake, quilsim, pmset and quilctl
# built. The root is set up afresh with quilsim; the guard is stopped at the end.
set -euo pipefail

build=${1:?usage: guard_peak_memory.sh BUILD}
[ "$(id -u)" = 0 ] || {
  echo "guard_peak_memory: run as root (the guard is a root daemon)" >&2
  exit 1
}
# A root configured as a mktemp template is the directory made from it.
root=$(sed -n 's/^QUIL_SANDBOX_ROOT:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$root" ] || root=$(sed -n 's/^QUIL_SYSTEM_ROOT:PATH=//p' "$build/CMakeCache.txt")
case $root in
  "" | /)
    echo "guard_peak_memory: $build is not a sandbox build (system root '${root:-?}')" >&2
    exit 1
    ;;
esac
# The root is root's own directory, made for this build; never one another user could have made.
if [ ! -d "$root" ] || [ -L "$root" ] || [ "$(stat -c %u "$root")" != 0 ] ||
  (($(stat -c '8#%a' "$root") & 8#022)); then
  echo "guard_peak_memory: $root must be a directory of root's, writable by root alone" \
    "(make it with mktemp -d and configure $build with it)" >&2
  exit 1
fi

guard=$build/quil-keepawake
quilsim=$build/tools/quilsim/quilsim
user=nobody
group=$(id -gn "$user")
scratch=$(mktemp -d /tmp/quil-peak.XXXXXX)
guard_pid=
floor_pid=
cleanup() {
  set +e
  [ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null && wait "$guard_pid" 2>/dev/null
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null && wait "$floor_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

"$quilsim" init "$root"
"$quilsim" charger "$root" on
"$quilsim" battery "$root" present 80
"$quilsim" lid "$root" open
"$quilsim" registration "$root" "$user" enabled
install -d -m 0755 "$root/usr/libexec"
install -m 0755 "$build/tools/quilctl/quilctl" "$root/usr/libexec/quilctl"

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
row() { printf '%-28s %8s KiB %8s KiB\n' "$1" "$(kib "$2" VmRSS)" "$(kib "$2" VmHWM)"; }

# The floor: a program that does nothing, linked statically when a compiler can, so its peak is
# the kernel's own per-process cost; /bin/sleep otherwise.
printf '#include <unistd.h>\nint main(void) { for (;;) pause(); }\n' >"$scratch/floor.c"
if cc -static -O2 -o "$scratch/floor" "$scratch/floor.c" 2>/dev/null; then
  floor_what="static program"
  "$scratch/floor" &
else
  floor_what="/bin/sleep"
  sleep 3600 &
fi
floor_pid=$!

"$guard" 2>"$scratch/guard.log" &
guard_pid=$!
socket="$root/var/run/quil-keepawake/com.mirdle.quil.keepawake.pre"
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || {
  cat "$scratch/guard.log" >&2
  echo "guard_peak_memory: the guard did not listen" >&2
  exit 1
}

printf '%-28s %12s %12s\n' "" VmRSS VmHWM
row "guard listening" "$guard_pid"
sleep 2
row "guard at rest" "$guard_pid"
setpriv --reuid "$user" --regid "$group" --clear-groups "$root/usr/libexec/quilctl" status \
  >/dev/null || true
row "guard after a status" "$guard_pid"
sleep 2
row "guard at rest again" "$guard_pid"
row "floor ($floor_what)" "$floor_pid"
hwm=$(kib "$guard_pid" VmHWM)
floor=$(kib "$floor_pid" VmHWM)
printf 'guard peak %s KiB = %s x the floor (%s KiB); %s\n' "$hwm" \
  "$(awk -v a="$hwm" -v b="$floor" 'BEGIN { printf "%.1f", a / b }')" "$floor" \
  "$( ((hwm < 8192)) && echo "under 8 MiB" || echo "OVER 8 MiB")"
