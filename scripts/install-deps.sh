#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; only what is missing.
# systemd brings systemctl and systemd-analyze, which the tests read the sleep units and check the
# service unit with; dpkg-dev and debhelper make the Debian packages (dpkg-buildpackage; no
# fakeroot: they need no root), lintian, devscripts (hardening-check) and file check them; clang
# and its runtime libraries check the lock annotations and build the fuzz target with libFuzzer;
# qemu, mmdebstrap and e2fsprogs build and boot the Debian machine the package is tried on
# (scripts/vm).
set -euo pipefail
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
          libasio-dev libacl1-dev acl util-linux procps jq coreutils ccache
          systemd dpkg-dev debhelper lintian devscripts file clang libclang-rt-14-dev
          qemu-system-x86 qemu-utils mmdebstrap e2fsprogs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
