#!/usr/bin/env bash
# Builds the decoders' fuzz target with clang's libFuzzer (a build of its own, build-fuzz, or the
# directory in QUIL_FUZZ_BUILD) and runs it for SECONDS over a corpus kept in that directory, so
# each run starts from what the last one found. Exits non-zero when the target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# != 1)) || ! [[ $1 =~ ^[0-9]+$ ]] || (($1 == 0)); then
  echo "usage: scripts/fuzz.sh SECONDS" >&2
  exit 2
fi
seconds=$1
dir=${QUIL_FUZZ_BUILD:-build-fuzz}

# A build of its own needs no unit tests; a shared one (test.sh's build-clang) keeps its own.
extra=()
[[ -f $dir/CMakeCache.txt ]] || extra=(-DQUIL_UNIT_TESTS=OFF)
CC=clang CXX=clang++ cmake -S . -B "$dir" -DQUIL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIL_FUZZ=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target decoders_fuzz

corpus=$dir/fuzz-corpus/decoders
mkdir -p "$corpus"
# Leaks are not what this target looks for, and the service's process-wide singletons would be
# reported as such.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/decoders_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$dir/" "$corpus"
