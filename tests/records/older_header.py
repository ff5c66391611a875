#!/usr/bin/env python3
"""Writes the public header as an older release had it: the last field of each record that grows
taken away (and from the options' initialiser), so that a caller compiled against it stands for a
program built before that field was added.

    older_header.py IN OUT RECORD...
"""
import re
import sys


def main():
    src, dst, records = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = open(src).read()
    for name in records:
        pattern = re.compile(r"(typedef struct %s \{)(.*?)(\n\} %s;)" % (name, name), re.S)
        m = pattern.search(text)
        if not m:
            sys.exit("older_header.py: no record %s" % name)
        body = m.group(2)
        # The members without their comments; the last declaration goes.
        code = re.sub(r"/\*.*?\*/", lambda c: re.sub(r"[^\n]", " ", c.group(0)), body, flags=re.S)
        ends = [i for i, c in enumerate(code) if c == ";"]
        if len(ends) < 2:
            sys.exit("older_header.py: %s has too few fields" % name)
        cut = body[: ends[-2] + 1] + "\n"
        text = text[: m.start(2)] + cut + text[m.end(2):]
    # The initialiser lists every field of the options: one value fewer.
    init = re.compile(r"(#define TOVUPF_APPLY_OPTIONS_INIT \{[^}]*?), [^,}]+\}")
    text, n = init.subn(r"\1}", text)
    if "TOVUPFApplyOptions" in records and n != 1:
        sys.exit("older_header.py: TOVUPF_APPLY_OPTIONS_INIT not found")
    open(dst, "w").write(text)


if __name__ == "__main__":
    main()
