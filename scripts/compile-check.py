#!/usr/bin/env python3
"""Compiles every source of a build folder for errors and warnings only.

usage: compile-check.py [-j JOBS] BUILD_DIR

Runs each command of BUILD_DIR/compile_commands.json with -fsyntax-only in
place of its object file (the compiler's front end: every error, every
warning that does not need code generation), JOBS at a time (default: the
number of cores), from the command's own folder. A build that compiles each
library's sources in batches (unity builds) hides a source that needs a
declaration only an earlier source of its batch brought in; this finds it.
The precompiled headers and generated sources that the commands name must be
there already. Prints the messages of each source that failed or warned and
exits 1 when there was one.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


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
    return out + ["-fsyntax-only"]


def check(entry):
    command = syntax_only(entry)
    done = subprocess.run(command, cwd=entry.get("directory", "."), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")
    return entry["file"], done.returncode, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("build_dir")
    args = parser.parse_args()
    with open(os.path.join(args.build_dir, "compile_commands.json"), encoding="utf-8") as f:
        # The precompiled headers' own sources were compiled by the build.
        entries = [e for e in json.load(f) if not os.path.basename(e["file"]).startswith("cmake_pch.")]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for source, code, output in pool.map(check, entries):
            if code != 0 or output.strip():
                failed += 1
                print("compile-check: %s: %s" % (source, "failed" if code else "warnings"))
                print(output.rstrip())
    print("compile-check: %d sources, %d with errors or warnings" % (len(entries), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
