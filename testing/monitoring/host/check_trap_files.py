#!/usr/bin/env python3
"""Independent reader of trap files: checks each against the line format (enterprise, generic
6, specific, then "." oid "|" type "|" value lines with the seven fixed bindings in order, and a
closing ";"), the file name parts and the stamp. Prints "traps ok: N" when all pass."""
import re
import sys

FIXED = [("1.3.6.1.4.1.4417.120.1.1.1", "100"), ("1.3.6.1.4.1.4417.120.1.1.2", "2"),
         ("1.3.6.1.4.1.4417.120.1.1.3", "4"), ("1.3.6.1.4.1.4417.120.1.1.4", "2"),
         ("1.3.6.1.4.1.4417.120.1.1.5", "4"), ("1.3.6.1.4.1.4417.120.1.1.6", "2"),
         ("1.3.6.1.4.1.4417.120.1.1.21", "4")]


def check(path):
    name = path.rsplit("/", 1)[-1]
    m = re.fullmatch(r"(\d{17})_6_(\d*)_4417_([^/]*)_([0-9a-f-]*)\.trp", name)
    if not m:
        return "bad name " + name
    data = open(path, "rb").read().decode("utf-8")
    if not data.endswith("\n"):
        return "no final newline"
    lines = data[:-1].split("\n")
    if len(lines) < 11 or lines[-1] != ";":
        return "bad line count or end"
    if not lines[0].startswith(".") or lines[1] != "6" or lines[2] != m.group(2):
        return "bad header"
    for i, (oid, kind) in enumerate(FIXED):
        parts = lines[3 + i].split("|", 2)
        if len(parts) != 3 or parts[0] != "." + oid or parts[1] != kind:
            return "bad binding %d: %r" % (i, lines[3 + i])
    if not re.fullmatch(r"\d{14}\.\d{3}", lines[3].split("|", 2)[2]):
        return "bad time"
    for line in lines[10:-1]:
        parts = line.split("|", 2)
        if len(parts) != 3 or not parts[0].startswith(".") or parts[1] != "4":
            return "bad context line %r" % line
    return None


def main():
    errors = [(p, check(p)) for p in sys.argv[1:]]
    bad = [(p, e) for p, e in errors if e]
    for p, e in bad:
        print("%s: %s" % (p, e))
    if not bad:
        print("traps ok: %d" % len(errors))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
