#!/usr/bin/env python3
"""Check that the code keeps to its layers.

The gateway's libraries are stacked: each folder of src/ may use only itself and the
folders of lower rank; folders of the same rank stay independent of each other. The
programs in tools/ stand beside the gateway and may use only the few base libraries
listed for them. Keeping this true by hand is easy to get wrong (one convenient include
or one back-link in a CMakeLists and two libraries can no longer be built, tested or
replaced apart), so this script checks it:

  1. every quoted project #include in the .h/.cc files of src/ and tools/;
  2. the DEPS of veld_add_library() and every target_link_libraries() in the
     CMakeLists of src/ and tools/ (the linking target's folder is taken from its
     name, wherever the line is written);
  3. cycles in the folder graph built from both;
  4. that every folder directly under src/ (and tools/) has a place in the tables of
     this script, so a new folder is placed on purpose.

Nothing in src/ or tools/ may use tests/ or bench/. Exit status 0 when clean, 1 with
one line per fault otherwise.
"""
import argparse
import os
import re
import sys
from collections import defaultdict, deque
from pathlib import Path

# Folder of src/ -> rank. Lower ranks may be used by higher ones, never the other way.
RANKS = {
    "platform": 0, "qelt": 0,
    "base": 1,
    "wire": 2,
    "config": 3,
    "link": 4, "audit": 4,
    "services": 5,
    "session": 6,
    "hall": 7, "fastftp": 7,
    "service": 8,
}
# Programs of tools/ -> the src folders they may use (besides their own folder).
TOOLS = {
    "tools/kestra-sim": {"platform", "qelt", "base", "wire"},
    "tools/veldclient": {"platform", "qelt", "base", "wire"},
    "tools/veldgate-setup": {"platform", "qelt", "base", "wire", "config"},
    "tools/veldgate-start": {"platform", "qelt", "base"},
    "tools/sample-device": set(),
}
# Single headers a program may include from a folder it may not otherwise use: the
# sample device is built against the device library ABI and nothing else.
ALLOWED_HEADERS = {"tools/sample-device": {"link/tolm_device.h"}}
# CMake target -> folder. Targets not listed here take the folder that defines them.
TARGETS = {f"veld_{name}": name for name in RANKS}
TARGETS.update({
    "veld_kestrasim": "tools/kestra-sim", "kestra-sim": "tools/kestra-sim",
    "veldclient": "tools/veldclient", "veld": "tools/veldclient",
    "veld_setup": "tools/veldgate-setup", "veldgate-setup": "tools/veldgate-setup",
    "veldgate-start": "tools/veldgate-start",
    "veld_sample_device": "tools/sample-device",
})
OUTSIDE = ("tests", "bench")  # on top of everything; checked only as targets of use

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
COMMAND_RE = re.compile(r"\b(veld_add_library|target_link_libraries|add_library|add_executable)\s*\(")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE",
                 "LINK_INTERFACE_LIBRARIES", "debug", "optimized", "general"}


def folder_of(rel):
    """The layer or program a path under the root belongs to, or None."""
    parts = Path(rel).parts
    if len(parts) >= 3 and parts[0] == "src":
        return parts[1]
    if len(parts) >= 3 and parts[0] == "tools":
        return "tools/" + parts[1]
    if parts and parts[0] in OUTSIDE:
        return parts[0]
    return None


def reason(user, used):
    """Why `user` may not use `used`, or None when it may (or cannot be judged)."""
    if user == used or user is None or used is None:
        return None
    if used in OUTSIDE:
        return f"{used} is above everything in src/ and tools/"
    if user in TOOLS:
        if used in TOOLS[user]:
            return None
        allowed = sorted(TOOLS[user], key=lambda f: (RANKS[f], f))
        allowed = ", ".join(allowed) or "no project library"
        return f"{user} may use only {allowed}"
    if user in RANKS:
        if used.startswith("tools/"):
            return f"{used} is a program beside the gateway"
        if used not in RANKS:
            return None  # an unknown folder, reported once on its own
        if RANKS[used] > RANKS[user]:
            return f"{used} is above {user}"
        if RANKS[used] == RANKS[user]:
            return f"{used} is beside {user}"
    return None


class Checker:
    def __init__(self, root):
        self.root = root
        self.faults = []  # (order, text): unknown folders, then uses, then cycles
        self.edges = defaultdict(dict)  # user -> used -> first "path:line" seen
        self.files = self.includes = self.links = 0

    def fault(self, order, text):
        self.faults.append((order, text))

    def use(self, user, used, where, text):
        if user and used and user != used:
            self.edges[user].setdefault(used, where)
        why = reason(user, used)
        if why:
            self.fault(1, f"{where}: {text} ({why})")

    def rel(self, path):
        return path.relative_to(self.root).as_posix()

    # -- folders -----------------------------------------------------------------
    def check_folders(self):
        for top, known, kind in (("src", RANKS, "layer"), ("tools", TOOLS, "program")):
            base = self.root / top
            folders = sorted(p for p in base.iterdir() if p.is_dir()) if base.is_dir() else []
            for d in folders:
                name = d.name if top == "src" else f"tools/{d.name}"
                if name not in known:
                    self.fault(0, f"{top}/{d.name}: unknown {kind} {d.name!r}: give it a "
                                  f"place in the table of scripts/check-layers.py")

    # -- includes ----------------------------------------------------------------
    def resolve(self, path, inc):
        """The folder a quoted include lands in, or None for local and foreign ones."""
        if "/" not in inc or (path.parent / inc).exists():
            return None
        first = inc.split("/", 1)[0]
        if first in RANKS or (self.root / "src" / first).is_dir():
            return first
        if f"tools/{first}" in TOOLS or (self.root / "tools" / first).is_dir():
            return f"tools/{first}"
        if first in OUTSIDE:
            return first
        if (self.root / "tests" / first).is_dir():
            return "tests"
        return None

    def project_includes(self, path):
        text = path.read_text(encoding="utf-8", errors="replace")
        for lineno, line in enumerate(text.splitlines(), 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield lineno, m.group(1)

    def check_includes(self):
        for top in ("src", "tools"):
            for path in sorted((self.root / top).rglob("*")):
                if path.suffix not in (".h", ".cc") or not path.is_file():
                    continue
                self.files += 1
                user = folder_of(self.rel(path))
                for lineno, inc in self.project_includes(path):
                    self.includes += 1
                    used = self.resolve(path, inc)
                    where = f"{self.rel(path)}:{lineno}"
                    if used and user is None:
                        self.fault(1, f"{where}: file outside any layer folder includes {inc}")
                    elif inc in ALLOWED_HEADERS.get(user, ()):
                        self.check_allowed_header(user, inc)
                    elif used:
                        self.use(user, used, where, f"{user} may not include {inc}")

    def check_allowed_header(self, user, inc):
        """A header let through on its own must not bring other project headers along."""
        header = self.root / "src" / inc
        if not header.is_file():
            return
        for lineno, nested in self.project_includes(header):
            if self.resolve(header, nested) or (header.parent / nested).exists():
                self.fault(1, f"{self.rel(header)}:{lineno}: {inc} is all {user} may "
                              f"include, so it may not include {nested}")

    # -- CMake -------------------------------------------------------------------
    def commands(self, path):
        """(command, [(arg, line)]) for the commands of interest in one CMakeLists."""
        text = path.read_text(encoding="utf-8", errors="replace")
        text = re.sub(r'#[^\n"]*', lambda m: " " * len(m.group(0)), text)  # comments
        for m in COMMAND_RE.finditer(text):
            depth, end = 1, m.end()
            while end < len(text) and depth:
                depth += {"(": 1, ")": -1}.get(text[end], 0)
                end += 1
            args = [(a.group(0).strip('"'), text.count("\n", 0, m.end() + a.start()) + 1)
                    for a in re.finditer(r'"[^"]*"|[^\s()]+', text[m.end():end - 1])]
            yield m.group(1), args

    def cmake_files(self, tops):
        for top in tops:
            yield from sorted((self.root / top).rglob("CMakeLists.txt"))

    def collect_targets(self):
        """Target -> folder: the fixed table first, then where each target is defined."""
        self.defined = {}
        for path in self.cmake_files(("src", "tools") + OUTSIDE):
            for cmd, args in self.commands(path):
                if cmd != "target_link_libraries" and args:
                    name, line = args[0]
                    where = folder_of(self.rel(path))
                    self.defined.setdefault(name, where)
                    if name in TARGETS and where and where != TARGETS[name]:
                        self.fault(1, f"{self.rel(path)}:{line}: {name} belongs in "
                                      f"{TARGETS[name]}, not {where}")

    def target_folder(self, name, where):
        if name.startswith("$") or "::" in name or name.startswith("-"):
            return None  # external target, variable or linker flag
        if name in TARGETS:
            return TARGETS[name]
        if name in self.defined:
            return self.defined[name]
        if name.startswith("veld"):
            self.fault(1, f"{where}: unknown library {name}: add it to the table of "
                          f"scripts/check-layers.py")
        return None

    def check_links(self):
        self.collect_targets()
        # tests/ and bench/ are scanned only for back-links into src/ and tools/.
        for path in self.cmake_files(("src", "tools") + OUTSIDE):
            outside = folder_of(self.rel(path)) in OUTSIDE
            for cmd, args in self.commands(path):
                if cmd == "veld_add_library" and not outside:
                    deps, keyword = [], None
                    for arg in args[1:]:
                        if arg[0] in ("SOURCES", "DEPS"):
                            keyword = arg[0]
                        elif keyword == "DEPS":
                            deps.append(arg)
                elif cmd == "target_link_libraries" and args:
                    deps = [d for d in args[1:] if d[0] not in LINK_KEYWORDS]
                else:
                    continue
                target, line = args[0]
                user = self.target_folder(target, f"{self.rel(path)}:{line}")
                if outside and user in OUTSIDE + (None,):
                    continue
                self.links += 1
                for dep, dep_line in deps:
                    where = f"{self.rel(path)}:{dep_line}"
                    used = self.target_folder(dep, where)
                    self.use(user, used, where, f"{target} ({user}) may not link {dep}")

    # -- cycles ------------------------------------------------------------------
    def check_cycles(self):
        seen = set()
        for start in sorted(self.edges):
            path = self.shortest_cycle(start)
            if path and frozenset(path) not in seen:
                seen.add(frozenset(path))
                pairs = zip(path, path[1:] + path[:1])
                steps = [f"{a} -> {b} ({self.edges[a][b]})" for a, b in pairs]
                self.fault(2, f"cycle: {' -> '.join(path + path[:1])}\n    " + "\n    ".join(steps))

    def shortest_cycle(self, start):
        """The shortest path start -> ... -> start, without the closing start, or None."""
        back = {start: None}
        queue = deque([start])
        while queue:
            node = queue.popleft()
            for nxt in sorted(self.edges.get(node, {})):
                if nxt == start:
                    path = [node]
                    while back[path[-1]] is not None:
                        path.append(back[path[-1]])
                    return path[::-1]
                if nxt not in back:
                    back[nxt] = node
                    queue.append(nxt)
        return None

    def run(self):
        self.check_folders()
        self.check_includes()
        self.check_links()
        self.check_cycles()
        return [text for _, text in sorted(self.faults, key=lambda f: f[0])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="tree to check (default: this repository)")
    root = parser.parse_args().root.resolve()
    if not (root / "src").is_dir():
        parser.error(f"{root} has no src/ folder")
    checker = Checker(root)
    faults = checker.run()
    for text in faults:
        print(text)
    if faults:
        print(f"layers: {len(faults)} fault(s) in {checker.files} files, {checker.includes} "
              f"includes, {checker.links} link lines")
        return 1
    print(f"layers: {checker.files} files, {checker.includes} includes, "
          f"{checker.links} link lines checked, no upward dependency")
    return 0


if __name__ == "__main__":
    sys.exit(main())
