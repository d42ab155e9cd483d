#!/usr/bin/env bash
# Builds (once) the Debian 12 machine the package is tried on under qemu, and prints the directory
# that holds it: base.qcow2 (the root file system, never booted itself: each run boots an overlay
# over it), vmlinuz and initrd.img (qemu boots them directly, so the disk needs no boot loader).
#
#   scripts/vm/image.sh DEB...
#
# The machine holds systemd as PID 1, the kernel, the tools the scenarios use and every Depends of
# the given packages, but not the packages themselves: a scenario installs them in the running
# system, as an administrator would. The result is cached under /var/cache/quil-vm (QUIL_VM_CACHE)
# keyed by this script and that package list, so a later run with the same inputs reuses it.
set -euo pipefail

cache=${QUIL_VM_CACHE:-/var/cache/quil-vm}
here=$(cd "$(dirname "$0")" && pwd)

die() {
  echo "image.sh: $*" >&2
  exit 1
}

(($# > 0)) || die "usage: image.sh DEB..."
# A missing tool fails here in one line: a machine that cannot build the image must not pass.
for tool in mmdebstrap mkfs.ext4 qemu-img dpkg-deb sha256sum; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool is missing (scripts/install-deps.sh installs mmdebstrap, e2fsprogs, qemu-utils)"
done
((EUID == 0)) || die "must run as root (mmdebstrap builds the root as root, mkfs keeps its owners)"

# What the machine needs besides the essential set: the init system and the kernel (its initrd
# loads the virtio disk driver), fsck for the root after a power cut, and the tools the scenarios
# run (pgrep/ps, runuser/setpriv, useradd).
packages=(systemd systemd-sysv udev kmod procps util-linux passwd e2fsprogs linux-image-amd64)
for deb in "$@"; do
  [ -f "$deb" ] || die "no such package file: $deb"
  # "libc6 (>= 2.34), foo | bar" -> libc6 foo: the first of each set of alternatives, unversioned.
  while IFS= read -r dep; do
    [ -n "$dep" ] && packages+=("$dep")
  done < <(dpkg-deb -f "$deb" Depends Pre-Depends | tr ',' '\n' |
    sed -e 's/^[A-Za-z-]*://' -e 's/|.*//' -e 's/[(:].*//' -e 's/[[:space:]]//g')
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

key=$({
  cat "$here/image.sh"
  printf '%s\n' "${packages[@]}"
} | sha256sum | cut -c1-16)
dir=$cache/bookworm-$key
# "ready" is touched at each use, so images no run has used for a week can be pruned below.
if [ -f "$dir/ready" ]; then
  touch "$dir/ready"
  echo "$dir"
  exit 0
fi

mkdir -p "$cache"
# Two runs at once build one image; the second waits and reuses it.
exec 9>"$cache/.lock"
flock 9
if [ -f "$dir/ready" ]; then
  echo "$dir"
  exit 0
fi

# The machine's own apt sources for bookworm (the only mirror it reaches); any others it may list
# (third-party or disabled ones) are left out.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -qs '^[^#]*bookworm' "$f" && sources+=("$f")
done
((${#sources[@]})) || die "no apt source for bookworm in /etc/apt"

work=$(mktemp -d "$cache/build.XXXXXX")
# --one-file-system: a build cut short may leave mmdebstrap's /proc, /sys and /dev mounts inside.
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
echo "image.sh: building the Debian 12 machine in $dir (a few minutes, once)" >&2
include=$(
  IFS=,
  echo "${packages[*]}"
)
mmdebstrap --quiet --mode=root --variant=minbase --include="$include" \
  --aptopt='Acquire::Retries "3"' bookworm "$root" "${sources[@]}" >&2

# The runner: a oneshot at the end of every boot that unpacks the input disk, runs the scenarios,
# writes their results to the output disk and powers off. Its state lives on the root file system,
# so the boot after a power cut carries on where the scenarios stopped.
install -d "$root/usr/local/sbin"
cat >"$root/usr/local/sbin/quil-vm-runner" <<'EOF'
#!/bin/sh
# Disks are found by their serial numbers, not their order on the bus.
set -u
in=/dev/disk/by-id/virtio-quil-in
out=/dev/disk/by-id/virtio-quil-out
work=/run/quil-vm/in
state=/var/lib/quil-vm
udevadm settle --timeout=30 || true
mkdir -p "$work" "$state/results"
if tar -xf "$in" -C "$work"; then
  bash "$work/scenarios.sh" "$work" "$state"
  echo "$?" >"$state/results/scenarios.rc"
else
  echo "quil-vm: the input disk could not be read" >/dev/ttyS0
fi
tar -cf "$out" -C "$state/results" .
sync
systemctl poweroff --no-block
EOF
chmod 0755 "$root/usr/local/sbin/quil-vm-runner"
cat >"$root/etc/systemd/system/quil-vm-runner.service" <<'EOF'
[Unit]
Description=Run the scenarios handed in on the input disk
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/quil-vm-runner
TimeoutStartSec=infinity
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
EOF
ln -sf /etc/systemd/system/quil-vm-runner.service \
  "$root/etc/systemd/system/multi-user.target.wants/quil-vm-runner.service"
# Nothing else runs on its own: no login prompt on the console, no apt timers, no first-boot
# questions (a fixed machine id makes no boot the first one).
for unit in serial-getty@ttyS0.service getty@tty1.service apt-daily.timer \
  apt-daily-upgrade.timer systemd-firstboot.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
printf '%s\n' "$key$key" >"$root/etc/machine-id"
echo quil-vm >"$root/etc/hostname"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
# A journal on disk: the guard's log of every boot of a run, power cuts included.
install -d "$root/var/log/journal"
# The unprivileged user the clients run as (the guard answers no root client).
useradd --root "$root" --create-home --shell /bin/bash quiluser
rm -rf "$root/var/cache/apt/archives"/*.deb "$root/var/lib/apt/lists"/*_Packages

install -d "$work/out"
kernels=("$root"/boot/vmlinuz-*)
[ -f "${kernels[0]}" ] || die "the kernel package left no /boot/vmlinuz-*"
cp "${kernels[-1]}" "$work/out/vmlinuz"
cp "$root/boot/initrd.img-${kernels[-1]#"$root"/boot/vmlinuz-}" "$work/out/initrd.img"
# mkfs.ext4 -d copies the tree with its owners and modes: no loop mount, which CI may not have.
truncate -s 3G "$work/root.img"
mkfs.ext4 -q -F -L quil-vm -d "$root" "$work/root.img"
qemu-img convert -O qcow2 "$work/root.img" "$work/out/base.qcow2"
printf '%s\n' "${packages[@]}" >"$work/out/packages"
touch "$work/out/ready"
rm -rf "$dir"
mv "$work/out" "$dir"
find "$cache" -mindepth 2 -maxdepth 2 -path "$cache/bookworm-*/ready" -mtime +7 -printf '%h\0' |
  xargs -0 -r rm -rf
echo "$dir"
