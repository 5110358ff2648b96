#!/usr/bin/env python3
"""Compiles every source of a build folder for errors and warnings only.

usage: compile-check.py [-j JOBS] [--alone-in BATCHED_DIR]... BUILD_DIR

Runs each command of BUILD_DIR/compile_commands.json with -fsyntax-only in
place of its object file (the compiler's front end: every error, every
warning that does not need code generation), JOBS at a time (default: the
number of cores), from the command's own folder. A build that compiles each
library's sources in batches (unity builds) hides a source that needs a
declaration only an earlier source of its batch brought in; this finds it.
The precompiled headers and generated sources that the commands name must be
there already. Prints the messages of each source that failed or warned and
exits 1 when there was one.

--alone-in BATCHED_DIR: leaves out the sources that the build in
BATCHED_DIR compiled alone, as the first of a batch or outside any batch
(nothing of another source came before them): those whose object file is
there, no older than the source (a build of some targets only compiles
some); that build must fail on warnings itself (-Werror). May be given
more than once.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys


# GCC collects its garbage less often: a front end alone then runs a tenth
# faster, in under a gigabyte.
GCC_MEMORY = ["--param", "ggc-min-expand=100", "--param", "ggc-min-heapsize=1048576"]


def is_gcc(compiler, cache={}):
    """Whether compiler is GCC (its --version names no clang)."""
    if compiler not in cache:
        try:
            version = subprocess.run([compiler, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, errors="replace").stdout
        except OSError:
            version = "clang"  # not run here: its own error comes with its command
        cache[compiler] = "clang" not in version.lower()
    return cache[compiler]


def syntax_only(entry):
    """The entry's compile command without its object file, -fsyntax-only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(arg)
    return out + ["-fsyntax-only"] + (GCC_MEMORY if out and is_gcc(out[0]) else [])


def check(entry):
    command = syntax_only(entry)
    done = subprocess.run(command, cwd=entry.get("directory", "."), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")
    return entry["file"], done.returncode, done.stdout


def compiled(entry):
    """Whether the entry's object file is there and no older than its source."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    if "-o" not in args[:-1]:
        return False
    obj = os.path.join(entry.get("directory", "."), args[args.index("-o") + 1])
    try:
        return os.stat(obj).st_mtime >= os.stat(entry["file"]).st_mtime
    except OSError:
        return False


def compiled_alone(batched_dir):
    """The real paths of the sources that the build in batched_dir compiled
    with no other source before them: each batch's first and every source
    outside a batch; none when that build has not been configured."""
    try:
        with open(os.path.join(batched_dir, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
    except FileNotFoundError:
        return set()
    alone = set()
    for e in entries:
        path = e["file"]
        if not compiled(e):
            continue
        if re.search(r"/Unity/unity_[0-9]+_[a-z]+\.[a-z]+$", path):
            with open(path, encoding="utf-8") as f:
                included = re.findall(r'^#include "([^"]+)"', f.read(), re.MULTILINE)
            if included:
                alone.add(os.path.realpath(included[0]))
        else:
            alone.add(os.path.realpath(path))
    return alone


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--alone-in", metavar="BATCHED_DIR", action="append", default=[])
    parser.add_argument("build_dir")
    args = parser.parse_args()
    with open(os.path.join(args.build_dir, "compile_commands.json"), encoding="utf-8") as f:
        # The precompiled headers' own sources were compiled by the build.
        entries = [e for e in json.load(f) if not os.path.basename(e["file"]).startswith("cmake_pch.")]
    skipped = 0
    if args.alone_in:
        alone = set().union(*(compiled_alone(d) for d in args.alone_in))
        kept = [e for e in entries if os.path.realpath(e["file"]) not in alone]
        skipped = len(entries) - len(kept)
        entries = kept
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for source, code, output in pool.map(check, entries):
            if code != 0 or output.strip():
                failed += 1
                print("compile-check: %s: %s" % (source, "failed" if code else "warnings"))
                print(output.rstrip())
    print("compile-check: %d sources, %d with errors or warnings%s"
          % (len(entries), failed, " (%d compiled alone by %s)" % (skipped, " and ".join(args.alone_in)) if args.alone_in else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
