#!/bin/bash
# Two figures of the code's shape: how many of a build's translation units include nlohmann/json
# (from the compiler's own dependency listing), and the longest functions of shipped code (tests
# and benchmarks aside). Usage: scripts/structure.sh [BUILD_DIR] [COUNT]; needs a configured build
# (compile_commands.json) and universal-ctags.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-5}
command -v ctags >/dev/null || { echo "structure.sh: needs ctags (apt-get install universal-ctags)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "structure.sh: no $build/compile_commands.json" >&2; exit 2; }

python3 - "$build" ${LIST:+list} <<'PY'
import json, os, shlex, subprocess, sys
build = sys.argv[1]
units, hits = 0, []
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    source = entry["file"]
    if "/generated/" in source:
        continue
    args = shlex.split(entry["command"])
    # The compiler itself, past any launcher (ccache through cmake -E env).
    first = next(i for i, a in enumerate(args) if a.endswith(("g++", "c++", "clang++")))
    cmd, skip = [], False
    for a in args[first:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD"):
            cmd.append(a)
    deps = subprocess.run(cmd + ["-M", "-MG"], cwd=entry["directory"], capture_output=True,
                          text=True).stdout
    units += 1
    if "nlohmann/json" in deps:
        hits.append(os.path.relpath(source))
print(f"translation units including nlohmann/json: {len(hits)} of {units}")
if len(sys.argv) > 2:
    for h in sorted(hits): print("  " + h)
PY

echo "longest functions (lines, place, name):"
find backend tools -name '*.cc' ! -name '*_test.cc' -print0 |
  xargs -0 ctags --fields=+ne --kinds-c++=f -o - 2>/dev/null |
  awk -F'\t' '{line=""; end=""; scope="";
    for (i = 4; i <= NF; i++) {
      if ($i ~ /^line:/) line = substr($i, 6);
      if ($i ~ /^end:/) end = substr($i, 5);
      if ($i ~ /^(class|struct):/) scope = substr($i, index($i, ":") + 1) "::";
    }
    if (end != "") print end - line + 1, $2 ":" line, scope $1}' |
  sed 's/quil::[a-z:]*::\([A-Z]\)/\1/' | sort -rn | head -"$count"
