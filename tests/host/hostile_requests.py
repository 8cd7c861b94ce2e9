#!/usr/bin/env python3
"""The hostile requests of tests/data/hostile-requests.txt, for the end-to-end
tests and the fuzz corpus; its head says how a row is written.

  hostile_requests.py --write DIR   writes each row as a fuzz input hostile-* into DIR
  hostile_requests.py --check DIR   fails unless DIR's hostile-* inputs are the rows as written
"""
import argparse
import os
import re
import sys
from typing import NamedTuple

PATH = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                                    "hostile-requests.txt"))
CORPUS_PREFIX = "hostile-"
# The host request fuzz target's input: an option byte (bit 0: its small
# limits, the nearest to the file's), a byte saying how many read sizes end
# the input, the request, then the sizes: reads of 7 and 13 bytes.
READ_SIZES = bytes([7, 13])


class Row(NamedTuple):
    name: str
    request: bytes
    status: int
    at_limits: bool  # refused only at the file's limits


ESCAPES = {"r": 13, "n": 10, "t": 9, "0": 0, "\\": 92, "{": 123, "}": 125}


def _byte(text, i, lineno):
    """The byte at text[i], an escape or one character; and where it ends."""
    if text[i] != "\\":
        return ord(text[i]), i + 1
    if text[i + 1:i + 2] == "x":
        return int(text[i + 2:i + 4], 16), i + 4
    if text[i + 1:i + 2] in ESCAPES:
        return ESCAPES[text[i + 1]], i + 2
    raise ValueError("line %d: unknown escape %r" % (lineno, text[i:i + 2]))


def decode(text, lineno=0):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != "{":
            b, i = _byte(text, i, lineno)
            out.append(b)
            continue
        first, i = _byte(text, i + 1, lineno)
        m = re.match(r"\*(\d+)\}", text[i:])
        if m:
            out += bytes([first]) * int(m.group(1))
            i += m.end()
            continue
        if text[i] != "-":
            raise ValueError("line %d: bad repeat at %r" % (lineno, text[i:]))
        last, i = _byte(text, i + 1, lineno)
        if text[i:i + 1] != "}":
            raise ValueError("line %d: bad range" % lineno)
        out += bytes(range(first, last + 1))
        i += 1
    return bytes(out)


def read(path=PATH):
    """(limits, rows): the limits as {"max-body": 1000, ...} and every row."""
    limits = {}
    rows = []
    with open(path, encoding="latin-1") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if fields[0] == "limits":
                limits = {k: int(v) for k, v in (field.split("=") for field in fields[1:])}
                continue
            if len(fields) != 3:
                raise ValueError("line %d: not status, name and request" % lineno)
            rows.append(Row(fields[1], decode(fields[2], lineno), int(fields[0]), bool(limits)))
    names = [r.name for r in rows]
    if len(set(names)) != len(names):
        raise ValueError("%s: a name stands twice" % path)
    return limits, rows


def host_flags(limits):
    """isapi-host's flags for the file's limits."""
    flags = []
    for name, value in limits.items():
        flags += ["--" + name, str(value)]
    return flags


def corpus_inputs(rows):
    """{file name: fuzz input} for every row."""
    inputs = {}
    for r in rows:
        name = CORPUS_PREFIX + re.sub(r"[^a-z0-9]+", "_", r.name.lower()).strip("_")
        if name in inputs:
            raise ValueError("two rows make the fuzz input " + name)
        option = b"\x01" if r.at_limits else b"\x00"
        inputs[name] = option + bytes([len(READ_SIZES)]) + r.request + READ_SIZES
    return inputs


def main():
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write", metavar="DIR")
    group.add_argument("--check", metavar="DIR")
    a = parser.parse_args()
    inputs = corpus_inputs(read()[1])
    folder = a.write or a.check
    present = {n for n in os.listdir(folder) if n.startswith(CORPUS_PREFIX)}
    if a.write:
        for name in present - set(inputs):
            os.remove(os.path.join(folder, name))
        for name, data in inputs.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%d hostile requests written to %s" % (len(inputs), folder))
        return 0
    wrong = sorted(present - set(inputs))
    for name, data in inputs.items():
        path = os.path.join(folder, name)
        if not os.path.exists(path) or open(path, "rb").read() != data:
            wrong.append(name)
    if wrong:
        print("fuzz inputs that differ from %s (run %s --write %s): %s"
              % (PATH, sys.argv[0], folder, ", ".join(sorted(wrong))), file=sys.stderr)
        return 1
    print("%d hostile requests, each a fuzz input in %s" % (len(inputs), folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
