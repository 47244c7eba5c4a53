#!/usr/bin/env python3
"""Refuses includes that break the library layering.

Each folder of src/ is one library; the build records which libraries each may
use (its DEPENDS, and what those use in turn) in a layers file, one line per
library: "name=dep1,dep2". A quoted include "<folder>/..." is allowed in
  - src/<lib>/: when <folder> is <lib> or a library <lib> may use;
  - tests/<lib>/: the same, plus the shared helpers in tests/support;
  - tests/support/ and bench/: any library;
and never reaches into another folder's internal/. Tests include nothing
through "../". A library also names only what it uses: each library it names
(core aside) has a header included somewhere in its own src/ folder, so the
recorded arrows are the real ones.

Usage: check_layering.py <layers file> <source root>
Prints every refused include as "file:line: reason" and exits 1 when any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_direct(path):
    direct = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            line = line.strip()
            if not line:
                continue
            name, _, deps = line.partition("=")
            direct[name] = [d for d in deps.split(",") if d]
    return direct


def read_layers(path):
    direct = read_direct(path)
    closure = {}

    def reach(name, trail=()):
        if name in closure:
            return closure[name]
        if name in trail:
            raise SystemExit(f"layering: libraries depend on each other in a circle: {' -> '.join(trail + (name,))}")
        found = set()
        for dep in direct.get(name, []):
            found.add(dep)
            found |= reach(dep, trail + (name,))
        closure[name] = found
        return found

    for name in direct:
        reach(name)
    return closure


def source_files(root, folder):
    base = os.path.join(root, folder)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith((".hpp", ".cpp", ".h", ".inc")):
                yield os.path.join(dirpath, name)


def check(layers_path, root):
    closure = read_layers(layers_path)
    direct = read_direct(layers_path)
    libraries = set(closure)
    problems = []
    included = {lib: set() for lib in libraries}

    def judge(path, owner, allowed, any_library):
        relative = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                where = f"{relative}:{number}"
                if target.startswith("../") or "/../" in target:
                    problems.append(f"{where}: \"{target}\" climbs out of its folder")
                    continue
                parts = target.split("/")
                if len(parts) < 2:
                    continue  # a file beside the includer
                folder = parts[0]
                if owner is not None and relative.startswith("src" + os.sep):
                    included[owner].add(folder)
                if folder == "support" and relative.startswith("tests" + os.sep):
                    continue
                if folder not in libraries:
                    if relative.startswith("src" + os.sep):
                        problems.append(f"{where}: \"{target}\" is not a header of a library")
                    continue
                if "internal" in parts[1:-1] and folder != owner:
                    problems.append(f"{where}: \"{target}\" is internal to {folder}")
                    continue
                if any_library or folder == owner or folder in allowed:
                    continue
                problems.append(f"{where}: {owner} may not use {folder}")

    for lib in sorted(libraries):
        for path in source_files(root, os.path.join("src", lib)):
            judge(path, lib, closure[lib], False)
        for path in source_files(root, os.path.join("tests", lib)):
            judge(path, lib, closure[lib], False)
    for folder in ("tests/support", "bench"):
        for path in source_files(root, folder):
            judge(path, None, set(), True)
    # A named library that none of the sources include is an arrow that is
    # not there: it would let a later include climb without anyone seeing it.
    for lib in sorted(libraries):
        for dep in direct.get(lib, []):
            if dep != "core" and dep not in included[lib]:
                problems.append(f"src/{lib}: names {dep} but includes none of it")
    # Folders of src/ that no library claims are refused as a whole.
    for entry in sorted(os.listdir(os.path.join(root, "src"))):
        if os.path.isdir(os.path.join(root, "src", entry)) and entry not in libraries:
            problems.append(f"src/{entry}: folder is not a library")
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    problems = check(argv[1], argv[2])
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} refused include(s)")
        return 1
    print("layering: every include goes to a library its folder may use")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
