#!/usr/bin/env bash
# Checks that every source file compiles alone, as a plain build or an IDE
# compiles it, and not only inside a unity batch of the sanitizer builds
# (where it may lean on a header or a `using` of a file before it).
# Configures a Release build without unity batches (only its
# compile_commands.json is used, nothing is built) and runs each file's
# compile command with -fsyntax-only, CORVANE_JOBS at a time. Given the
# folders of unity builds, it leaves out the files one of them compiled
# alone already: each batch's first file and the files kept out of batches,
# counted only where that build made the object (a build of some targets
# still writes every target's batches). Exits non-zero when a file does not
# compile alone.
# Usage: scripts/check-alone.sh [UNITY_BUILD_DIR...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${CORVANE_ALONE_BUILD_DIR:-build/alone}
jobs=${CORVANE_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=OFF >/dev/null

python3 - "$build/compile_commands.json" "$PWD" "$jobs" "$@" <<'EOF'
import concurrent.futures, json, os, re, shlex, subprocess, sys

commands, root, jobs, unity_dirs = sys.argv[1], sys.argv[2].rstrip("/") + "/", int(sys.argv[3]), sys.argv[4:]

def built(obj, source):
    # Made by that build from this source, not left from an older one.
    try:
        return os.path.getmtime(obj) >= os.path.getmtime(source)
    except OSError:
        return False

def output(e):
    args = e.get("arguments") or shlex.split(e["command"])
    return os.path.join(e["directory"], args[args.index("-o") + 1])

# Files those builds compiled alone: the first of each unity batch (its
# `#include "<path>"` lines are in order) and each file outside a batch.
first = set()
for d in unity_dirs:
    for e in json.load(open(os.path.join(d, "compile_commands.json"))):
        path = e["file"]
        if "/Unity/unity_" in path:
            with open(path) as f:
                m = re.search(r'^#include "([^"]+)"', f.read(), re.M)
            if m and built(output(e), m.group(1)):
                first.add(os.path.realpath(m.group(1)))
        elif built(output(e), path):
            first.add(os.path.realpath(path))

def syntax_only(e):
    args = e.get("arguments") or shlex.split(e["command"])
    out, skip = [args[0], "-fsyntax-only"], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            out.append(a)
    p = subprocess.run(out, cwd=e["directory"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return e["file"], p.returncode, p.stdout

todo = []
for e in json.load(open(commands)):
    f = os.path.realpath(e["file"])
    # Generated sources live in the build folders.
    if not f.startswith(root) or f.startswith(root + "build/") or f in first:
        continue
    todo.append(e)

failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, text in pool.map(syntax_only, todo):
        if rc != 0:
            failed.append(name)
            sys.stdout.write(text)
if failed:
    print("check-alone: these files do not compile alone (they lean on another file of their unity batch):")
    for name in failed:
        print("  " + os.path.relpath(name, root))
    sys.exit(1)
print(f"check-alone: {len(todo)} files compile alone ({len(first)} more did in the unity builds)")
EOF
