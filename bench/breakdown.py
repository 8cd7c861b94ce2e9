#!/usr/bin/env python3
"""Where isapi-host's CPU goes, from `perf script` output of a recording with
call graphs (perf record --call-graph dwarf). Each sample is put in one row by
the first frame of our own code on its stack (the relay module or the host),
read from the leaf up. Each row is of one of two kinds: the relay's way of
doing its I/O (one-byte line reads, 1 KiB body blocks, a log file opened per
entry, a new back-end connection per request), which the module keeps by
design, or overhead of our own code in the host and the relay. Prints a
Markdown table; with --requests N also the microseconds per request.

    perf script -i perf.data | bench/breakdown.py [--requests N] [--hz F]
"""
import argparse
import collections
import re
import sys

RELAY_IO, OVERHEAD, NEITHER = "relay's I/O pattern", "our overhead", "—"

# (row, kind, frame name patterns), first match wins per frame.
ROWS = [
    ("reading the response's lines one byte per `recv`", RELAY_IO,
     [r"^CRelayConnection::ReceiveLine"]),
    ("reading the body in blocks of 1 KiB", RELAY_IO,
     [r"^CResponseBodyRelay::Relay(Counted|Chunked|UntilClose)"]),
    ("log entries, each opening, appending to and closing its file", RELAY_IO,
     [r"^CLogFile::", r"^WriteEntryLog"]),
    ("new back-end connection: resolve, socket, options, connect, close", RELAY_IO,
     [r"^CBackendConnector::", r"^CBackendSocket::", r"^CSocketPlatform::(ResolveHost|OpenStream|SetTimeout|SetKeepAlive|"
      r"DeferPortChoice|Close|Shutdown)", r"^CRelayConnection::Close"]),
    ("sending the request to the back end", RELAY_IO, [r"^CSocketPlatform::Send"]),
    ("client writes (gathered sends, pushes)", OVERHEAD,
     [r"^host::CClientChannel::", r"^host::CControlBlock::(Write|WriteClient)",
      r"^host::CPushTimer::"]),
    ("hand-off between I/O threads and workers", OVERHEAD,
     [r"^host::CWorkerPool::", r"^boost::asio::detail::(scheduler|epoll_reactor|"
      r"eventfd|posix_event|conditionally_enabled)", r"^std::_Function_handler"]),
    ("the host's request reading and parsing, sessions, control block", OVERHEAD,
     [r"^host::", r"^boost::"]),
    ("the relay's own code (header lines, masking, byte strings)", OVERHEAD, [r"^C\w+::", r"^\w+$"]),
]
# Frames that only pass a call through; the row is decided by their caller.
PASS_THROUGH = [r"^CSocketPlatform::Receive",
                r"^CRelayConnection::(WriteToClient|WriteLineToClient|RelayLineToClient|"
                r"ReceiveFromBackend)",
                r"^CResponseBodyRelay::(WriteBlock|ReceiveBlock)"]

FRAME = re.compile(r"^\s+[0-9a-f]+ (.*?)(?:\+0x[0-9a-f]+)? \((.*)\)$")


def classify(frames):
    for sym, dso in frames:
        if "libcorvane" not in dso and "isapi-host" not in dso:
            continue
        if any(re.search(p, sym) for p in PASS_THROUGH):
            continue
        for row, _, patterns in ROWS:
            if any(re.search(p, sym) for p in patterns):
                return row
    return "outside our code (kernel and libraries with no frame of ours)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=float, help="requests served while recording")
    parser.add_argument("--hz", type=float, default=999, help="perf's sampling frequency")
    args = parser.parse_args()

    counts = collections.Counter()
    frames = []
    for line in sys.stdin:
        if not line.strip():
            if frames:
                counts[classify(frames)] += 1
            frames = []
            continue
        m = FRAME.match(line)
        if m:
            frames.append((m.group(1), m.group(2)))
    if frames:
        counts[classify(frames)] += 1
    total = sum(counts.values())
    if total == 0:
        sys.exit("breakdown.py: no samples with call graphs on input")

    kind = {row: which for row, which, _ in ROWS}
    per_request = args.requests is not None and args.requests > 0
    print("| share | " + ("µs/req | " if per_request else "") + "what | kind |")
    print("|---:|" + ("---:|" if per_request else "") + "---|---|")
    for row, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        cells = ["%.0f %%" % (100.0 * n / total)]
        if per_request:
            cells.append("%.0f" % (n / args.hz * 1e6 / args.requests))
        cells += [row, kind.get(row, NEITHER)]
        print("| " + " | ".join(cells) + " |")
    overhead = sum(n for row, n in counts.items() if kind.get(row) == OVERHEAD)
    print("\nsamples: %d; our overhead: %.0f %%" % (total, 100.0 * overhead / total))


if __name__ == "__main__":
    main()
