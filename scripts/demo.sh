#!/usr/bin/env bash
# The main job: one keep-awake lease on a sandbox machine, told step by step. The guard runs as
# root; the application (quilctl) and the two applications it pauses run as an ordinary user.
# Everything happens under the sandbox root; nothing outside it is changed, and nothing is left
# running at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "demo: run as root (the guard is a root daemon)" >&2; exit 1; }

bash scripts/install-deps.sh

# Another checkout's demo may run at the same time: each has its own build and root. The root is
# where the guard and pmset work as root, so it is never a fixed name another user could make
# first: the build makes a fresh one from a template with mktemp and keeps it while it stays ours.
# QUIL_DEMO_ROOT may name another template or a directory, which is made when missing and must
# pass the same checks.
build=${QUIL_DEMO_BUILD:-build-demo}
root_setting=${QUIL_DEMO_ROOT:-/tmp/quil-demo.XXXXXX}
case $root_setting in
  *XXXXXX) ;;
  *)
    root_setting=${root_setting%/}
    [ -e "$root_setting" ] || [ -L "$root_setting" ] || mkdir -m 0755 -- "$root_setting"
    bash scripts/sandbox-root.sh check "$root_setting"
    ;;
esac
user=nobody
group=$(id -gn "$user")

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
clock() { date -d "@$1" +%H:%M:%S; }
span() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }

# Runs one build step with its output in the log, telling the step, the build's progress and the
# time taken so far, so a cold build (several minutes) is not mistaken for a hung one.
build_step() {  # build_step DESCRIPTION COMMAND...
  local what=$1 start=$SECONDS pid progress
  shift
  "$@" >>"$build_log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    progress=$(grep -o '^\[ *[0-9]*%\]' "$build_log" | tail -1 || true)
    if [ -t 1 ]; then
      printf '\r   %s: %s elapsed %s' "$what" "$(span $((SECONDS - start)))" "$progress"
    elif [ $(((SECONDS - start) % 30)) -eq 29 ]; then
      note "$what: $(span $((SECONDS - start))) elapsed $progress"
    fi
    sleep 1
  done
  if [ -t 1 ]; then printf '\r\033[K'; fi
  wait "$pid" || {
    tail -n 30 "$build_log" >&2
    echo "demo: $what failed (log: $build_log)" >&2
    exit 1
  }
  note "$what: done in $(span $((SECONDS - start)))"
}

say "Building the sandbox variant (a pre-release version)"
mkdir -p "$build"
build_log="$build/demo-build.log"
: >"$build_log"
note "build log: $build_log"
build_step "configuring" cmake -S . -B "$build" -DQUIL_SYSTEM_ROOT="$root_setting" \
  -DQUIL_VERSION=1.1.0-pre.1 -DQUIL_UNIT_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
case $root_setting in
  *XXXXXX) root=$(sed -n 's/^QUIL_SANDBOX_ROOT:INTERNAL=//p' "$build/CMakeCache.txt") ;;
  *) root=$root_setting ;;
esac
note "system root: $root"
build_step "compiling the guard, quilctl, quilsim and pmset" \
  cmake --build "$build" -j "$(nproc)" --target quil-keepawake quilsim pmset quilctl
quilsim="$build/tools/quilsim/quilsim"

pids=()
guard_pid=
cleanup() {
  set +e
  [ -n "${QUILCTL_PID:-}" ] && kill "$QUILCTL_PID" 2>/dev/null
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  [ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

say "Setting up the sandbox machine: charger connected, battery at 80 %, lid open, profile performance"
bash scripts/sandbox-root.sh clear "$root"
"$quilsim" init "$root"
"$quilsim" charger "$root" on
"$quilsim" battery "$root" present 80
"$quilsim" lid "$root" open
"$quilsim" profile "$root" performance   # the user's own choice, which a lease must give back
# The application has registered the guard with the system, and the user has approved it.
"$quilsim" registration "$root" "$user" enabled
install -d -m 0755 "$root/usr/libexec"
install -m 0755 "$build/tools/quilctl/quilctl" "$root/usr/libexec/quilctl"

declare -A app_pid
for name in Notes Sketch; do
  bundle="com.example.$(tr '[:upper:]' '[:lower:]' <<<"$name")"
  install -d -m 0755 "$root/Applications/$name"
  install -m 0755 /bin/sleep "$root/Applications/$name/$name"
  "$quilsim" app "$root" "$bundle" "$name" "$root/Applications/$name/$name"
  setpriv --reuid "$user" --regid "$group" --clear-groups "$root/Applications/$name/$name" 3600 &
  pids+=($!)
  app_pid[$bundle]=$!
  note "$name ($bundle) runs as $user, process $!"
done

state() { awk '{ sub(/.*\) /, ""); print substr($0, 1, 1) }' "/proc/$1/stat"; }
show_apps() {
  for b in "${!app_pid[@]}"; do
    s=$(state "${app_pid[$b]}")
    note "$b: process ${app_pid[$b]} is $([ "$s" = T ] && echo stopped || echo running) ($s)"
  done
}
# pmset's view, and systemd's own (systemctl reads the sandbox's unit links, as on a machine).
sleep_setting() { "$root/usr/bin/pmset" -g live | awk '/SleepDisabled/ { print $2 }'; }
lowpower_setting() { "$root/usr/bin/pmset" -g custom | awk '/lowpowermode/ { print $2; exit }'; }
sleep_unit() { systemctl --root "$root" is-enabled sleep.target || true; }
profile() { cat "$root/sys/firmware/acpi/platform_profile"; }

say "Starting the guard as root"
"$build/quil-keepawake" 2>"$root/guard.log" &
guard_pid=$!
pids+=("$guard_pid")
for _ in $(seq 100); do [ -S "$root/var/run/quil-keepawake/com.mirdle.quil.keepawake.pre" ] && break; sleep 0.1; done
note "listening on $root/var/run/quil-keepawake/com.mirdle.quil.keepawake(.pre)"

# The application: one quilctl process holds the lease, so every request comes from its owner.
coproc QUILCTL { setpriv --reuid "$user" --regid "$group" --clear-groups \
  "$root/usr/libexec/quilctl" batch 2>&1; }
seq_no=0
ask() {
  seq_no=$((seq_no + 1))
  printf 'r%d %s\n' "$seq_no" "$1" >&"${QUILCTL[1]}"
  local tag line
  while read -r -u "${QUILCTL[0]}" tag line; do
    [ "$tag" = "r$seq_no" ] && { reply=$line; return 0; }
  done
  echo "demo: quilctl went away" >&2
  exit 1
}
status() { ask '{"method":"status"}'; }
field() { jq -r "$1" <<<"$reply"; }
wait_for() {  # wait_for JQ-CONDITION DESCRIPTION
  for _ in $(seq 150); do
    status
    [ "$(field "$1")" = true ] && return 0
    sleep 0.2
  done
  echo "demo: timed out waiting for $2" >&2
  exit 1
}

say "The application asks for a 10-minute lease that pauses Notes and Sketch while the lid is closed"
note "sleep disabled before: $(sleep_setting); systemctl is-enabled sleep.target: $(sleep_unit)"
ask '{"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10,"apps":["com.example.notes","com.example.sketch"]}}'
[ "$(field .error)" = "" ] && [ "$(field .status.phase)" = running ] ||
  { echo "demo: start failed: $reply" >&2; exit 1; }
session=$(field .status.sessionId)
note "phase $(field .status.phase), lease $session"
note "it ends at $(clock "$(field .status.deadline)"), $(span "$(field .status.remaining)") from now"
note "sleep disabled now: $(sleep_setting) (the guard changed it and read it back)"
note "systemctl is-enabled sleep.target: $(sleep_unit) (logind can no longer suspend the machine)"
[ "$(sleep_unit)" = masked-runtime ] || { echo "demo: sleep.target is not masked" >&2; exit 1; }
ctl() { setpriv --reuid "$user" --regid "$group" --clear-groups "$root/usr/libexec/quilctl" "$@"; }
note "quilctl status, from another process of the same user:"
ctl status | sed 's/^/     /' || true

say "The lid closes: the guard pauses both applications"
"$quilsim" lid "$root" closed
wait_for '[.status.apps[] | .paused] | all and length == 2' "the applications to be paused"
show_apps

say "The lid opens: they run again"
"$quilsim" lid "$root" open
wait_for '[.status.apps[] | .paused] | any | not' "the applications to run again"
show_apps

say "The charger is unplugged and the battery falls to 20 %, below the low-power floor of 30 %"
"$quilsim" charger "$root" off
"$quilsim" battery "$root" percent 20
wait_for '.status.power.lowPower == true' "low-power mode"
note "low-power mode is on (pmset: lowpowermode $(lowpower_setting); platform profile $(profile))"
[ "$(profile)" = low-power ] || { echo "demo: the profile is not low-power" >&2; exit 1; }

say "The application extends the lease by 10 minutes"
before=$(field .status.deadline)
ask "{\"method\":\"extend\",\"sessionId\":\"$session\",\"seconds\":600}"
note "it now ends at $(clock "$(field .status.deadline)") instead of $(clock "$before"); $(span "$(field .status.remaining)") left"

say "The application ends the lease"
ask "{\"method\":\"end\",\"sessionId\":\"$session\"}"
note "phase $(field .status.phase), reason $(field .status.reason)"
note "sleep disabled: $(sleep_setting), low-power mode: $(lowpower_setting) (both as before)"
note "systemctl is-enabled sleep.target: $(sleep_unit); platform profile: $(profile) (the user's own)"
[ "$(sleep_unit)" != masked-runtime ] && [ "$(profile)" = performance ] ||
  { echo "demo: a setting was not restored" >&2; exit 1; }
show_apps

code=0
ctl status >/dev/null || code=$?
note "quilctl status now exits $code: no lease runs (0 while one runs, 4 when the guard is unreachable)"

say "Done: every setting is as it was; stopping the guard and the applications"
ctl_path="setpriv --reuid $user --regid $group --clear-groups $root/usr/libexec/quilctl"
cat <<EOF
   The sandbox machine stays at $root; the guard's log is $root/guard.log.
   Three things to try next, as root:
     $build/quil-keepawake 2>>$root/guard.log &   # start the guard again
     $ctl_path run -t 10m -- sleep 60   # a lease held while a command runs
     $ctl_path status   # from a second terminal while it runs
   More: man -l packaging/man/quilctl.1; "$quilsim lid $root closed" closes the lid.
EOF
