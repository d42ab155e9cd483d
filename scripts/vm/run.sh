#!/usr/bin/env bash
# Boots a Debian 12 machine with systemd as PID 1 under qemu and runs scripts/vm/scenarios.sh in it
# on the given packages: install, leases, a guard killed, stopped and restarted, power cuts, the
# administrator's own changes, a slow service manager, a clock set, removal, purge and upgrade
# mid-lease.
#
#   scripts/vm/run.sh DEB...      (as root; the machine image is built once by image.sh)
#
# Each run boots a fresh qcow2 overlay over the cached image, so the image stays clean, and a qemu
# killed with -9 is a real power cut whose disk survives to the next boot of the same run. Inputs
# go in on a read-only disk (a tar stream: the packages, an upgrade of them, the scenarios);
# results come back on a disk the guest writes (a tar stream too), read after it powers off.
# Exits 0 only when every scenario printed PASS. QUIL_VM_WORK chooses where the run's directory
# goes (default /tmp), QUIL_VM_BOOT_TIMEOUT the limit of one boot in seconds, QUIL_VM_KEEP=1
# keeps its disks.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
boot_limit=${QUIL_VM_BOOT_TIMEOUT:-900}
# A boot prints this on the serial console, after a sync, when it wants its power cut.
cut_marker=QUIL-VM-POWER-CUT-NOW
# The scenarios need three boots (two power cuts); more means the guest is looping.
max_boots=5

die() {
  echo "vm/run.sh: $*" >&2
  exit 1
}

(($# > 0)) || die "usage: scripts/vm/run.sh DEB..."
# Without these tools nothing is proven: say which is missing and fail, never skip.
for tool in qemu-system-x86_64 qemu-img mmdebstrap mkfs.ext4 dpkg-deb tar; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool is missing: install qemu-system-x86, qemu-utils, mmdebstrap, e2fsprogs (scripts/install-deps.sh)"
done
((EUID == 0)) || die "must run as root"

debs=()
main_deb=
for deb in "$@"; do
  [ -f "$deb" ] || die "no such package file: $deb"
  deb=$(readlink -f "$deb")
  debs+=("$deb")
  [ "$(dpkg-deb -f "$deb" Package)" = quil-keepawake ] && main_deb=$deb
done
[ -n "$main_deb" ] || die "none of the packages is quil-keepawake"

started=$SECONDS
image=$(bash "$here/image.sh" "${debs[@]}" | tail -n 1)
[ -f "$image/ready" ] || die "image.sh built no image"
echo "vm/run.sh: image $image ready after $((SECONDS - started)) s"

run=$(mktemp -d "${QUIL_VM_WORK:-/tmp}/quil-vm-run.XXXXXX")
qemu_pid=
cleanup() {
  [ -n "$qemu_pid" ] && kill -9 "$qemu_pid" 2>/dev/null
  if [ "${QUIL_VM_KEEP:-0}" != 1 ]; then
    rm -f "$run/overlay.qcow2" "$run/in.tar" "$run/out.img"
    rm -rf "$run/in"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The input disk. The upgrade is the same package at a higher version, repacked as an administrator
# would receive a newer build: 1.1.0~pre.1 -> 1.1.0~pre.2 (the packages of a repack are the
# build's own; only the version differs).
mkdir -p "$run/in/debs" "$run/repack"
cp "${debs[@]}" "$run/in/debs/"
cp "$here/scenarios.sh" "$run/in/scenarios.sh"
dpkg-deb -R "$main_deb" "$run/repack/pkg"
version=$(dpkg-deb -f "$main_deb" Version)
if [[ $version =~ ^(.*[^0-9])([0-9]+)$ ]]; then
  upgraded=${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1))
else
  upgraded=$version+1
fi
sed -i "s/^Version: .*/Version: $upgraded/" "$run/repack/pkg/DEBIAN/control"
mkdir -p "$run/in/upgrade" "$run/in/broken"
dpkg-deb -Zgzip -b "$run/repack/pkg" "$run/in/upgrade/quil-keepawake_upgrade.deb" >/dev/null
# An upgrade that fails: a version higher still, whose preinst refuses, so that dpkg runs the
# installed package's postinst abort-upgrade.
sed -i "s/^Version: .*/Version: $upgraded.1/" "$run/repack/pkg/DEBIAN/control"
printf '#!/bin/sh\necho "quil-vm: this upgrade fails on purpose" >&2\nexit 1\n' \
  >"$run/repack/pkg/DEBIAN/preinst"
chmod 0755 "$run/repack/pkg/DEBIAN/preinst"
dpkg-deb -Zgzip -b "$run/repack/pkg" "$run/in/broken/quil-keepawake_broken.deb" >/dev/null
rm -rf "$run/repack"
tar -cf "$run/in.tar" -C "$run/in" .
truncate -s 128M "$run/out.img"
qemu-img create -q -f qcow2 -F qcow2 -b "$image/base.qcow2" "$run/overlay.qcow2"

# One boot: returns 0 when the guest powered off, 10 when it asked for a power cut (qemu killed
# with -9 as soon as the marker shows), 1 when it hung past the limit or qemu failed.
boot() {
  local n=$1 log=$run/serial-$1.log deadline rc
  : >"$log"
  # TCG: the machine's /dev/kvm cannot boot a guest here. S3 and S4 are off in the firmware, so
  # a suspend that gets through fails loudly in the guest instead of freezing it.
  qemu-system-x86_64 -accel tcg -machine pc -m 1024 -smp 2 -nographic -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 panic=-1 systemd.show_status=error" \
    -global PIIX4_PM.disable_s3=1 -global PIIX4_PM.disable_s4=1 \
    -drive "file=$run/overlay.qcow2,if=none,id=root,format=qcow2" \
    -device virtio-blk-pci,drive=root \
    -drive "file=$run/in.tar,if=none,id=in,format=raw,readonly=on" \
    -device virtio-blk-pci,drive=in,serial=quil-in \
    -drive "file=$run/out.img,if=none,id=out,format=raw" \
    -device virtio-blk-pci,drive=out,serial=quil-out \
    -nic none -monitor none -serial "file:$log" </dev/null >"$run/qemu-$n.log" 2>&1 &
  qemu_pid=$!
  deadline=$((SECONDS + boot_limit))
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if grep -q "$cut_marker" "$log"; then
      kill -9 "$qemu_pid"
      wait "$qemu_pid" 2>/dev/null || true
      qemu_pid=
      return 10
    fi
    if ((SECONDS >= deadline)); then
      kill -9 "$qemu_pid"
      wait "$qemu_pid" 2>/dev/null || true
      qemu_pid=
      echo "vm/run.sh: boot $n hung for ${boot_limit} s; the serial console's tail:" >&2
      tail -n 40 "$log" >&2
      return 1
    fi
    sleep 1
  done
  rc=0
  wait "$qemu_pid" || rc=$?
  qemu_pid=
  if ((rc != 0)); then
    echo "vm/run.sh: qemu failed (status $rc):" >&2
    tail -n 20 "$run/qemu-$n.log" "$log" >&2
    return 1
  fi
  return 0
}

n=0
while :; do
  n=$((n + 1))
  ((n <= max_boots)) || die "the guest asked for more than $max_boots boots"
  t0=$SECONDS
  rc=0
  boot "$n" || rc=$?
  case $rc in
  0)
    echo "vm/run.sh: boot $n powered off after $((SECONDS - t0)) s"
    break
    ;;
  10) echo "vm/run.sh: boot $n cut off (power cut) after $((SECONDS - t0)) s" ;;
  *) die "boot $n failed; logs in $run" ;;
  esac
done

mkdir -p "$run/results"
tar -xf "$run/out.img" -C "$run/results" || die "the output disk holds no results; logs in $run"
summary=$run/results/summary
[ -s "$summary" ] || die "the guest wrote no summary; serial log: $run/serial-$n.log"
echo "vm/run.sh: results in $run/results (whole run $((SECONDS - started)) s)"
cat "$summary"
if grep -q '^FAIL' "$summary" || [ "$(cat "$run/results/scenarios.rc" 2>/dev/null)" != 0 ]; then
  echo "vm/run.sh: $(grep -c '^PASS' "$summary") passed, $(grep -c '^FAIL' "$summary") failed"
  exit 1
fi
echo "vm/run.sh: $(grep -c '^PASS' "$summary") passed, 0 failed"
