#!/usr/bin/env bash
# Installs what the build needs (only what is missing), builds, runs every test through CTest,
# builds the Debian packages, checks them and proves them in a booted virtual machine, then
# builds and runs the suite once more under AddressSanitizer and UndefinedBehaviorSanitizer; last
# a clang build checks the lock annotations and runs the fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DQUIL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build
# The Debian packages, built as Debian builds them (debhelper, dpkg-buildflags, a pre-release
# version) from a copy of the checkout in build-deb/, of only what they install; the compiler
# cache holds all but what changed. Then lintian and the package's own checks.
bash scripts/build-deb.sh
bash scripts/check-package.sh build-deb/*.changes build-deb/*.deb
# The package on a real machine: a Debian 12 image (cached in /var/cache/quil-vm) booted under
# qemu with systemd as PID 1, where the package is installed, leases run and end every way they
# can (stop, restart, kill, power cut, removal, upgrade, the administrator's changes, a slow
# service manager, a clock set), the package is installed again, upgraded, refused an upgrade,
# removed and purged, and nothing the package, the guard or pmset made may remain.
bash scripts/vm/run.sh build-deb/quil-keepawake_*.deb
# The real executables in a sandbox root, on a pre-release build so that leases can start. The
# root sits under /tmp so that the unprivileged clients can reach it whatever the checkout's path;
# it is made from the template with mktemp at the first configure and kept while it stays ours,
# never a fixed name another user could make first.
run_suite build-sandbox -DQUIL_SYSTEM_ROOT=/tmp/quil-e2e.XXXXXX -DQUIL_VERSION=1.1.0-pre.1 \
  -DQUIL_UNIT_TESTS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DQUIL_SANITIZE=address,undefined
# clang checks the lock annotations (-Wthread-safety, an error under -Werror) over the unit
# tests and everything they link, in the fuzz build, whose target then runs for a short while so
# that it keeps building.
CC=clang CXX=clang++ cmake -S . -B build-clang -DQUIL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIL_FUZZ=ON
cmake --build build-clang -j "$jobs" --target quil_tests
QUIL_FUZZ_BUILD=build-clang bash scripts/fuzz.sh 20
