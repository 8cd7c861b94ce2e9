#!/usr/bin/env python3
"""Checks a built extension DLL's export and import tables, as objdump -p
prints them: exactly the three entry points by name, and imports from
KERNEL32, the C runtime (mingw links msvcrt) and Windows Sockets 1.1 only.

    check_pe.py OBJDUMP DLL
    check_pe.py --self-test
"""
import re
import subprocess
import sys

EXPECTED_EXPORTS = {"GetExtensionVersion", "HttpExtensionProc", "TerminateExtension"}
# Names compared without letter case, as the loader does.
REQUIRED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "wsock32.dll"}


def parse(text):
    """Returns (exported names, imported DLL names) from objdump -p output."""
    exports = []
    in_names = False
    for line in text.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            match = re.match(r"\s+\[\s*\d+\]\s+(\S+)\s*$", line)
            if match:
                exports.append(match.group(1))
                continue
            in_names = False
    imports = re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", text, re.MULTILINE)
    return exports, imports


def problems(text):
    exports, imports = parse(text)
    found = []
    if sorted(exports) != sorted(EXPECTED_EXPORTS):
        found.append("exports %s, expected exactly %s" % (sorted(exports), sorted(EXPECTED_EXPORTS)))
    lowered = {name.lower() for name in imports}
    unexpected = sorted(name for name in imports if name.lower() not in REQUIRED_IMPORTS)
    if unexpected:
        found.append("imports from %s, allowed only %s" % (unexpected, sorted(REQUIRED_IMPORTS)))
    missing = sorted(REQUIRED_IMPORTS - lowered)
    if missing:
        found.append("no imports from %s" % missing)
    return found, exports, imports


def self_test():
    good_exports = "\n".join(["[Ordinal/Name Pointer] Table",
                              "\t[   0] GetExtensionVersion",
                              "\t[   1] HttpExtensionProc",
                              "\t[   2] TerminateExtension", ""])
    good_imports = "\tDLL Name: KERNEL32.dll\n\tDLL Name: msvcrt.dll\n\tDLL Name: WSOCK32.dll\n"
    cases = [
        ("clean", good_exports + good_imports, True),
        ("unwinder leaks out", good_exports.replace("\t[   2]", "\t[   3] _Unwind_Resume\n\t[   2]")
         + good_imports, False),
        ("one entry missing", good_exports.replace("\t[   2] TerminateExtension\n", "") + good_imports,
         False),
        ("C++ runtime not static", good_exports + good_imports + "\tDLL Name: libstdc++-6.dll\n",
         False),
        ("Winsock 2 instead of 1.1", good_exports + good_imports.replace("WSOCK32", "WS2_32"), False),
        ("universal C runtime", good_exports + good_imports.replace(
            "msvcrt.dll", "api-ms-win-crt-runtime-l1-1-0.dll"), False),
        ("no export table", good_imports, False),
    ]
    failed = 0
    for name, text, should_pass in cases:
        passed = not problems(text)[0]
        if passed != should_pass:
            print("check_pe self-test: case '%s' %s" % (name, "failed" if should_pass else "passed"))
            failed += 1
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    objdump, dll = sys.argv[1:]
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    found, exports, imports = problems(text)
    for problem in found:
        print("FAIL %s: %s" % (dll, problem))
    if found:
        return 1
    print("ok %s: exports %s; imports %s" % (dll, ", ".join(exports), ", ".join(imports)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
