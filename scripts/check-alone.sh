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

def flags(e):
    # The compile command without its output and -c.
    args = e.get("arguments") or shlex.split(e["command"])
    out, skip = [args[0]], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            out.append(a)
    return out

def syntax_only(e):
    out = flags(e)
    out[1:1] = ["-fsyntax-only"] + pch_dirs.get(e["file"], [])
    p = subprocess.run(out, cwd=e["directory"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return e["file"], p.returncode, p.stdout

todo = []
for e in json.load(open(commands)):
    f = os.path.realpath(e["file"])
    # Generated sources live in the build folders.
    if not f.startswith(root) or f.startswith(root + "build/") or f in first:
        continue
    todo.append(e)

# Most test files begin with the test framework's header, which costs more
# to parse than the rest of many of them. Those files get a folder holding
# that header precompiled (made once, with the flags and macros all of them
# share); the compiler takes it only as a file's first include and only
# where every macro and flag it depends on is the same, else it reads the
# header itself, so each file is still compiled exactly as it would be alone.
pch_headers = ("gtest/gtest.h", "gmock/gmock.h")
pch_root = os.path.join(os.path.dirname(os.path.abspath(commands)), "alone-pch")
pch_dirs, users = {}, {h: [] for h in pch_headers}
for e in todo:
    with open(e["file"]) as f:
        m = re.search(r'^\s*#\s*include\s*(<[^>]+>|"[^"]+")', f.read(), re.M)
    if m and m.group(1)[1:-1] in users and m.group(1)[0] == "<":
        users[m.group(1)[1:-1]].append(e)

def precompile(header):
    group = users[header]
    if not group:
        return header, None
    args = [[a for a in flags(e) if a != e["file"]] for e in group]
    common = [a for a in args[0] if not a.startswith("-I") and (not a.startswith("-D") or all(a in x for x in args))]
    # Beside it, a header of the same name that includes the real one: the
    # compiler reads that where it cannot take the precompiled one (the
    # header included again, or later in a file).
    stub = os.path.join(pch_root, header)
    os.makedirs(os.path.dirname(stub), exist_ok=True)
    with open(stub, "w") as f:
        f.write(f"#include_next <{header}>\n")
    p = subprocess.run(common + ["-w", "-x", "c++-header", stub, "-o", stub + ".gch"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return header, group if p.returncode == 0 else None

with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for header, group in pool.map(precompile, pch_headers):
        for e in group or []:
            pch_dirs[e["file"]] = ["-I" + pch_root]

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
