#!/bin/bash
# The scenarios, run as root inside the Debian machine that scripts/vm/run.sh boots, at every boot
# of a run (the image's quil-vm-runner calls them). They drive the installed package the way a
# machine lives: leases, the guard killed, stopped and restarted, power cuts, the administrator's
# own changes, a slow service manager, the clock set, removal, purge and upgrade, and what the
# package's scripts do: the same version installed again, an administrator's disable,
# policy-rc.d, a failed upgrade, and a purge that leaves nothing. Whatever ends a lease, no sleep
# mask of pmset's may stay, no lease may stay stuck and no process may stay stopped.
#
#   scenarios.sh INPUT_DIR STATE_DIR
#
# INPUT_DIR holds debs/ (the packages), upgrade/ (the same at a higher version), broken/ (a higher
# version still, whose preinst fails) and this script.
# STATE_DIR survives power cuts: "stage" says where the next boot carries on, results/ goes back
# to the host (summary: one PASS or FAIL line per scenario, the evidence indented below a FAIL).
# Clients run as the unprivileged user quiluser: the guard answers no root client.
#
# No `set -e`: a failed check is evidence to record, and the scenarios after it still run.
set -u

in=$1
state=$2
res=$state/results
mkdir -p "$res"
summary=$res/summary
detail=$res/scenarios.log
user=quiluser
guard=quil-keepawake.service
lease_file=/var/lib/quil-keepawake/lease.json
units=(sleep.target suspend.target hibernate.target hybrid-sleep.target suspend-then-hibernate.target)
work=/run/quil-vm
mkdir -p "$work"
boot_no=$(($(cat "$state/boots" 2>/dev/null || echo 0) + 1))
echo "$boot_no" >"$state/boots"

say() { echo "quil-vm: $*" | tee -a "$detail"; }

asuser() { setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"; }

# Waits for a state the system reaches on its own (a restarted guard's teardown, a reload queued
# in PID 1): polls CMD until it holds or SECS pass.
wait_for() {
  local secs=$1 end
  shift
  end=$((SECONDS + secs))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# --- what the machine shows ----------------------------------------------------------------------

unit_states() {
  local u out=
  for u in "${units[@]}"; do out+="${u%.target}=$(systemctl is-enabled "$u" 2>&1) "; done
  echo "${out% }"
}
all_in() { # all_in WORD... : every sleep unit's is-enabled is one of WORDs
  local u s w ok
  for u in "${units[@]}"; do
    s=$(systemctl is-enabled "$u" 2>/dev/null)
    ok=1
    for w in "$@"; do [ "$s" = "$w" ] && ok=0; done
    ((ok == 0)) || return 1
  done
}
all_masked() { all_in masked-runtime masked; }
all_static() { all_in static; }
# Every entry at a sleep unit's name in the two places a mask can live.
unit_entries() {
  local u d
  for d in /run/systemd/system /etc/systemd/system; do
    for u in "${units[@]}"; do
      if [ -L "$d/$u" ]; then
        echo "$d/$u -> $(readlink "$d/$u")"
      elif [ -e "$d/$u" ]; then echo "$d/$u (file)"; fi
    done
  done
}
no_entries() { [ -z "$(unit_entries)" ]; }
no_mask_left() { all_static && no_entries; }
lease_held() { [ -f "$lease_file" ] && ! grep -q '"lease":null' "$lease_file"; }
no_lease() { ! lease_held; }
status_rc() {
  timeout 30 setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
    quilctl status >"$work/status.out" 2>&1
  echo $?
}
status_is() { [ "$(status_rc)" = "$1" ]; }
guard_active() { systemctl is-active --quiet "$guard"; }
# The guard's pre-release socket is there (wherever under /run this build puts it).
guard_listening() {
  [ -n "$(find /run -xdev -maxdepth 2 -type s -name 'com.mirdle.quil.keepawake.pre' 2>/dev/null)" ]
}
installed() { dpkg-query -W -f='${Status}' quil-keepawake 2>/dev/null | grep -q 'install ok installed'; }
stopped_processes() { ps -eo pid=,stat=,user=,comm= | awk '$2 ~ /^T/'; }
# When sleep.target and suspend.target last left the inactive state: a change between two
# readings means something began to suspend.
sleep_stamps() {
  systemctl show -p InactiveExitTimestampMonotonic sleep.target suspend.target | tr '\n' ' '
}

# --- evidence -------------------------------------------------------------------------------------

fails=()
fail() { fails+=("$*"); }
check() { # check DESCRIPTION CMD... : the evidence is the description plus the units' states
  local what=$1
  shift
  "$@" || fail "$what [units: $(unit_states); entries: $(unit_entries | tr '\n' ';')]"
}
info() { say "  $*"; }
# A file as one line of evidence: its first N bytes (400), line breaks as spaces.
flat() { head -c "${2:-400}" "$1" 2>/dev/null | tr -s '\n ' '  '; }
tailflat() { tail -c "${2:-400}" "$1" 2>/dev/null | tr -s '\n ' '  '; }
guard_tail() { journalctl -b -u "$guard" -n "${1:-12}" --no-pager -o short-monotonic 2>&1; }

# Ends a scenario: undo what it changed, check what must hold after every scenario, and print one
# line. The common invariant: no pmset mask in /run or /etc, no lease, no process left stopped.
# When it does not hold, the machine is put right by hand, so that one fault shows in the
# scenario that caused it and not in every scenario after it.
finish() {
  local name=$1 title=$2 f n=${#fails[@]}
  reset_machine
  no_entries || fail "invariant: entries left at the sleep units' names: $(unit_entries | tr '\n' ';')"
  if [ -s /var/lib/quil-pmset/masked-units ]; then
    fail "invariant: an older pmset record remains: $(flat /var/lib/quil-pmset/masked-units)"
  fi
  no_lease || fail "invariant: a lease remains in $lease_file: $(flat "$lease_file" 300)"
  if installed && ! guard_active; then
    fail "invariant: the guard is $(systemctl is-active "$guard"): $(guard_tail 5 | tr '\n' ' ')"
  elif installed && ! wait_for 20 status_is 3; then
    fail "invariant: quilctl status exits $(status_rc), not 3: $(flat "$work/status.out" 300)"
  fi
  [ -z "$(stopped_processes)" ] || fail "invariant: stopped processes: $(stopped_processes)"
  if ((${#fails[@]} == 0)); then
    echo "PASS $name $title" | tee -a "$summary" "$detail"
  else
    echo "FAIL $name $title" | tee -a "$summary" "$detail"
    for f in "${fails[@]}"; do echo "    $f" | tee -a "$summary" "$detail"; done
    echo "    guard's journal, last lines:" >>"$summary"
    guard_tail 15 | sed 's/^/      /' >>"$summary"
  fi
  ((${#fails[@]} == n)) || force_clean
  fails=()
}

# What an administrator would do by hand after a lease the guard could not undo: stop the guard,
# remove every mask at the sleep units' names (the administrator's own are gone by now), pmset's
# records and the journal, continue stopped processes, start the guard again.
force_clean() {
  local d u p
  say "  putting the machine right by hand for the next scenario"
  systemctl stop "$guard" 2>/dev/null
  installed && timeout 30 pmset -a disablesleep 0 >/dev/null 2>&1
  for d in /run/systemd/system /etc/systemd/system; do
    for u in "${units[@]}"; do
      [ -L "$d/$u" ] && [ "$(readlink "$d/$u")" = /dev/null ] && rm -f "$d/$u"
    done
  done
  rm -rf /run/quil-pmset /var/lib/quil-pmset/masked-units "$lease_file"
  for p in $(stopped_processes | awk '{ print $1 }'); do kill -CONT "$p"; done
  systemctl daemon-reload
  if installed; then
    systemctl reset-failed "$guard" 2>/dev/null
    systemctl start "$guard"
    wait_for 30 guard_active
  fi
}

# --- lease holders ---------------------------------------------------------------------------------

# A `quilctl run ... -- hold DIR`: the command runs as long as the scenario wants and exits with
# the status it is given, so no scenario guesses with sleeps how long a lease lasts. It lives on
# the root file system: /run is mounted noexec.
hold=/usr/local/lib/quil-vm/hold
mkdir -p "${hold%/*}"
cat >"$hold" <<'EOF'
#!/bin/sh
exec 3<>"$1/release"
echo "$$" >"$1/up.tmp" && mv "$1/up.tmp" "$1/up"
read -r status <&3
exit "${status:-0}"
EOF
chmod 0755 "$hold"
HOLD_DIR=
HOLD_PID=
HOLD_RC=
hold_start() { # hold_start NAME RUN-OPTIONS... : returns 0 once the command runs under a lease
  HOLD_DIR=$work/$1
  shift
  rm -rf "$HOLD_DIR"
  mkdir -p "$HOLD_DIR"
  mkfifo -m 0600 "$HOLD_DIR/release"
  chown -R "$user:" "$HOLD_DIR"
  asuser quilctl run "$@" -- "$hold" "$HOLD_DIR" >"$HOLD_DIR/run.log" 2>&1 &
  HOLD_PID=$!
  HOLD_RC=
  if ! wait_for 90 hold_up_or_gone || [ ! -s "$HOLD_DIR/up" ]; then
    hold_wait 5
    fail "the lease did not start (quilctl run exit ${HOLD_RC}): $(tailflat "$HOLD_DIR/run.log" 400)"
    return 1
  fi
}
hold_up_or_gone() { [ -s "$HOLD_DIR/up" ] || ! kill -0 "$HOLD_PID" 2>/dev/null; }
hold_gone() { ! kill -0 "$HOLD_PID" 2>/dev/null; }
hold_wait() { # hold_wait SECS : quilctl run's exit status in HOLD_RC, or "hung" (then killed)
  [ -n "$HOLD_PID" ] || return 0
  if wait_for "$1" hold_gone; then
    wait "$HOLD_PID"
    HOLD_RC=$?
  else
    HOLD_RC=hung
    kill -9 "$HOLD_PID" 2>/dev/null
    [ -s "$HOLD_DIR/up" ] && kill -9 "$(cat "$HOLD_DIR/up")" 2>/dev/null
    wait "$HOLD_PID" 2>/dev/null
  fi
  HOLD_PID=
}
hold_release() { # hold_release STATUS : the command exits with STATUS; waits for quilctl run
  # shellcheck disable=SC2016 # the inner shell expands them
  timeout 5 sh -c 'echo "$1" >"$2"' _ "$1" "$HOLD_DIR/release"
  hold_wait 90
}
run_said_new_lease() { grep -qi 'new lease' "$HOLD_DIR/run.log"; }

# A lease held by a bare client connection (`quilctl batch`), which, unlike `quilctl run`, never
# takes a new lease: what a guard started again does with the old one shows alone.
BATCH_PID=
BATCH_FD=
batch_start() { # batch_start [APPS] : APPS, a JSON array of bundles the lease pauses ([])
  local d=$work/batch apps=${1:-[]}
  rm -rf "$d"
  mkdir -p "$d"
  mkfifo -m 0600 "$d/in"
  chown -R "$user:" "$d"
  asuser quilctl batch <"$d/in" >"$d/out" 2>&1 &
  BATCH_PID=$!
  exec {BATCH_FD}>"$d/in"
  echo 's {"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10,"apps":'"$apps"',"hotspot":false,"ssid":""}}' >&"$BATCH_FD"
  if ! wait_for 60 grep -Eq '"phase": ?"running"' "$d/out"; then
    fail "the batch lease did not start: $(flat "$d/out")"
    return 1
  fi
}
batch_end() {
  [ -n "$BATCH_PID" ] || return 0
  exec {BATCH_FD}>&-
  wait_for 30 eval '! kill -0 '"$BATCH_PID"' 2>/dev/null' || kill -9 "$BATCH_PID" 2>/dev/null
  wait "$BATCH_PID" 2>/dev/null
  BATCH_PID=
}

LOAD_PIDS=()
reset_machine() {
  if [ -n "$HOLD_PID" ]; then
    [ -s "$HOLD_DIR/up" ] && kill -9 "$(cat "$HOLD_DIR/up")" 2>/dev/null
    hold_wait 30
  fi
  batch_end
  local p
  for p in "${LOAD_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  LOAD_PIDS=()
  local changed=0
  if [ -e /etc/systemd/system-generators/quil-vm-slow ]; then
    rm -f /etc/systemd/system-generators/quil-vm-slow
    changed=1
  fi
  if [ -f "$work/admin-units" ]; then
    while read -r f; do rm -f "$f"; done <"$work/admin-units"
    rm -f "$work/admin-units"
    changed=1
  fi
  ((changed == 0)) || systemctl daemon-reload
  if ! installed; then
    dpkg -i "$in"/debs/*.deb >>"$detail" 2>&1 || say "reinstalling the package failed"
  fi
  installed && ! guard_active && systemctl start "$guard"
  installed && wait_for 30 guard_active
}

install_package() { dpkg -i "$in"/debs/*.deb >"$work/dpkg.out" 2>&1; }

# A real power cut: everything on disk is flushed first (as a journal writer would have), then
# the host kills qemu as soon as it reads the marker on the serial console.
power_cut() {
  save_journals
  say "asking for a power cut (boot $boot_no)"
  sync
  echo "QUIL-VM-POWER-CUT-NOW" >/dev/ttyS0
  sleep infinity
}
save_journals() {
  journalctl -b -u "$guard" --no-pager -o short-monotonic >"$res/guard-journal-boot$boot_no.txt" 2>&1
  journalctl -b --no-pager -o short-monotonic >"$res/journal-boot$boot_no.txt" 2>&1
}

# --- the scenarios ---------------------------------------------------------------------------------

s1_install() {
  if ! install_package; then
    fail "dpkg -i failed: $(tailflat "$work/dpkg.out" 600)"
  fi
  check "the package is not installed" installed
  wait_for 30 guard_active || fail "the guard is $(systemctl is-active "$guard"): $(guard_tail 8 | tr '\n' ' ')"
  [ "$(systemctl is-enabled "$guard" 2>&1)" = enabled ] ||
    fail "the unit is $(systemctl is-enabled "$guard" 2>&1), not enabled"
  finish 1 "dpkg -i in the running system starts the guard"
}

# A suspend while the sleep units are masked: refused, and no sleep unit even begins.
suspend_refused() {
  local before after out rc
  before=$(sleep_stamps)
  out=$(timeout 60 systemctl suspend 2>&1)
  rc=$?
  out=$(tr -s '\n' ' ' <<<"$out")
  after=$(sleep_stamps)
  info "systemctl suspend -> $rc: $out"
  if ((rc == 0)) || ! grep -qi masked <<<"$out"; then
    fail "systemctl suspend was not refused as masked (exit $rc): $out"
  fi
  [ "$before" = "$after" ] || fail "a sleep unit was started: before $before, after $after"
}

s2_lease() {
  if hold_start s2 -t 10m; then
    check "during the lease not every sleep unit is masked" all_masked
    suspend_refused
    [ "$(status_rc)" = 0 ] || fail "quilctl status during the lease exits $(status_rc): $(flat "$work/status.out")"
    hold_release 0
    [ "$HOLD_RC" = 0 ] || fail "quilctl run exited $HOLD_RC: $(tailflat "$HOLD_DIR/run.log" 300)"
    check "after the lease a sleep unit is not static or an entry remains" no_mask_left
  fi
  finish 2 "a lease masks the five sleep units, refuses suspend, and unmasks them"
}

s3_exit_statuses() {
  local row want cmd rc
  # want | command (sh -c): a plain exit, an exit status, a signal, a command that does not exist
  for row in "0|exit 0" "7|exit 7" "143|kill -TERM \$\$" "127|exec /nonexistent/command"; do
    want=${row%%|*}
    cmd=${row#*|}
    if [ "$want" = 127 ]; then
      timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
        quilctl run -t 10m -- /nonexistent/command >"$work/s3.out" 2>&1
    else
      timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
        quilctl run -t 10m -- sh -c "$cmd" >"$work/s3.out" 2>&1
    fi
    rc=$?
    info "run -- $cmd -> $rc"
    [ "$rc" = "$want" ] || fail "run -- $cmd exited $rc, not $want: $(tailflat "$work/s3.out" 300)"
    check "after run -- $cmd a mask remains" no_mask_left
    no_lease || fail "after run -- $cmd a lease remains"
  done
  finish 3 "quilctl run -- CMD exits with the command's status (0, 7, 143, 127)"
}

s4a_kill() {
  if batch_start; then
    check "the batch lease did not mask the sleep units" all_masked
    systemctl kill -s KILL "$guard"
    wait_for 30 no_mask_left || fail "masks remain 30 s after the guard was killed"
    wait_for 30 guard_active || fail "the killed guard was not started again"
    wait_for 20 no_lease || fail "the lease is still in the journal: $(head -c 300 "$lease_file")"
    wait_for 20 status_is 3 || fail "quilctl status exits $(status_rc): $(flat "$work/status.out")"
  fi
  finish 4a "systemctl kill -s KILL mid-lease: the guard comes back and undoes the lease"
}

s4b_stop() {
  if hold_start s4b -t 10m; then
    check "the lease did not mask the sleep units" all_masked
    systemctl stop "$guard"
    # At once, no waiting: the stop has returned.
    check "after systemctl stop returned, masks remain" no_mask_left
    no_lease || fail "after systemctl stop a lease remains: $(head -c 300 "$lease_file")"
    hold_release 0
    info "quilctl run, its guard stopped, exited $HOLD_RC: $(tailflat "$HOLD_DIR/run.log" 300)"
  fi
  finish 4b "systemctl stop mid-lease leaves no mask and no lease"
}

# The held run lost its guard to a restart or an upgrade (the word): it must say it took a new
# lease, the units must be masked again while it runs, and nothing may remain once it ends.
run_kept_its_lease() {
  wait_for 60 run_said_new_lease ||
    fail "quilctl run did not say it took a new lease: $(tailflat "$HOLD_DIR/run.log" 400)"
  wait_for 30 all_masked || fail "after the $1 the sleep units are not masked again: $(unit_states)"
  hold_release 0
  [ "$HOLD_RC" = 0 ] || fail "quilctl run exited $HOLD_RC: $(tailflat "$HOLD_DIR/run.log" 300)"
  check "after the run masks remain" no_mask_left
}

s4c_restart() {
  if hold_start s4c -t 10m; then
    check "the lease did not mask the sleep units" all_masked
    systemctl restart "$guard"
    run_kept_its_lease restart
  fi
  finish 4c "systemctl restart mid-run: the run takes a new lease and says so"
}

s5a_cut() {
  if hold_start s5a -t 10m; then
    check "the lease did not mask the sleep units" all_masked
  fi
  printf '%s\n' "${fails[@]}" >"$state/carried-fails"
  echo 5a-after >"$state/stage"
  power_cut
}

# After the boot that follows a power cut: the guard runs, no lease is stuck, and no entry is
# left at the sleep units' names beyond the administrator's own (ALLOWED, a line of unit_entries).
after_cut_checks() {
  local allowed=${1:-} f left
  if [ -s "$state/carried-fails" ]; then
    while IFS= read -r f; do [ -n "$f" ] && fail "before the cut: $f"; done <"$state/carried-fails"
  fi
  rm -f "$state/carried-fails"
  wait_for 90 guard_active || fail "after the power cut the guard is $(systemctl is-active "$guard")"
  wait_for 30 status_is 3 ||
    fail "after the power cut quilctl status exits $(status_rc): $(flat "$work/status.out")"
  no_lease || fail "after the power cut a lease remains: $(head -c 300 "$lease_file")"
  left=$(unit_entries | grep -vxF -e "${allowed:-//none//}")
  [ -z "$left" ] || fail "after the power cut entries remain: $(tr '\n' ';' <<<"$left")"
}

s5a_after() {
  after_cut_checks
  check "after the power cut a sleep unit is not static" all_static
  finish 5a "a power cut mid-lease: no mask, no lease stuck, the guard active after the boot"
}

# A start that fails: the administrator's own unit file for hibernate.target makes pmset refuse
# to mask. The machine loses power right after, with that file still in place.
admin_unit_file() {
  sed 's/^Description=.*/Description=Hibernate (the administrator'"'"'s own)/' \
    /lib/systemd/system/hibernate.target >/etc/systemd/system/hibernate.target
  echo /etc/systemd/system/hibernate.target >>"$work/admin-units"
}

s5b_cut() {
  admin_unit_file
  systemctl daemon-reload
  timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
    quilctl run -t 10m -- true >"$work/s5b.out" 2>&1
  local rc=$?
  info "run with the administrator's hibernate.target -> $rc: $(tailflat "$work/s5b.out" 300)"
  [ "$rc" != 0 ] || fail "the start did not fail (quilctl run exited 0)"
  info "status right after the failed start -> $(status_rc): $(flat "$work/status.out" 300)"
  info "entries right after: $(unit_entries | tr '\n' ';')"
  printf '%s\n' "${fails[@]}" >"$state/carried-fails"
  echo 5b-after >"$state/stage"
  power_cut
}

s5b_after() {
  # /run forgot the list of what to undo; the administrator's file is still on disk.
  echo /etc/systemd/system/hibernate.target >"$work/admin-units"
  after_cut_checks "/etc/systemd/system/hibernate.target (file)"
  finish 5b "a failed start, then a power cut: no mask, no lease stuck, the guard active"
}

# The administrator's own mask of suspend.target and unit file for hibernate.target, both in
# /etc: whether a lease is refused or runs, both are afterwards exactly as they were.
admin_identity() {
  stat -c '%n %i %Y %s %N' /etc/systemd/system/suspend.target /etc/systemd/system/hibernate.target
  sha256sum /etc/systemd/system/hibernate.target
}
s6_admin() {
  local before after rc
  systemctl mask suspend.target >/dev/null 2>&1
  echo /etc/systemd/system/suspend.target >>"$work/admin-units"
  admin_unit_file
  systemctl daemon-reload
  before=$(admin_identity)
  timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
    quilctl run -t 10m -- true >"$work/s6.out" 2>&1
  rc=$?
  info "run with the administrator's units -> $rc: $(tailflat "$work/s6.out" 300)"
  after=$(admin_identity)
  [ "$before" = "$after" ] || fail "the administrator's units changed: before [$before] after [$after]"
  local left
  left=$(unit_entries | grep -v -e '^/etc/systemd/system/hibernate.target (file)$' \
    -e '^/etc/systemd/system/suspend.target -> /dev/null$')
  [ -z "$left" ] || fail "entries beyond the administrator's: $left"
  # A start that failed leaves its lease in recovery, which the guard's next tick undoes.
  wait_for 20 no_lease || fail "a lease remains: $(head -c 300 "$lease_file")"
  wait_for 20 status_is 3 || fail "quilctl status exits $(status_rc): $(flat "$work/status.out")"
  finish 6 "the administrator's own mask and unit file stay exactly as they were"
}

s7_admin_unmask() {
  if hold_start s7 -t 10m; then
    check "the lease did not mask the sleep units" all_masked
    systemctl unmask --runtime suspend.target >/dev/null 2>&1
    wait_for 20 no_mask_left || fail "20 s after the administrator unmasked suspend.target masks remain"
    local rc
    rc=$(status_rc)
    info "status after the unmask -> $rc: $(flat "$work/status.out" 300)"
    [ "$rc" != 0 ] || fail "quilctl status still shows a running lease: $(flat "$work/status.out")"
    hold_release 0
    info "quilctl run exited $HOLD_RC: $(tailflat "$HOLD_DIR/run.log" 300)"
  fi
  finish 7 "the administrator unmasks suspend.target mid-lease: the lease ends, no mask remains"
}

s8_slow_manager() {
  mkdir -p /etc/systemd/system-generators
  printf '#!/bin/sh\n# A generator slower than any deadline of the guard.\nsleep 5\n' \
    >/etc/systemd/system-generators/quil-vm-slow
  chmod 0755 /etc/systemd/system-generators/quil-vm-slow
  local t0=$SECONDS
  systemctl daemon-reload
  info "daemon-reload with the slow generator took $((SECONDS - t0)) s"
  if hold_start s8 -t 10m; then
    check "the lease did not mask the sleep units" all_masked
    suspend_refused
    hold_release 0
    [ "$HOLD_RC" = 0 ] || fail "quilctl run exited $HOLD_RC: $(tailflat "$HOLD_DIR/run.log" 300)"
    check "after the lease masks remain" no_mask_left
    no_lease || fail "after the lease a lease remains: $(head -c 300 "$lease_file")"
    wait_for 30 status_is 3 || fail "quilctl status exits $(status_rc): $(flat "$work/status.out")"
  fi
  finish 8 "a service manager slower than any deadline: suspend refused, nothing left"
}

# What the package, the guard or pmset made outside the package's own files, that a purge must
# take away: state, records, sockets, the unit's links and debhelper's memory of them.
remaining_files() {
  local p out=
  for p in /var/lib/quil-keepawake /var/lib/quil-pmset /run/quil-pmset /run/quil-keepawake \
    /run/com.mirdle.quil.keepawake /run/com.mirdle.quil.keepawake.pre /var/empty \
    /etc/systemd/system/multi-user.target.wants/quil-keepawake.service \
    /var/lib/systemd/deb-systemd-helper-enabled/quil-keepawake.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quil-keepawake.service \
    /var/lib/systemd/deb-systemd-helper-masked/quil-keepawake.service \
    /etc/systemd/system/quil-keepawake.service; do
    [ -e "$p" ] || [ -L "$p" ] && out+="$p "
  done
  out+=$(find /run -xdev -type s -name 'com.mirdle.quil*' -printf '%p ' 2>/dev/null)
  echo "${out:-none}"
}
removed_mid_lease() { # removed_mid_lease dpkg-option
  # The removal goes ahead even when no lease started: what it leaves is worth knowing anyway.
  local held=0
  hold_start "s9$1" -t 10m && held=1
  ((held == 0)) || check "the lease did not mask the sleep units" all_masked
  timeout 180 dpkg "$1" quil-keepawake >"$work/dpkg.out" 2>&1 ||
    fail "dpkg $1 failed: $(tailflat "$work/dpkg.out" 400)"
  check "after dpkg $1 masks remain" no_mask_left
  no_lease || fail "after dpkg $1 a lease remains: $(head -c 300 "$lease_file")"
  ! installed || fail "the package is still installed"
  ! guard_active || fail "the guard still runs"
  if ((held == 1)); then
    hold_release 0
    info "quilctl run exited $HOLD_RC: $(tailflat "$HOLD_DIR/run.log" 200)"
  fi
}
s9a_remove() {
  removed_mid_lease -r
  info "after dpkg -r: package state $(dpkg-query -W -f='${Status}' quil-keepawake 2>&1)"
  # Installed again, the package is what it was: enabled and running (an administrator who
  # removes a package has not disabled its service).
  install_package || fail "dpkg -i after dpkg -r failed: $(tailflat "$work/dpkg.out" 400)"
  local enabled
  enabled=$(systemctl is-enabled "$guard" 2>&1)
  [ "$enabled" = enabled ] || fail "dpkg -i after dpkg -r leaves the unit $enabled, not enabled"
  finish 9a "dpkg -r mid-lease: no mask, no lease, the package gone"
}
s9b_purge() {
  # The package's own files, as dpkg lists them before the purge: none may remain after it.
  local owned left f
  # Files and links, not directories (nor /lib, a link to one on this machine).
  owned=$(dpkg -L quil-keepawake 2>/dev/null | while read -r f; do
    [ ! -d "$f" ] && { [ -f "$f" ] || [ -L "$f" ]; } && echo "$f"
  done)
  [ -n "$owned" ] || fail "dpkg -L lists no file of the package"
  removed_mid_lease -P
  left=$(remaining_files)
  info "after dpkg -P these remain: $left"
  echo "INFO 9b files left after purge: $left" >>"$summary"
  [ "$left" = none ] || fail "after dpkg -P these remain: $left"
  left=$(while read -r f; do [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done <<<"$owned")
  [ -z "$left" ] || fail "after dpkg -P files of the package remain: $(tr '\n' ' ' <<<"$left")"
  ! dpkg-query -W -f='${Status}' quil-keepawake 2>/dev/null | grep -qv not-installed ||
    fail "dpkg still knows the package: $(dpkg-query -W -f='${Status}' quil-keepawake 2>&1)"
  finish 9b "dpkg -P mid-lease: no mask, no lease, no file, record or socket left"
}
# A package installed while a run holds a lease (an upgrade, or the same version again): the
# guard restarts on the new files, the run takes a new lease, and nothing is left after it.
# install_mid_run ID WHAT VERSION DEB...
install_mid_run() {
  local id=$1 what=$2 want=$3
  shift 3
  if hold_start "$id" -t 10m; then
    check "the lease did not mask the sleep units" all_masked
    timeout 180 dpkg -i "$@" >"$work/dpkg.out" 2>&1 ||
      fail "the $what failed: $(tailflat "$work/dpkg.out" 400)"
    [ "$(dpkg-query -W -f='${Version}' quil-keepawake)" = "$want" ] || fail "version $want is not installed"
    wait_for 30 guard_active || fail "after the $what the guard is $(systemctl is-active "$guard")"
    run_kept_its_lease "$what"
  fi
}
s9c_upgrade() {
  install_mid_run s9c upgrade "$(dpkg-deb -f "$in"/upgrade/*.deb Version)" "$in"/upgrade/*.deb
  finish 9c "an upgrade mid-run: the run keeps a lease, nothing left after it"
}

s10_busy_loop() {
  local i rc ok=0 bad=()
  LOAD_PIDS=()
  sh -c 'while :; do :; done' &
  LOAD_PIDS+=($!)
  sh -c 'while :; do :; done' &
  LOAD_PIDS+=($!)
  sh -c 'while :; do systemctl daemon-reload; done' &
  LOAD_PIDS+=($!)
  for i in $(seq 20); do
    timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
      quilctl run -t 10m -- true >"$work/s10.out" 2>&1
    rc=$?
    if ((rc == 0)); then ok=$((ok + 1)); else bad+=("#$i:$rc:$(tailflat "$work/s10.out" 120)"); fi
  done
  for i in "${LOAD_PIDS[@]}"; do kill -9 "$i" 2>/dev/null; done
  for i in "${LOAD_PIDS[@]}"; do wait "$i" 2>/dev/null; done
  LOAD_PIDS=()
  info "20 leases under load: $ok ran; ${bad[*]:-}"
  echo "INFO 10 leases under load: $ok of 20 ran${bad:+; failed: ${bad[*]}}" >>"$summary"
  wait_for 30 no_mask_left || fail "after the loop masks remain"
  no_lease || fail "after the loop a lease remains: $(head -c 300 "$lease_file")"
  wait_for 30 status_is 3 || fail "quilctl status exits $(status_rc): $(flat "$work/status.out")"
  finish 10 "20 leases on a busy machine with repeated reloads: nothing left"
}

# The unit's confinement as the machine's own systemd judges it: at most 3.9.
s11_security() {
  local out level
  out=$(systemd-analyze security --no-pager "$guard" 2>&1)
  printf '%s\n' "$out" >"$res/security.txt"
  level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  info "systemd-analyze security: exposure $level"
  echo "INFO 11 systemd-analyze security $guard: exposure ${level:-unknown}" >>"$summary"
  [ -n "$level" ] || fail "systemd-analyze security printed no exposure: $(tail -c 300 <<<"$out")"
  awk -v l="${level:-99}" 'BEGIN { exit !(l <= 3.9) }' || fail "the exposure $level is above 3.9"
  finish 11 "systemd-analyze security: the unit's exposure is at most 3.9"
}

s12_reinstall() {
  install_mid_run s12 reinstall "$(dpkg-query -W -f='${Version}' quil-keepawake)" "$in"/debs/*.deb
  finish 12 "the same version installed again mid-run: a new lease, nothing left after it"
}

# The administrator disabled and stopped the guard: installing the package again keeps it so.
s13_admin_disabled() {
  local state active
  systemctl disable --now "$guard" >/dev/null 2>&1
  timeout 180 dpkg -i "$in"/debs/*.deb >"$work/dpkg.out" 2>&1 ||
    fail "dpkg -i failed: $(tailflat "$work/dpkg.out" 400)"
  state=$(systemctl is-enabled "$guard" 2>&1)
  active=$(systemctl is-active "$guard" 2>&1)
  info "after dpkg -i over a disabled unit: $state, $active"
  [ "$state" = disabled ] || fail "dpkg -i left the disabled unit $state"
  [ "$active" != active ] || fail "dpkg -i started the disabled guard"
  systemctl enable "$guard" >/dev/null 2>&1
  finish 13 "dpkg -i keeps the administrator's disable: the unit stays disabled and stopped"
}

# policy-rc.d forbids starting services (as in a chroot being built): the package is installed
# and the guard stays stopped.
s14_policy_rc_d() {
  systemctl stop "$guard"
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
  timeout 180 dpkg -i "$in"/debs/*.deb >"$work/dpkg.out" 2>&1 ||
    fail "dpkg -i failed: $(tailflat "$work/dpkg.out" 400)"
  ! guard_active || fail "dpkg -i started the guard although policy-rc.d forbids it"
  rm -f /usr/sbin/policy-rc.d
  finish 14 "dpkg -i honours policy-rc.d: the guard is not started"
}

# An upgrade that fails (the new package's preinst) while the guard is stopped: the old package's
# abort-upgrade starts it again.
s15_abort_upgrade() {
  local want
  want=$(dpkg-query -W -f='${Version}' quil-keepawake)
  systemctl stop "$guard"
  if timeout 180 dpkg -i "$in"/broken/*.deb >"$work/dpkg.out" 2>&1; then
    fail "the broken upgrade did not fail"
  fi
  [ "$(dpkg-query -W -f='${Version} ${Status}' quil-keepawake)" = "$want install ok installed" ] ||
    fail "after the failed upgrade: $(dpkg-query -W -f='${Version} ${Status}' quil-keepawake)"
  wait_for 30 guard_active ||
    fail "after the failed upgrade the guard is $(systemctl is-active "$guard"): $(tailflat "$work/dpkg.out" 300)"
  finish 15 "a failed upgrade (abort-upgrade) starts the stopped guard again"
}

# Each capability the unit keeps is needed; this one is the least obvious: without CAP_SYS_PTRACE
# the guard cannot open a client's /proc/PID/exe, so no client is served.
s16_ptrace_needed() {
  local d=/run/systemd/system/$guard.d rc
  mkdir -p "$d"
  printf '[Service]\nCapabilityBoundingSet=~CAP_SYS_PTRACE\n' >"$d/quil-vm-noptrace.conf"
  systemctl daemon-reload
  systemctl restart "$guard"
  wait_for 30 guard_listening || fail "the guard without CAP_SYS_PTRACE does not listen"
  rc=$(status_rc)
  info "quilctl status, the guard without CAP_SYS_PTRACE -> $rc: $(flat "$work/status.out" 300)"
  echo "INFO 16 without CAP_SYS_PTRACE quilctl status exits $rc: $(flat "$work/status.out" 200)" >>"$summary"
  # Refused by a guard that listens, not missed while it starts.
  [ "$rc" = 4 ] || fail "without CAP_SYS_PTRACE quilctl status exits $rc, not 4 (refused)"
  grep -q 'did not answer' "$work/status.out" ||
    fail "quilctl status did not say the listening guard refused it: $(flat "$work/status.out")"
  rm -rf "$d"
  systemctl daemon-reload
  systemctl restart "$guard"
  finish 16 "CAP_SYS_PTRACE is needed: without it every client is refused"
}

# The wall clock set while a lease holds an application paused. Linux counts a process's start
# time from the boot time, which moves with the clock; the journal names the paused process by its
# start time, so the guard started after the change must still find it and let it continue. The
# machine has no lid: the guard is given a closed one on a tmpfs over /proc/acpi in its own mount
# namespace (the one that undoes the lease needs none). The lease is a bare client's, which takes
# no new lease that would pause the application again.
btime() { awk '$1 == "btime" { print $2 }' /proc/stat; }
app_state() { awk '{ sub(/.*\) /, ""); print substr($0, 1, 1) }' "/proc/$1/stat" 2>/dev/null; }
app_stopped() { [ "$(app_state "$1")" = T ]; }
app_running() { local s; s=$(app_state "$1"); [ -n "$s" ] && [ "$s" != T ]; }
in_guard() { nsenter -t "$(systemctl show -p MainPID --value "$guard")" -m "$@"; }
guard_lid() { # guard_lid open|closed
  # shellcheck disable=SC2016 # the inner shell expands it
  in_guard sh -c 'mkdir -p /proc/acpi/button/lid/LID0 && echo "state:      $1" >/proc/acpi/button/lid/LID0/state' _ "$1"
}
s18_clock_set() {
  local app=/usr/local/lib/quil-vm/pausable entry=/usr/share/applications/com.example.pausable.desktop
  local pid before after recorded stepped=0 made_dir=0
  cp /bin/sleep "$app" && chmod 0755 "$app"
  [ -d "${entry%/*}" ] || { mkdir -p "${entry%/*}" && made_dir=1; }
  printf '[Desktop Entry]\nType=Application\nName=Pausable\nExec=%s\n' "$app" >"$entry"
  # Not through asuser: a function in the background is a subshell, and the application its child.
  setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$app" 3600 &
  pid=$!
  if ! in_guard mount -t tmpfs -o mode=0755 quil-vm-lid /proc/acpi || ! guard_lid open; then
    fail "no lid could be made over /proc/acpi in the guard's namespace"
  elif batch_start '["com.example.pausable"]'; then
    guard_lid closed
    if wait_for 20 app_stopped "$pid"; then
      recorded=$(cat /var/lib/quil-keepawake/boot-time 2>&1)
      before=$(btime)
      date -s "@$(($(date +%s) + 30))" >/dev/null
      stepped=1
      after=$(btime)
      info "clock set 30 s ahead: btime $before -> $after; boot-time holds: $recorded"
      [ "$after" != "$before" ] || fail "setting the clock did not move the kernel's boot time"
      systemctl kill -s KILL "$guard"
      wait_for 30 guard_active || fail "the killed guard was not started again"
      wait_for 30 app_running "$pid" ||
        fail "the restarted guard left the paused application $(app_state "$pid")"
      wait_for 20 no_lease || fail "the lease is still in the journal: $(head -c 300 "$lease_file")"
      [ "$(cat /var/lib/quil-keepawake/boot-time 2>&1)" = "$recorded" ] ||
        fail "the restarted guard changed the recorded boot time: $(cat /var/lib/quil-keepawake/boot-time 2>&1)"
    else
      echo 's {"method":"status"}' >&"$BATCH_FD"
      sleep 1
      fail "the lease did not pause the application with the lid closed: $(app_state "$pid");" \
        "the guard sees: $(in_guard cat /proc/acpi/button/lid/LID0/state 2>&1);" \
        "its status: $(tailflat "$work/batch/out" 1200)"
    fi
  fi
  ((stepped == 0)) || date -s "@$(($(date +%s) - 30))" >/dev/null
  batch_end
  kill -CONT "$pid" 2>/dev/null
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # A guard of a clean namespace, without the lid.
  systemctl restart "$guard"
  rm -f "$app" "$entry"
  ((made_dir == 0)) || rmdir "${entry%/*}"
  finish 18 "the clock set mid-lease: the restarted guard still continues the paused application"
}

# A purge while pmset's masks remain (pmset run by hand with the guard stopped, so that neither
# the guard nor the removal undoes them): the purge goes on but keeps pmset's record, which alone
# proves the masks pmset's, and says so; everything else goes.
s17_purge_keeps_record() {
  local u
  systemctl stop "$guard"
  timeout 30 pmset -a disablesleep 1 >"$work/pmset.out" 2>&1 ||
    fail "pmset -a disablesleep 1 failed: $(flat "$work/pmset.out")"
  check "pmset did not mask the sleep units" all_masked
  timeout 180 dpkg -P quil-keepawake >"$work/dpkg.out" 2>&1 ||
    fail "dpkg -P failed: $(tailflat "$work/dpkg.out" 400)"
  info "dpkg -P with pmset's masks in place said: $(tailflat "$work/dpkg.out" 400)"
  check "the purge removed a mask pmset made" all_masked
  [ -s /run/quil-pmset/masked-units ] || fail "the purge deleted pmset's record while its masks remain"
  grep -q 'sleep stays masked' "$work/dpkg.out" || fail "the purge did not say that masks remain"
  [ ! -e /var/lib/quil-keepawake ] || fail "the purge left the journal"
  # What the message asks of the administrator.
  for u in "${units[@]}"; do rm -f "/run/systemd/system/$u"; done
  rm -rf /run/quil-pmset
  systemctl daemon-reload
  finish 17 "a purge while pmset's masks remain keeps its record and says so"
}

# --- where this boot carries on ----------------------------------------------------------------------

stage=$(cat "$state/stage" 2>/dev/null || echo start)
say "boot $boot_no, stage $stage"
case $stage in
start)
  s1_install
  s11_security
  s2_lease
  s3_exit_statuses
  s4a_kill
  s4b_stop
  s4c_restart
  s5a_cut
  ;;
5a-after)
  s5a_after
  s5b_cut
  ;;
5b-after)
  s5b_after
  s6_admin
  s7_admin_unmask
  s8_slow_manager
  s12_reinstall
  s13_admin_disabled
  s14_policy_rc_d
  s15_abort_upgrade
  s16_ptrace_needed
  s18_clock_set
  s17_purge_keeps_record
  s9a_remove
  s9b_purge
  s9c_upgrade
  s10_busy_loop
  echo finished >"$state/stage"
  ;;
*)
  say "nothing left to run (stage $stage)"
  ;;
esac
save_journals
journalctl -u "$guard" --no-pager -o short-monotonic >"$res/guard-journal.txt" 2>&1
say "summary:"
cat "$summary" >/dev/ttyS0
! grep -q '^FAIL' "$summary"
