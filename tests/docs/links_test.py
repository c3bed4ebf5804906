#!/usr/bin/env python3
"""Every relative link of the README and of docs/*.md reaches a file of the tree, and
every #anchor a heading of that file.

  links_test.py SOURCE-ROOT

Links inside fenced code blocks are not links; links with a scheme (https:, mailto:)
are not checked. Anchors are the headings as Markdown renderers make them: lower case,
punctuation dropped, blanks as hyphens.
"""
import glob
import os
import re
import sys

FENCE = re.compile(r"```.*?```", re.S)
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.*)$", re.M)


def anchor(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        return {anchor(h) for h in HEADING.findall(FENCE.sub("", f.read()))}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    files = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    checked = broken = 0
    for doc in files:
        with open(doc, encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            checked += 1
            path, _, name = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            shown = os.path.relpath(doc, root)
            if not os.path.exists(where):
                print(f"{shown}: {target}: no such file")
                broken += 1
            elif name and (not where.endswith(".md") or name not in anchors(where)):
                print(f"{shown}: {target}: no such heading")
                broken += 1
    print(f"{checked} links in {len(files)} documents, {broken} of them broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
