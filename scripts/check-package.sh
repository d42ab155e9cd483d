#!/usr/bin/env bash
# Checks a built Debian package without installing it: its contents and their modes, its
# maintainer scripts, the service unit (systemd-analyze verify), and that an application links
# against the client library through its pkg-config file. Nothing on this machine is changed.
set -euo pipefail
deb=${1:?usage: check-package.sh PACKAGE.deb}
fail() { echo "check-package: $*" >&2; exit 1; }

listing=$(dpkg-deb -c "$deb")
libdir=$(awk '$NF ~ /\/libquilclient\.a$/ { sub(/^\.\//, "", $NF); sub(/\/libquilclient\.a$/, "", $NF); print "/" $NF }' <<<"$listing")
[ -n "$libdir" ] || fail "no client library in $deb"
declare -A want=(
  [/usr/lib/systemd/system/quil-keepawake.service]=-rw-r--r--
  [/usr/libexec/quil-keepawake]=-rwxr-xr-x
  [/usr/bin/pmset]=-rwxr-xr-x
  [/usr/bin/quilctl]=-rwxr-xr-x
  [$libdir/libquilclient.a]=-rw-r--r--
  [$libdir/libquilguard.a]=-rw-r--r--
  [/usr/include/quil/quil_client.h]=-rw-r--r--
  [$libdir/pkgconfig/quilclient.pc]=-rw-r--r--
  [/usr/share/man/man1/quilctl.1]=-rw-r--r--
  [/usr/share/man/man1/quilsim.1]=-rw-r--r--
  [/usr/share/bash-completion/completions/quilctl]=-rw-r--r--
)
for path in "${!want[@]}"; do
  line=$(awk -v p=".$path" '$NF == p' <<<"$listing")
  [ -n "$line" ] || fail "$path is missing"
  read -r mode owner _ <<<"$line"
  [ "$mode" = "${want[$path]}" ] || fail "$path has mode $mode, want ${want[$path]}"
  [ "$owner" = root/root ] || fail "$path is owned by $owner, want root/root"
done
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done
[ "$(dpkg-deb -f "$deb" Package)" = quil-keepawake ] || fail "wrong package name"
case "$(dpkg-deb -f "$deb" Version)" in *~pre.*) ;; *) fail "not a pre-release build" ;; esac

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
"$tree/usr/libexec/quil-keepawake" --version | grep -q -- '-pre\.' || fail "the guard is no pre-release"

# The unit as installed, its program found in the unpacked tree instead of /usr.
mkdir "$tree/check"
sed "s|^ExecStart=/|ExecStart=$tree/|" "$tree/usr/lib/systemd/system/quil-keepawake.service" \
  >"$tree/check/quil-keepawake.service"
systemd-analyze verify "$tree/check/quil-keepawake.service" || fail "systemd-analyze verify failed"

# An application links the client library through pkg-config alone.
cat >"$tree/check/app.c" <<'C'
#include <quil/quil_client.h>
#include <stdlib.h>
int main(void) {
  char *reply = quilGuardClientCall("{\"method\":\"cached-status\"}");
  free(reply);
  return 0;
}
C
flags=$(PKG_CONFIG_LIBDIR="$tree$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$tree" \
  pkg-config --cflags --libs quilclient)
# shellcheck disable=SC2086
cc -o "$tree/check/app" "$tree/check/app.c" $flags || fail "an application does not link"
# The maintainer scripts where no service manager runs (as here, or a chroot without /proc): the
# unit is enabled for the next boot through its links alone, masked on removal and forgotten on
# purge, through stand-ins that only record what they are asked; the tmpfiles entries wait for
# the boot that makes them.
if [ ! -d /run/systemd/system ]; then
  mkdir "$tree/bin" "$tree/control"
  for tool in systemctl systemd-tmpfiles deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$tree/calls" >"$tree/bin/$tool"
    chmod +x "$tree/bin/$tool"
  done
  dpkg-deb -e "$deb" "$tree/control"
  for step in "postinst configure" "prerm remove" "postrm remove" "postrm purge"; do
    # shellcheck disable=SC2086
    set -- $step
    PATH="$tree/bin:$PATH" sh "$tree/control/$1" "$2" || fail "$step failed"
  done
  expected="deb-systemd-helper unmask quil-keepawake.service
deb-systemd-helper --quiet was-enabled quil-keepawake.service
deb-systemd-helper enable quil-keepawake.service
deb-systemd-helper mask quil-keepawake.service
deb-systemd-helper purge quil-keepawake.service
deb-systemd-helper unmask quil-keepawake.service"
  [ "$(cat "$tree/calls")" = "$expected" ] || fail "maintainer scripts asked: $(cat "$tree/calls")"
fi
echo "check-package: $deb is complete"
