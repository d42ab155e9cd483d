#!/usr/bin/env bash
# The sandbox root of the demo, the end-to-end tests and the sandbox benchmarks. Root works in it
# (the guard, pmset, quilsim), so it must be a directory no other user can plant or swap: not a
# link, the caller's own, written by nobody else, below directories only root or the caller can
# change (or sticky ones such as /tmp). Unprivileged test clients must reach into it, so it is
# mode 0755.
#   sandbox-root.sh check DIR               exits 0 when DIR may be a sandbox root; else says why
#   sandbox-root.sh make TEMPLATE [KEPT]    prints KEPT while it is still a fit root made from
#                                           TEMPLATE (a path ending in XXXXXX), else a fresh one
#   sandbox-root.sh clear DIR               checks DIR and empties it, never touching DIR itself
#                                           or anything outside it
set -euo pipefail

me=$(id -u)

# Why the directories above dir could let another user swap it; nothing when they cannot.
parent_problem() {
  local dir=$1 p info owner mode kind
  [ "$dir" != / ] || {
    echo "the machine's own root"
    return
  }
  case $dir in
    /*) ;;
    *)
      echo "not an absolute path"
      return
      ;;
  esac
  case $dir/ in
    //* | *//* | */./* | */../*)
      echo "not a plain absolute path"
      return
      ;;
  esac
  p=$dir
  while p=$(dirname "$p"); do
    info=$(stat -c '%u %a %F' -- "$p") || {
      echo "its parent $p cannot be examined"
      return
    }
    read -r owner mode kind <<<"$info"
    if [ "$kind" = "symbolic link" ]; then
      echo "its parent $p is a symbolic link (give the real path)"
      return
    fi
    if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
      echo "its parent $p belongs to user $owner"
      return
    fi
    if (((8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0)); then
      echo "its parent $p can be changed by other users"
      return
    fi
    [ "$p" != / ] || break
  done
}

# Why dir cannot be a sandbox root; nothing when it can. The words match the tests' fixture.
problem() {
  local dir=$1 why owner mode kind
  why=$(parent_problem "$dir")
  if [ -n "$why" ]; then
    echo "$why"
    return
  fi
  if [ -L "$dir" ]; then
    echo "it is a symbolic link"
    return
  fi
  if [ ! -e "$dir" ]; then
    echo "it does not exist"
    return
  fi
  read -r owner mode kind <<<"$(stat -c '%u %a %F' -- "$dir")"
  if [ "$kind" != directory ]; then
    echo "it is not a directory"
    return
  fi
  if [ "$owner" != "$me" ]; then
    echo "it belongs to user $owner, not to user $me"
    return
  fi
  if (((8#$mode & 8#022) != 0)); then
    echo "it is writable by other users"
    return
  fi
}

refuse() {  # refuse DIR REASON
  echo "sandbox root $1: $2; refusing it (a fresh root: mktemp -d /tmp/quil-e2e.XXXXXX, or" \
    "configure with -DQUIL_SYSTEM_ROOT=/tmp/quil-e2e.XXXXXX)" >&2
  exit 1
}

check() {
  local why
  why=$(problem "$1")
  [ -z "$why" ] || refuse "$1" "$why"
}

case ${1:-} in
  check)
    check "${2:?usage: sandbox-root.sh check DIR}"
    ;;
  make)
    template=${2:?usage: sandbox-root.sh make TEMPLATE [KEPT]}
    kept=${3:-}
    case $template in
      *XXXXXX) ;;
      *)
        echo "sandbox root template $template does not end in XXXXXX" >&2
        exit 1
        ;;
    esac
    prefix=${template%XXXXXX}
    # A kept root is reused (so a rebuild compiles nothing new) only while it is still this
    # user's own, made from the same template.
    if [ -n "$kept" ] && [ "${kept%??????}" = "$prefix" ] && [ ${#kept} = ${#template} ]; then
      why=$(problem "$kept")
      if [ -z "$why" ]; then
        echo "$kept"
        exit 0
      fi
      echo "sandbox root $kept: $why; leaving it and making a fresh one" >&2
    fi
    why=$(parent_problem "$template")
    [ -z "$why" ] || refuse "$template" "$why"
    root=$(mktemp -d -- "$template")
    chmod 0755 -- "$root"
    echo "$root"
    ;;
  clear)
    dir=${2:?usage: sandbox-root.sh clear DIR}
    check "$dir"
    # find removes depth first without following links and works from opened directories, so a
    # link planted inside leads nowhere outside the root.
    find "$dir" -mindepth 1 -xdev -delete
    chmod 0755 -- "$dir"
    ;;
  *)
    echo "usage: sandbox-root.sh check DIR | make TEMPLATE [KEPT] | clear DIR" >&2
    exit 2
    ;;
esac
