#!/usr/bin/env python3
"""Writes one CTest entry per test file of a GoogleTest program.

A test program holds the tests of a whole folder of tests/. Starting a process
costs more than most tests (the programs that link OpenCV's codecs load well
over a hundred shared libraries), so CTest runs each test file's tests in one
process, selected with --gtest_filter, instead of one process per test. The
entries are named "<folder>/<file stem>" so a failure names its file, and
GoogleTest's own output names the failing tests.

The program is asked for its tests with --gtest_list_tests and a JSON listing,
which records the file of every test. A suite whose tests all live in one file
is selected as "Suite.*", any other test by its full name; every listed test
lands in exactly one entry, and the script refuses a listing it cannot place.

A file given in --shards as "stem=N" is split into N entries
"<folder>/<stem>/<i>of<N>" through GoogleTest's sharding variables, so a long
file spreads over CTest's parallel slots. A file given in --alone gets one entry
per test, "<folder>/<stem>/<Suite.Test>", for tests that need a fresh process.

Usage: test_files.py --program EXE --folder NAME --output FILE
                     --working-directory DIR [--launcher CMD...]
                     [--shards stem=N ...] [--alone stem ...]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# Every entry's process, and the listing run here, start with OpenBLAS on the
# calling thread: a program that links OpenCV loads OpenBLAS, whose pool
# starts a thread per core as the library loads and spins them for a while,
# a third of a CPU-second or more per start. The code under test that sets
# BLAS threads (the local networks) sets them itself.
ENTRY_ENVIRONMENT = ["OPENBLAS_NUM_THREADS=1"]

# The budget of one entry: a test that waits on its own clients takes at most a
# few minutes on a loaded machine, so an entry gets a base plus a share per test.
BASE_TIMEOUT = 300
TIMEOUT_PER_TEST = 30
MAX_TIMEOUT = 3600


def cmake_quote(text):
    """Quotes text as a CMake bracket argument."""
    level = 0
    while "]" + "=" * level + "]" in text:
        level += 1
    return "[" + "=" * level + "[" + text + "]" + "=" * level + "]"


def list_tests(command, working_directory):
    with tempfile.TemporaryDirectory() as folder:
        listing = os.path.join(folder, "tests.json")
        result = subprocess.run(
            command + ["--gtest_list_tests", "--gtest_output=json:" + listing],
            cwd=working_directory,
            env=dict(os.environ, **dict(item.split("=", 1) for item in ENTRY_ENVIRONMENT)),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=120,
            check=False,
        )
        if result.returncode != 0 or not os.path.exists(listing):
            sys.stderr.write(result.stdout.decode(errors="replace"))
            raise SystemExit("listing the tests of %s failed (exit %d)" % (command[-1], result.returncode))
        with open(listing, encoding="utf-8") as stream:
            return json.load(stream)


def entry_stem(folder, path):
    """Names a test file as "<file stem>", or "<dir>/<file stem>" outside the folder."""
    directory = os.path.basename(os.path.dirname(path))
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem if directory == folder else directory + "/" + stem


def group_by_file(listing, folder):
    """Returns {stem: [(suite, test)]} in the program's own order."""
    files = {}
    for suite in listing.get("testsuites", []):
        for test in suite.get("testsuite", []):
            path = test.get("file")
            if not path:
                raise SystemExit("the listing gives no file for %s.%s" % (suite["name"], test["name"]))
            files.setdefault(entry_stem(folder, path), []).append((suite["name"], test["name"]))
    return files


def filter_for(tests, suite_sizes):
    """A --gtest_filter value selecting exactly the given tests."""
    patterns = []
    counts = {}
    for suite, _ in tests:
        counts[suite] = counts.get(suite, 0) + 1
    for suite, test in tests:
        if counts[suite] == suite_sizes[suite]:
            pattern = suite + ".*"
        else:
            pattern = suite + "." + test
        if pattern not in patterns:
            patterns.append(pattern)
    for pattern in patterns:
        if any(c in pattern for c in ":?-") or pattern.count("*") > (1 if pattern.endswith(".*") else 0):
            raise SystemExit("cannot select %r with a filter" % pattern)
    return ":".join(patterns)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--working-directory", required=True)
    parser.add_argument("--launcher", nargs="*", default=[])
    parser.add_argument("--shards", nargs="*", default=[])
    parser.add_argument("--alone", nargs="*", default=[])
    args = parser.parse_args()

    command = [part for part in args.launcher if part] + [args.program]
    listing = list_tests(command, args.working_directory)
    files = group_by_file(listing, args.folder)

    suite_sizes = {}
    for tests in files.values():
        for suite, _ in tests:
            suite_sizes[suite] = suite_sizes.get(suite, 0) + 1

    shards = {}
    for item in args.shards:
        stem, _, count = item.partition("=")
        shards[stem] = int(count)
    # The shard and own-process lists are the folder's: the folder's main
    # program must hold every file they name (a misspelt name fails here); a
    # program of its own in the folder holds only some of them.
    main_program = os.path.basename(args.program) == args.folder + "_tests"
    for stem in list(shards) + args.alone:
        if stem not in files and main_program:
            raise SystemExit("%s has no test file %s" % (args.program, stem))

    lines = []

    def add(name, tests, environment=()):
        timeout = min(MAX_TIMEOUT, BASE_TIMEOUT + TIMEOUT_PER_TEST * len(tests))
        arguments = command + ["--gtest_filter=" + filter_for(tests, suite_sizes)]
        lines.append("add_test(%s %s)" % (cmake_quote(name), " ".join(cmake_quote(a) for a in arguments)))
        properties = ["WORKING_DIRECTORY", cmake_quote(args.working_directory), "TIMEOUT", str(timeout)]
        properties += ["ENVIRONMENT", cmake_quote(";".join(ENTRY_ENVIRONMENT + list(environment)))]
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (cmake_quote(name), " ".join(properties)))

    placed = 0
    for stem, tests in files.items():
        name = args.folder + "/" + stem
        if stem in args.alone:
            for suite, test in tests:
                add(name + "/" + suite + "." + test, [(suite, test)])
        elif shards.get(stem, 1) > 1:
            count = shards[stem]
            for index in range(count):
                add("%s/%dof%d" % (name, index + 1, count), tests,
                    ["GTEST_TOTAL_SHARDS=%d" % count, "GTEST_SHARD_INDEX=%d" % index])
        else:
            add(name, tests)
        placed += len(tests)

    if placed != listing.get("tests", placed):
        raise SystemExit("placed %d of the %d tests of %s" % (placed, listing["tests"], args.program))

    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write("\n".join(lines) + "\n")
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
