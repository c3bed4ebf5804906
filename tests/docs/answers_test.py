#!/usr/bin/env python3
"""Every answer code that the server's source can send is explained in docs/answers.md.

  answers_test.py SOURCE-ROOT

The codes are read from the string literals of the PLIX interpreter and server (a sign
and three digits at the start of a literal: "-706 %03d ...", "+006 "); the document
must name each as `CODE`.
"""
import re
import sys

SOURCES = ("plix/protocol.cpp", "plix/server.cpp")
LITERAL = re.compile(r'"([+-][0-9]{3})[ "]')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    codes = set()
    for path in SOURCES:
        with open(f"{root}/{path}", encoding="utf-8") as f:
            codes |= set(LITERAL.findall(f.read()))
    if len(codes) < 40:
        sys.exit(f"only {len(codes)} codes found in {', '.join(SOURCES)}: has the source moved?")
    with open(f"{root}/docs/answers.md", encoding="utf-8") as f:
        doc = f.read()
    missing = sorted(c for c in codes if f"`{c}`" not in doc)
    for c in missing:
        print(f"docs/answers.md does not explain {c}")
    print(f"{len(codes)} codes in the source, {len(missing)} of them not in docs/answers.md")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
