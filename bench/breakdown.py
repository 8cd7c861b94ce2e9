#!/usr/bin/env python3
"""Where isapi-host's CPU goes, from `perf script` output of a recording with
call graphs (perf record --call-graph dwarf). Each sample is put in one row by
the first frame of our own code on its stack (the relay module or the host),
read from the leaf up. Each row is of one of two kinds: the relay's way of
doing its I/O (one-byte line reads, 1 KiB body blocks, a log file opened per
entry, a new back-end connection per request), which the module keeps by
design, or overhead of our own code in the host and the relay. Prints a
Markdown table; with --requests N also the microseconds per request.

    perf script -i perf.data | bench/breakdown.py [--host] [--requests N] [--hz F]

--host: the rows of the host alone (the fixed-answer extension): each step of a
request from its read to the next read's set-up, the kernel's part of a step
counted with the step whose code made the system call; allocations (malloc and
free, wherever called) in a row of their own. A second table gives the samples
that fall on, or just behind, a locked instruction of our code or the C
library: the atomics (reference counts, the pool's counters) and locks.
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

FRAME = re.compile(r"^\s+([0-9a-f]+) (.*?)(?:\+(0x[0-9a-f]+))? \((.*)\)$")

# The host alone: a request's steps, by the first frame of ours from the leaf
# up (Asio's code is inlined into isapi-host, so its frames count as ours).
HOST_ROWS = [
    ("TLS: records, encryption, the SSL stream's buffers", [r"^boost::asio::ssl::", r"^SSL_",
                                                            r"^ssl\d?_", r"^tls\d*_", r"^EVP_",
                                                            r"^aes", r"^CRYPTO_", r"^gcm"]),
    ("parsing: the request reader and Beast's parser", [r"^host::CRequestReader::",
                                                       r"^boost::beast::http::", r"^CHttp1::",
                                                       r"^host::SRequest"]),
    ("the control block and the extension", [r"^host::CControlBlock::", r"^HttpExtensionProc",
                                             r"^\(anonymous namespace\)::HostKeepsConnection"]),
    ("the write: the response buffer, its send from the worker, the push timer",
     [r"^host::CClientChannel::", r"^host::CResponseBuffer::", r"^host::CPushTimer::",
      r"^host::CSpillBuffer::"]),
    ("hand-off to a worker: the pool's queue and its wake (Submit)",
     [r"^host::CWorkerPool::(Submit|HandQueuedLocked|Wake)", r"^host::CExtensionCall::Start"]),
    ("the worker between calls: polling for a task, sleeping, woken",
     [r"^host::CWorkerPool::"]),
    ("hand-back to the I/O thread: the post and the reactor's wake",
     [r"^host::CExtensionCall::PostInSlot", r"^host::CExtensionCall::Run",
      r"^boost::asio::detail::(scheduler::post|scheduler::wake|epoll_reactor::interrupt|"
      r"eventfd_select_interrupter::interrupt)"]),
    ("the access log and the counters", [r"^host::CAccessLog::", r"^host::CSession::LogAccess",
                                         r"^host::CHostMetrics::"]),
    ("the call's end and the next read's set-up (session, reader, idle list, deadline)",
     [r"^host::CExtensionCall::", r"^host::CSession::(EndCall|OnCallDone|BeginRequest|"
      r"ArmTimer|ArmDeadline|StartTimer)", r"^host::CIdleList::", r"^host::CSessionDeadline::",
      r"^host::CSessionCallEnd::(Prepare|Started|EndOnWorker|ClaimCallEnd|EvictAfterCall|"
      r"EndedOnWorker)"]),
    ("reading the request: the read, the reactor, the session's handler",
     [r"^host::CSession::", r"^host::CSessionCallEnd::", r"^host::CClientConnection::",
      r"^host::CClientStream::", r"^boost::asio::detail::"
      r"(reactive_socket|descriptor_read|socket_ops::|epoll_reactor::descriptor_state)"]),
    ("the I/O thread's wait for events (epoll) and its scheduler",
     [r"^boost::asio::detail::(scheduler|epoll_reactor|conditionally_enabled|posix_event)",
      r"^boost::asio::", r"^host::RunContext", r"^host::"]),
]
# Frames of the allocator: a sample under one of them, before any frame of
# ours, is an allocation's cost whoever asked for it.
ALLOCATOR = re.compile(r"^(malloc|free|cfree|calloc|realloc|_int_malloc|_int_free|"
                       r"malloc_consolidate|tcache_|__libc_malloc|__libc_free|__libc_calloc|"
                       r"operator new|operator delete|_int_realloc|unlink_chunk|"
                       r"__GI___libc_(malloc|free)|sysmalloc|systrim|arena_get)")
LIBS_OF_OURS = ("isapi-host", "libcorvane")


def ours(dso):
    return any(name in dso for name in LIBS_OF_OURS)


def classify_host(frames):
    """The row of a sample, and whether it fell in the kernel."""
    kernel = bool(frames) and "kernel" in frames[0][1]
    for sym, dso in frames:
        if ours(dso):
            break
        if ALLOCATOR.search(sym):
            return "allocations: malloc and free, wherever called", kernel
    for sym, dso in frames:
        if "libssl" in dso or "libcrypto" in dso:
            return HOST_ROWS[0][0], kernel
        if not ours(dso):
            continue
        for row, patterns in HOST_ROWS:
            if any(re.search(p, sym) for p in patterns):
                return row, kernel
    return "outside our code (kernel and libraries with no frame of ours)", kernel


def locked_instructions(dsos):
    """The addresses of locked instructions, and of the instruction after
    each (where a sample lands that waited on one), per file: {dso: set}.
    perf script gives a user-space sample's address as the file's own."""
    import subprocess
    result = {}
    for dso in dsos:
        try:
            text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", dso],
                                  capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            continue
        addresses, after_lock = set(), False
        for line in text.splitlines():
            m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
            if not m:
                after_lock = False
                continue
            locked = bool(re.match(r"(lock\b|xchg\s.*\()", m.group(2).strip()))
            if locked or after_lock:
                addresses.add(int(m.group(1), 16))
            after_lock = locked
        result[dso] = addresses
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=float, help="requests served while recording")
    parser.add_argument("--hz", type=float, default=999, help="perf's sampling frequency")
    parser.add_argument("--host", action="store_true", help="the host alone's rows")
    args = parser.parse_args()

    sort = classify_host if args.host else classify
    counts = collections.Counter()
    frames = []
    leaves = []  # the sample's own frame: symbol, address, file
    for line in sys.stdin:
        if not line.strip():
            if frames:
                counts[sort(frames)] += 1
            frames = []
            continue
        m = FRAME.match(line)
        if m:
            frames.append((m.group(2), m.group(4)))
            if len(frames) == 1:
                leaves.append((m.group(2), int(m.group(1), 16), m.group(4)))
    if frames:
        counts[sort(frames)] += 1
    if args.host:
        # Rows of (step, in the kernel): the step's total, and its kernel part.
        kernel = collections.Counter()
        for (row, in_kernel), n in list(counts.items()):
            if in_kernel:
                kernel[row] += n
        merged = collections.Counter()
        for (row, _), n in counts.items():
            merged[row] += n
        counts = merged
    total = sum(counts.values())
    if total == 0:
        sys.exit("breakdown.py: no samples with call graphs on input")

    if args.host:
        print_host(counts, kernel, total, leaves, args)
        return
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


def print_host(counts, kernel, total, leaves, args):
    per_request = args.requests is not None and args.requests > 0
    us = lambda n: "%.1f" % (n / args.hz * 1e6 / args.requests)
    print("| share | " + ("µs/req | of which kernel | " if per_request else "of which kernel | ") +
          "step |")
    print("|---:|" + ("---:|---:|" if per_request else "---:|") + "---|")
    for row, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        cells = ["%.0f %%" % (100.0 * n / total)]
        cells.append(us(n) if per_request else "")
        cells.append(us(kernel[row]) if per_request else "%.0f %%" % (100.0 * kernel[row] / n))
        print("| " + " | ".join([c for c in cells if c] + [row]) + " |")
    print("\nsamples: %d" % total)
    # Atomics and locks: the sample's own instruction is locked, or follows one.
    dsos = {dso for _, _, dso in leaves if ours(dso) or "libc.so" in dso or "libc-" in dso}
    locked = locked_instructions(dsos)
    where = collections.Counter()
    for sym, address, dso in leaves:
        if address in locked.get(dso, ()):
            where[sym] += 1
    n = sum(where.values())
    if not locked or n == 0:
        return
    print("\nAt or just behind a locked instruction (atomics, locks): %d samples, %.1f %%%s" %
          (n, 100.0 * n / total,
           ", %.1f µs/req" % (n / args.hz * 1e6 / args.requests) if per_request else ""))
    print("\n| samples | function |\n|---:|---|")
    for sym, count in where.most_common(12):
        print("| %d | `%s` |" % (count, sym.replace("|", "\\|")))


if __name__ == "__main__":
    main()
