#!/usr/bin/env python3
"""Turns the markdown man-page sources of docs/man/ into roff (man(7)).

Only the little markdown those pages use is understood:
  % NAME SECTION            the first line: page name and section
  # HEADING                 a section (.SH), upper-cased
  ## HEADING                a subsection (.SS)
  `--opt ARG`               a line of its own followed by lines starting ": " is a
  : text                    definition (.TP): the term and its description
  - item                    a bullet list item
  ``` ... ```               a preformatted block
  `code`, **bold**          bold; *text* italic
Blank lines separate paragraphs. Writes OUT and OUT.gz (gzip without a time stamp, so
the package is the same from one build to the next).

Usage: md2man.py --version X.Y.Z SOURCE.md OUT
"""
import argparse
import gzip
import os
import re
import sys


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # Characters beyond ASCII (the system's own Chinese texts) as groff's Unicode escapes,
    # which every formatter reads whatever the locale and without a preprocessor.
    return "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)


def inline(text):
    """Markdown inline markup to roff font changes, after escaping."""
    out = []
    for i, part in enumerate(re.split(r"(`[^`]*`)", text)):
        if i % 2:
            out.append("\\fB" + escape(part[1:-1]) + "\\fR")
            continue
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\\fI\1\\fR", part)
        out.append(part)
    line = "".join(out)
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def convert(lines, version):
    if not lines or not lines[0].startswith("% "):
        raise ValueError("the first line must be '% NAME SECTION'")
    fields = lines[0][2:].split()
    if len(fields) != 2:
        raise ValueError("the first line must be '% NAME SECTION'")
    name, section = fields
    out = [f'.TH "{name.upper()}" "{section}" "" "VeldGate {version}" "VeldGate"']
    i = 1
    in_para = False
    while i < len(lines):
        line = lines[i].rstrip("\n")
        stripped = line.strip()
        if stripped.startswith("```"):
            out.append(".PP")
            out.append(".nf")
            out.append(".RS 4")
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                text = escape(lines[i].rstrip("\n"))
                out.append("\\&" + text)
                i += 1
            out.append(".RE")
            out.append(".fi")
            in_para = False
        elif not stripped:
            in_para = False
        elif line.startswith("## "):
            out.append(".SS " + escape(line[3:].strip()))
            in_para = False
        elif line.startswith("# "):
            out.append(".SH " + escape(line[2:].strip().upper()))
            in_para = False
        elif i + 1 < len(lines) and lines[i + 1].startswith(": "):
            out.append(".TP")
            out.append(inline(stripped))
            i += 1
            while i < len(lines) and (lines[i].startswith(": ") or lines[i].startswith("  ")):
                text = lines[i][2:].strip()
                if text:
                    out.append(inline(text))
                i += 1
            in_para = False
            continue
        elif line.startswith("- "):
            out.append(".IP \\(bu 2")
            out.append(inline(line[2:].strip()))
            in_para = True
        else:
            if not in_para:
                out.append(".PP")
                in_para = True
            out.append(inline(stripped))
        i += 1
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description="markdown man page to roff")
    parser.add_argument("--version", required=True)
    parser.add_argument("source")
    parser.add_argument("out")
    args = parser.parse_args()
    with open(args.source, encoding="utf-8") as f:
        lines = f.readlines()
    try:
        roff = convert(lines, args.version)
    except ValueError as e:
        sys.exit(f"{args.source}: {e}")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(roff)
    with open(args.out + ".gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
            gz.write(roff.encode("utf-8"))


if __name__ == "__main__":
    main()
