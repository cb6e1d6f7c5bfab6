#!/usr/bin/env python3
"""Checks the links of the project's Markdown files: every relative link names a file or folder
that exists, and every #anchor (in the same file or another Markdown file) names one of its
headings, as the usual renderers make anchors of them. deploy/env.example must name every
setting of the settings table in docs/OPERATING.md. Prints each fault and exits 1 when any.

Usage: scripts/check_links.py [ROOT]   (the checkout's root by default)
"""

import functools
import os
import re
import sys

SKIP_DIRS = {".git", "node_modules", "results"}
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`[^`]*`")


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(path):
    """The lines outside fenced code blocks."""
    fenced = False
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if fenced:
                continue
            yield number, line


def slug(heading):
    text = CODE_SPAN.sub(lambda m: m.group(0)[1:-1], heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


@functools.cache
def anchors(path):
    found, counts = set(), {}
    for _, line in prose_lines(path):
        heading = re.match(r"#{1,6} (.*)", line)
        if not heading:
            continue
        base = slug(heading.group(1))
        n = counts.get(base, 0)
        counts[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def check_links(root):
    faults = []
    for path in sorted(markdown_files(root)):
        shown = os.path.relpath(path, root)
        for number, line in prose_lines(path):
            for target in LINK.findall(CODE_SPAN.sub("", line)):
                if re.match(r"[a-z]+:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part or
                                                         os.path.basename(path)))
                if file_part and not os.path.exists(resolved):
                    faults.append(f"{shown}:{number}: {target}: no such file")
                elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                    faults.append(f"{shown}:{number}: {target}: no such heading")
    return faults


def check_env_example(root):
    table, env = set(), set()
    section = False
    with open(os.path.join(root, "docs/OPERATING.md"), encoding="utf-8") as text:
        for line in text:
            if line.startswith("## "):
                section = line.strip() == "## Configuration"
            elif section and line.startswith("| `"):
                table.update(re.findall(r"`([A-Z_]+)`", line.split("|")[1]))
    with open(os.path.join(root, "deploy/env.example"), encoding="utf-8") as text:
        for line in text:
            env.update(re.findall(r"^#?\s*([A-Z][A-Z_]+)[= ]", line))
    return [f"deploy/env.example: {name} is missing (docs/OPERATING.md lists it)"
            for name in sorted(table - env)]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    faults = check_links(root) + check_env_example(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} broken link(s) or missing setting(s) above.")
        return 1
    print("Markdown links and env.example: all resolve.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
