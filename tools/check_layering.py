#!/usr/bin/env python3
"""Refuses includes that break the library layering.

Each folder of src/ is one library; the build records which libraries each may
use (its DEPENDS, and what those use in turn) in a layers file, one line per
library: "name=dep1,dep2". A quoted include "<folder>/..." is allowed in
  - src/<lib>/: when <folder> is <lib> or a library <lib> may use;
  - tests/<lib>/: the same, plus the shared helpers in tests/support;
  - tests/support/ and bench/: any library;
and never reaches into another folder's internal/ (a benchmark named
"<lib>_..." may reach <lib>/internal/, as tests/<lib>/ may). Tests include nothing
through "../". A library's subfolder that sits above the rest of it (the
server's routes/) is included, inside that library, only by the files named
for it (the application factory, which registers the routes). A library also
names only what it uses: each library it names (core aside) has a header
included somewhere in its own src/ folder, so the recorded arrows are the
real ones.

libtorch's headers (<torch/...>, <ATen/...>, <c10/...>, <caffe2/...>) are
included only by the .cpp files of src/models/ and its internal/ headers (and
by tests and benchmarks): every other library sees the local models through
plain OpenCV types, and no public header carries libtorch's compile cost.

libcurl's headers (<curl/...>) are included only by src/net/, the one HTTP
transport (and by tests and benchmarks, which compare with it or stand in
for outside services).

Above the graph library node types are told apart by the roles of their
definitions, never by their ids: in src/<lib>/ of every library that may use
graph, except nodes/ and plugin_host/ (where built-in and plug-in types are
declared and given their roles) and graph/ itself (which migrates stored
types), the check also refuses
  - a string literal compared (== or !=) with a type id: an expression ending
    in `type_id`, `type_id()` or `node_type`, or any name containing "type"
    compared with a built-in type id or a "plugin." id;
  - `ends_with` / `starts_with` of a literal on a name containing "type";
  - a registry lookup (`find`, `get`, `contains`) of a built-in type id;
  - a constant or list whose name contains "type" holding built-in type ids.
The built-in type ids are those of REGISTRATION_ORDER in
src/nodes/catalogue.cpp.

Some idioms have one home, and a copy anywhere else in src/ is refused (in
code, not comments), so each stays written once:
  - `O_NONBLOCK` and `st_ino`: taking in outside files and telling file
    versions apart live in core/ (`open_outside_file`, `FileVersion`);
  - `is_redirect` and a hand-written set of redirect statuses: net/ follows
    redirects (`HttpClient::download`, `is_redirect_status`);
  - `std::tolower` / `std::toupper` (the process locale's table): core's text
    rules (`ascii_lower`, `to_lower`);
  - a private JSON member reader, a function taking a JSON value and a key
    that looks the key up with `.find(` itself: core's `json_members`;
  - a hand-written digit check (`find_first_not_of("0123456789")`,
    `isdigit`): core's `is_ascii_digits`, `ascii_digits_value`, `int_of`.
IDIOM_ALLOWED lists the few files whose use is of another kind.

Some idioms have no place in some folders at all: `std::recursive_mutex` in
server/ and in the stores of workflows/, packages/, sources/ and cleanup/,
whose locks are plain (a locked method calls private unlocked helpers, never
another locked method). One constant style holds everywhere: a constant named
`kName` is refused (constants are UPPER_CASE).

Usage: check_layering.py <layers file> <source root>
Prints every refusal as "file:line: reason" and exits 1 when any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TORCH_INCLUDE = re.compile(r'^\s*#\s*include\s+<(torch|ATen|c10|caffe2)/')
CURL_INCLUDE = re.compile(r'^\s*#\s*include\s+<curl/')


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


CATALOGUE = os.path.join("src", "nodes", "catalogue.cpp")
CATALOGUE_ENTRY = re.compile(r'^\s*\{"([a-z0-9_.]+)",\s*\d+')
# Libraries that declare node types and give them their roles.
DECLARING = {"nodes", "plugin_host"}
# Files that name built-in types for a reason of their own.
NAMING_ALLOWED = {
    # The tool route's URL names its operation by the node type it runs, and
    # the fixed graphs behind the tools are built of named built-in types.
    "src/server/tool_graphs.cpp",
    # The node report's fixed no-network graph is built of a named built-in
    # type, as data.
    "src/qualification/node_report.cpp",
}
# Subfolders of a library above the rest of it: inside the library, only the
# files named here include their headers.
ABOVE_THE_REST = {
    "server/routes": {"src/server/application_factory.hpp", "src/server/application_factory.cpp"},
}
LITERAL = r'"((?:[^"\\\n]|\\.)*)"'
# Names start only where a word starts and never give characters back: a
# match inside a longer name, or one cut short, could not be followed by what
# the patterns ask next anyway, and trying them made the check quadratic.
NAME = r'(?<!\w)([A-Za-z_]\w*+)\s*(?:\(\s*\))?'
# A name, a call without arguments, and members of either (`a->b.c()`).
OPERAND = r'((?:[A-Za-z_]\w*(?:\s*\(\s*\))?\s*(?:\.|->)\s*)*[A-Za-z_]\w*)'
COMPARED = [
    re.compile(NAME + r'\s*[!=]=\s*' + LITERAL),
    re.compile(LITERAL + r'\s*[!=]=\s*' + OPERAND),
]
AFFIXED = [
    re.compile(NAME + r'\s*\.\s*(?:ends_with|starts_with)\s*\(\s*' + LITERAL),
    re.compile(r'\b(?:ends_with|starts_with)\s*\(\s*' + NAME + r'\s*,\s*' + LITERAL),
]
LOOKED_UP = re.compile(r'(?<!\w)(\w*registry\w*)\s*(?:\.|->)\s*(?:find|get|contains)\s*\(\s*' + LITERAL)
# A declaration `NAME = {...}`, `NAME{...}` or `NAME = "..."`.
DECLARED = re.compile(r'(?<!\w)([A-Za-z_]\w*+)\s*(?:=\s*)?(\{[^{};]*\}|"[^"\n]*")', re.S)


class MemberReaders:
    """Finds functions taking a JSON value and a key whose body looks the key
    up in the value with `.find(` itself, wherever in the body (nested blocks
    included). Answers like a compiled pattern's `finditer`: one match per
    function, starting at its parameter list."""

    SIGNATURE = re.compile(
        r"\(\s*const\s+(?:core::|nlohmann::)?(?:Json|ordered_json)\s*&\s*(\w+)\s*,\s*"
        r"(?:std::string_view|const\s+char\s*\*|const\s+std::string\s*&)\s*(\w+)[^()]*\)\s*"
        r"(?:const\s*)?(?:noexcept\s*)?\{")
    # Quoted text, blanked before braces are counted.
    QUOTED = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'')

    def finditer(self, code):
        unquoted = self.QUOTED.sub(lambda m: " " * len(m.group(0)), code)
        for match in self.SIGNATURE.finditer(unquoted):
            body = code[match.end():self._body_end(unquoted, match.end())]
            found = re.search(r"\b" + match.group(1) + r"\s*\.\s*find\s*\(\s*(?:std::string\s*\(\s*)?"
                              + match.group(2) + r"\b", body)
            if found:
                yield match

    @staticmethod
    def _body_end(code, start):
        """The offset of the brace closing the block opened just before `start`
        (the text's end when it never closes)."""
        depth = 1
        for brace in re.finditer(r"[{}]", code[start:]):
            depth += 1 if brace.group(0) == "{" else -1
            if depth == 0:
                return start + brace.start()
        return len(code)


# (what, pattern over code without comments, home folder under src/)
IDIOMS = [
    ("O_NONBLOCK", re.compile(r"\bO_NONBLOCK\b"), "core/",
     "opens an outside file itself; use core::open_outside_file"),
    ("st_ino", re.compile(r"\bst_ino\b"), "core/", "tells file versions apart itself; use core::FileVersion"),
    ("is_redirect", re.compile(r"\bis_redirect\s*\(|==\s*30[1278]\b[^;\n]*\|\|[^;\n]*==\s*30[1278]\b"), "net/",
     "follows redirects itself; use net's HttpClient::download or is_redirect_status"),
    ("tolower", re.compile(r"\bstd::to(?:lower|upper)\s*\(|(?<![\w:])::to(?:lower|upper)\s*\("), "core/",
     "changes case through the process locale; use core::ascii_lower / ascii_upper or to_lower"),
    ("member reader", MemberReaders(), "core/", "reads a JSON member itself; use core's json_members"),
    ("digit check", re.compile(r'find_first_not_of\(\s*"0123456789"\s*\)|\bisdigit\s*\('), "core/",
     "checks digits itself; use core::is_ascii_digits, ascii_digits_value or int_of"),
]
# (what, pattern over code without comments, folders under src/ refusing it)
REFUSED_IDIOMS = [
    ("recursive_mutex", re.compile(r"\brecursive_mutex\b"), ("server/", "workflows/", "packages/", "sources/", "cleanup/"),
     "locks re-entrantly; lock a plain std::mutex and call private unlocked helpers under it"),
    ("constant style", re.compile(r"\b(?:constexpr|constinit|const)\b[^;=(){}\n]*\bk[A-Z]\w*\s*(?:=|\{|\[)"), ("",),
     "names a constant kName; constants are named UPPER_CASE"),
    # (A literal type id is the type-id rule's to report.)
    ("registry lookup", re.compile(r"\b\w*registry\w*(?:\s*\(\s*\))?\s*(?:\.|->)\s*find\s*\((?!\s*\")"), ("server/",),
     "looks a node definition up itself; take the request's AdmittedDefinitions (run_admission's definitions_of)"),
]
# Files whose use of an idiom is of another kind.
IDIOM_ALLOWED = {
    # A listening socket and a child's stdin pipe, made non-blocking; no file.
    ("O_NONBLOCK", "src/server/internal/connection_front.cpp"),
    ("O_NONBLOCK", "src/media/media_process_owner.cpp"),
    # The admission pass: the one place of the service that asks the registry.
    ("registry lookup", "src/server/run_admission.cpp"),
}


def idiom_copies(path, relative):
    """Where the file writes an idiom that lives elsewhere."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        code = code_only(handle.read())
    found = []
    for what, pattern, home, reason in IDIOMS:
        if relative.startswith("src/" + home) or (what, relative) in IDIOM_ALLOWED:
            continue
        lines = sorted({code.count("\n", 0, match.start()) + 1 for match in pattern.finditer(code)})
        found.extend(f"{relative}:{line}: {reason}" for line in lines)
    for what, pattern, folders, reason in REFUSED_IDIOMS:
        if not any(relative.startswith("src/" + folder) for folder in folders) or (what, relative) in IDIOM_ALLOWED:
            continue
        lines = sorted({code.count("\n", 0, match.start()) + 1 for match in pattern.finditer(code)})
        found.extend(f"{relative}:{line}: {reason}" for line in lines)
    return found


def built_in_type_ids(root):
    path = os.path.join(root, CATALOGUE)
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as handle:
        return {m.group(1) for line in handle if (m := CATALOGUE_ENTRY.match(line))}


# A string or character literal (ending at the line's end if unterminated),
# a line comment, or a block comment (to the end of the text if unterminated).
_LEXEME = re.compile(r'"(?:[^"\\\n]|\\[\s\S])*"?|\'(?:[^\'\\\n]|\\[\s\S])*\'?|//[^\n]*|/\*[\s\S]*?(?:\*/|\Z)')


def code_only(text):
    """The text with comments blanked out (strings and line numbers kept)."""
    def blank(match):
        lexeme = match.group(0)
        if lexeme[0] in "\"'":
            return lexeme
        return re.sub(r"[^\n]", " ", lexeme)
    return _LEXEME.sub(blank, text)


def type_id_comparisons(path, relative, ids):
    """Where the file tells node types apart by their ids."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        code = code_only(handle.read())

    def type_id_literal(literal):
        return literal in ids or literal.startswith("plugin.")

    def names_type(name):
        return "type" in name.lower()

    def plainly_type_id(name):
        return name.endswith("type_id") or name == "node_type"

    found = []

    def refuse(offset, literal, what):
        line = code.count("\n", 0, offset) + 1
        found.append(f"{relative}:{line}: {what} a node type id (\"{literal}\"); ask a role of its definition")

    for pattern, name_group, literal_group in ((COMPARED[0], 1, 2), (COMPARED[1], 2, 1)):
        for match in pattern.finditer(code):
            name, literal = re.findall(r"[A-Za-z_]\w*", match.group(name_group))[-1], match.group(literal_group)
            if plainly_type_id(name) or (names_type(name) and type_id_literal(literal)):
                refuse(match.start(), literal, "compares")
    for pattern in AFFIXED:
        for match in pattern.finditer(code):
            if names_type(match.group(1)):
                refuse(match.start(), match.group(2), "matches part of")
    for match in LOOKED_UP.finditer(code):
        if type_id_literal(match.group(2)):
            refuse(match.start(), match.group(2), "looks up")
    for match in DECLARED.finditer(code):
        if not names_type(match.group(1)):
            continue
        listed = [m.group(1) for m in re.finditer(LITERAL, match.group(2)) if type_id_literal(m.group(1))]
        if listed:
            refuse(match.start(), listed[0], "lists")
    return found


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
                if TORCH_INCLUDE.match(line) and relative.startswith("src" + os.sep):
                    inside = relative.endswith(".cpp") or os.sep + "internal" + os.sep in relative
                    if owner != "models" or not inside:
                        problems.append(f"{relative}:{number}: libtorch headers stay in models/ .cpp files")
                    continue
                if CURL_INCLUDE.match(line) and relative.startswith("src" + os.sep):
                    if owner != "net":
                        problems.append(f"{relative}:{number}: libcurl headers stay in net/")
                    continue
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
                above = next((sub for sub in ABOVE_THE_REST if target.startswith(sub + "/")), None)
                if above is not None and owner == folder:
                    posix = relative.replace(os.sep, "/")
                    if (posix.startswith("src/") and not posix.startswith("src/" + above + "/")
                            and posix not in ABOVE_THE_REST[above]):
                        problems.append(f"{where}: \"{target}\" sits above the rest of {folder}; "
                                        f"only {', '.join(sorted(ABOVE_THE_REST[above]))} include it")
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
            # A benchmark named after its library ("models_depth_bench.cpp")
            # measures that library's components alone, as its tests do.
            name = os.path.basename(path)
            owner = next((lib for lib in libraries if folder == "bench" and name.startswith(lib + "_")), None)
            judge(path, owner, set(), True)
    # A named library that none of the sources include is an arrow that is
    # not there: it would let a later include climb without anyone seeing it.
    for lib in sorted(libraries):
        for dep in direct.get(lib, []):
            if dep != "core" and dep not in included[lib]:
                problems.append(f"src/{lib}: names {dep} but includes none of it")
    ids = built_in_type_ids(root)
    for lib in sorted(libraries):
        if lib in DECLARING or "graph" not in closure[lib]:
            continue
        for path in source_files(root, os.path.join("src", lib)):
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if relative not in NAMING_ALLOWED:
                problems.extend(type_id_comparisons(path, relative, ids))
    for lib in sorted(libraries):
        for path in source_files(root, os.path.join("src", lib)):
            problems.extend(idiom_copies(path, os.path.relpath(path, root).replace(os.sep, "/")))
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
        print(f"layering: {len(problems)} refusal(s)")
        return 1
    print("layering: every include goes to a library its folder may use; no type id is compared above graph;"
          " every idiom with a home is written only there")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
