#!/usr/bin/env bash
# Checks the built Debian packages without installing them: lintian (no error, and a warning only
# where an override says why), the files each package holds and their modes, a manual page for
# every program and no page without one, stripped programs that keep their signature record,
# Debian's hardening flags, the size, the service unit (systemd-analyze verify, and its exposure),
# that an application links against the client library through its pkg-config file, and what the
# maintainer scripts ask of the service manager. Nothing on this machine is changed: the scripts
# run against stand-ins in a private mount namespace.
#
#   scripts/check-package.sh PACKAGE.deb... [PACKAGE.changes]
set -euo pipefail
fail() {
  echo "check-package: $*" >&2
  exit 1
}
(($# > 0)) || fail "usage: check-package.sh PACKAGE.deb... [PACKAGE.changes]"
for tool in lintian hardening-check dpkg-deb systemd-analyze pkg-config cc unshare; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

main='' dev='' changes=''
for f in "$@"; do
  [ -f "$f" ] || fail "no such file: $f"
  case $f in
  *.changes) changes=$f ;;
  *.deb)
    case $(dpkg-deb -f "$f" Package) in
    quil-keepawake) main=$f ;;
    libquilclient-dev) dev=$f ;;
    *-dbgsym) ;;
    *) fail "$f is none of ours" ;;
    esac
    ;;
  *) fail "$f is neither a package nor a .changes file" ;;
  esac
done
[ -n "$main" ] || fail "no quil-keepawake package among $*"
[ -n "$dev" ] || fail "no libquilclient-dev package among $*"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# --- lintian ------------------------------------------------------------------------------------
# Every tag from a warning up fails, unless an override in debian/*.lintian-overrides (installed in
# the package) silences it; each override is preceded by the comment that says why.
# The .changes file names the packages and the build information: lintian checks all of them.
if [ -n "$changes" ]; then lint=("$changes"); else lint=("$@"); fi
if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "${lint[@]}" \
  >"$tree/lintian.txt" 2>&1; then
  cat "$tree/lintian.txt" >&2
  fail "lintian reports errors or warnings"
fi
sed 's/^/  lintian: /' "$tree/lintian.txt"
for deb in "$@"; do
  [[ $deb == *.deb ]] || continue
  mkdir -p "$tree/ov"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tree/ov" --wildcards './usr/share/lintian/overrides/*' \
    2>/dev/null || true
done
for ov in "$tree"/ov/usr/share/lintian/overrides/*; do
  [ -f "$ov" ] || continue
  awk -v f="${ov##*/}" '
    /^[[:space:]]*$/ { said = 0; next }
    /^#/ { said = 1; next }
    !said { print "check-package: the override \"" $0 "\" of " f " says not why"; bad = 1 }
    END { exit bad }' "$ov" || fail "an override without its reason"
done

# --- contents -----------------------------------------------------------------------------------
dpkg-deb -x "$main" "$tree/main"
dpkg-deb -x "$dev" "$tree/dev"
check_files() { # check_files TREE LISTING PATH=MODE...
  local root=$1 listing=$2 entry path mode line
  shift 2
  for entry in "$@"; do
    path=${entry%=*}
    mode=${entry##*=}
    line=$(awk -v p=".$path" '$NF == p' <<<"$listing")
    [ -n "$line" ] || fail "$path is missing"
    read -r got owner _ <<<"$line"
    [ "$got" = "$mode" ] || fail "$path has mode $got, want $mode"
    [ "$owner" = root/root ] || fail "$path is owned by $owner, want root/root"
    [ -e "$root$path" ] || fail "$path is not in the unpacked tree"
  done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_files "$tree/main" "$(dpkg-deb -c "$main")" \
  /usr/libexec/quil-keepawake=-rwxr-xr-x /usr/bin/pmset=-rwxr-xr-x /usr/bin/quilctl=-rwxr-xr-x \
  /lib/systemd/system/quil-keepawake.service=-rw-r--r-- \
  /usr/lib/tmpfiles.d/quil-keepawake.conf=-rw-r--r-- \
  /usr/share/man/man1/quilctl.1.gz=-rw-r--r-- /usr/share/man/man8/pmset.8.gz=-rw-r--r-- \
  /usr/share/man/man8/quil-keepawake.8.gz=-rw-r--r-- \
  /usr/share/bash-completion/completions/quilctl=-rw-r--r-- \
  /usr/share/doc/quil-keepawake/copyright=-rw-r--r-- \
  /usr/share/doc/quil-keepawake/changelog.gz=-rw-r--r--
check_files "$tree/dev" "$(dpkg-deb -c "$dev")" \
  "/usr/lib/$multiarch/libquilclient.a=-rw-r--r--" "/usr/lib/$multiarch/pkgconfig/quilclient.pc=-rw-r--r--" \
  /usr/include/quil/quil_client.h=-rw-r--r-- /usr/share/doc/libquilclient-dev/copyright=-rw-r--r--
for script in postinst prerm postrm; do
  dpkg-deb -I "$main" "$script" >/dev/null || fail "no $script"
done
case "$(dpkg-deb -f "$main" Version)" in *~pre.*) ;; *) fail "not a pre-release build" ;; esac
"$tree/main/usr/libexec/quil-keepawake" --version | grep -q -- '-pre\.' || fail "the guard is no pre-release"

# A page for every program, and no page without its program.
programs=$(for d in usr/bin usr/sbin usr/libexec sbin bin; do
  if [ -d "$tree/main/$d" ]; then find "$tree/main/$d" -maxdepth 1 -type f -printf '%f\n'; fi
done | sort)
pages=$(find "$tree/main/usr/share/man" -name '*.gz' -printf '%f\n' | sed 's/\.[0-9]\.gz$//' | sort)
[ "$programs" = "$pages" ] || fail "programs [$(tr '\n' ' ' <<<"$programs")] and pages [$(tr '\n' ' ' <<<"$pages")] differ"

# Installed-Size is in KiB: under 5 MB.
size=$(dpkg-deb -f "$main" Installed-Size)
((size < 4883)) || fail "quil-keepawake's Installed-Size is $size KiB, not under 5 MB"
echo "check-package: quil-keepawake Installed-Size $size KiB"

# --- the programs: stripped, signed, hardened ------------------------------------------------------
# Stripping keeps the signature record (allocated data): exactly one in each signed program.
for prog in /usr/libexec/quil-keepawake /usr/bin/quilctl /usr/bin/pmset; do
  file -b "$tree/main$prog" | grep -q ', stripped' || fail "$prog is not stripped"
  # PIE, stack protector, fortify, RELRO and immediate binding: what Debian 12's dpkg-buildflags
  # gives (its hardening=+all has no control-flow protection yet, so that one is not asked).
  hardening-check --quiet --nocfprotection "$tree/main$prog" >"$tree/hardening.txt" 2>&1 || {
    hardening-check --nocfprotection "$tree/main$prog" >&2 || true
    fail "$prog lacks a hardening flag"
  }
done
for prog in /usr/libexec/quil-keepawake /usr/bin/quilctl; do
  n=$(grep -c -a QUIL-CODE-SIGNATURE "$tree/main$prog" || true)
  [ "$n" = 1 ] || fail "$prog carries $n signature records after stripping, not one"
done

# --- the unit -----------------------------------------------------------------------------------
# As installed, its program found in the unpacked tree instead of /usr.
unit=$tree/main/lib/systemd/system/quil-keepawake.service
mkdir "$tree/check"
sed "s|^ExecStart=/|ExecStart=$tree/main/|" "$unit" >"$tree/check/quil-keepawake.service"
# Its Documentation= page is in the package, not on this machine (checked above).
systemd-analyze verify --man=no "$tree/check/quil-keepawake.service" ||
  fail "systemd-analyze verify failed"
# Exposure at most 3.9 (the threshold is in tenths).
systemd-analyze security --offline=yes --threshold=39 "$tree/check/quil-keepawake.service" \
  >"$tree/security.txt" 2>&1 || {
  cat "$tree/security.txt" >&2
  fail "the unit's exposure is above 3.9"
}
echo "check-package: $(grep -a 'Overall exposure' "$tree/security.txt")"

# --- the client library -------------------------------------------------------------------------
cat >"$tree/check/app.c" <<'C'
#include <quil/quil_client.h>
#include <stdlib.h>
int main(void) {
  char *reply = quilGuardClientCall("{\"method\":\"cached-status\"}");
  free(reply);
  return 0;
}
C
flags=$(PKG_CONFIG_LIBDIR="$tree/dev/usr/lib/$multiarch/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$tree/dev" \
  pkg-config --cflags --libs quilclient)
# shellcheck disable=SC2086
cc -o "$tree/check/app" "$tree/check/app.c" $flags || fail "an application does not link"

# --- the maintainer scripts ---------------------------------------------------------------------
# What they ask of the service manager, through stand-ins that only record it, in a private mount
# namespace whose /run shows a booted systemd. The real tools' behaviour (a disabled unit stays
# disabled, policy-rc.d, purge) is proven on the booted machine (scripts/vm).
mkdir "$tree/bin" "$tree/control"
cat >"$tree/bin/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$tree/calls"
# was-enabled answers as the scenario says: enabled (or never seen), or disabled by the administrator.
[ "\$1 \$2" = "--quiet was-enabled" ] && [ "\${STANDIN_DISABLED:-0}" = 1 ] && exit 1
exit 0
EOF
for tool in systemctl systemd-tmpfiles deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$tree/calls" >"$tree/bin/$tool"
done
chmod +x "$tree"/bin/*
dpkg-deb -e "$main" "$tree/control"
calls() { # calls [VAR=VALUE...] SCRIPT ARGS... : what the script asked, one call a line
  local env=()
  while [[ $1 == *=* ]]; do
    env+=("$1")
    shift
  done
  : >"$tree/calls"
  env "${env[@]}" PATH="$tree/bin:$PATH" unshare -m --propagation private sh -c \
    'mount -t tmpfs quil-check /run && mkdir -p /run/systemd/system && exec sh "$@"' \
    sh "$tree/control/$1" "${@:2}" >/dev/null || fail "$* failed"
  grep -v -e '^systemctl --system daemon-reload$' -e '^deb-systemd-helper unmask ' \
    -e '^deb-systemd-helper --quiet was-enabled ' "$tree/calls" || true
}
expect() { # expect DESCRIPTION WANT GOT
  [ "$2" = "$3" ] || fail "$1: the scripts asked [$(tr '\n' ';' <<<"$3")], want [$(tr '\n' ';' <<<"$2")]"
}
svc=quil-keepawake.service
expect "a first installation enables and starts the unit" \
  "systemd-tmpfiles --create quil-keepawake.conf
deb-systemd-helper enable $svc
deb-systemd-invoke start $svc" "$(calls postinst configure)"
expect "an upgrade keeps the administrator's disable and restarts through deb-systemd-invoke" \
  "systemd-tmpfiles --create quil-keepawake.conf
deb-systemd-helper update-state $svc
deb-systemd-invoke restart $svc" "$(calls STANDIN_DISABLED=1 postinst configure 1.1.0~pre.0)"
expect "a failed upgrade (abort-upgrade) starts the guard again" \
  "systemd-tmpfiles --create quil-keepawake.conf
deb-systemd-helper enable $svc
deb-systemd-invoke restart $svc" "$(calls postinst abort-upgrade 1.1.0~pre.9)"
expect "an upgrade does not stop the guard before the new files are in place" \
  "" "$(calls prerm upgrade 1.1.0~pre.9)"
expect "a removal stops the guard" "deb-systemd-invoke stop $svc" "$(calls prerm remove)"
expect "a removal leaves the unit's state to the purge" "" "$(calls postrm remove)"
# No script starts or stops a unit but through deb-systemd-invoke, which honours policy-rc.d.
if grep -E -n 'systemctl +[^|]*(start|stop|restart|enable|disable)' "$tree"/control/{postinst,prerm,postrm}; then
  fail "a maintainer script calls systemctl to change a unit"
fi
echo "check-package: $* checked"
