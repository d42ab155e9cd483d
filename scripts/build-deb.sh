#!/usr/bin/env bash
# Builds the Debian packages the way Debian builds them (dpkg-buildpackage over debian/, with
# debhelper and dpkg-buildflags) from a copy of the checkout's files in build-deb/src, so that the
# build's leftovers stay out of the checkout and the packages land in build-deb/ rather than in
# the checkout's parent. Prints the path of each package made.
#
#   scripts/build-deb.sh            (QUIL_DEB_OUT chooses another directory than build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(pwd)/${QUIL_DEB_OUT:-build-deb}
# Every file git knows or would add (uncommitted work included), nothing it ignores.
rm -rf "$out/src"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$out/src"

# debhelper gives the build a scratch HOME; the compiler cache stays the machine's, and the copy
# keeps its path, so a rebuild compiles only what changed.
if command -v ccache >/dev/null 2>&1; then
  CCACHE_DIR=$(ccache -k cache_dir)
  export CCACHE_DIR
fi
(cd "$out/src" && dpkg-buildpackage -b -us -uc -j"$(nproc)" >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "build-deb.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
ls "$out"/*.deb
