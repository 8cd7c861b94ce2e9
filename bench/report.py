#!/usr/bin/env python3
"""The tables of a bench/run.sh run, from its records (one line of key=value
pairs per load run), and the summary at 64 connections, which it also writes
to the file given with --summary. Every ratio is to nginx in the same cell of
the same run (nginx `return 200` for the host alone), over HTTPS to nginx over
HTTPS.

    bench/report.py RESULTS --summary FILE [--about TEXT] [--idle TEXT] [--pipeline N]
"""
import argparse
import collections

CLIENTS = collections.OrderedDict([
    ("wrk-ka", 'wrk, "Connection: Keep-Alive"'),
    ("wrk-none", "wrk, no Connection header"),
    ("wrk-lower", 'wrk, "Connection: keep-alive"'),
    ("ab-k", "ab -k (HTTP/1.0 keep-alive)"),
    ("ab", "ab (HTTP/1.0, no keep-alive)"),
])
SIZES = {"b120": "120 B", "b16k": "16 KiB", "b1m": "1 MiB", "chunked": "4,000 B chunked",
         "redirect": "302", "up1m": "1 MiB", "up10m": "10 MiB", "fixed": "host alone"}
REFERENCES = ("nginx", "nginx-return200", "nginx-tls", "nginx-return200-tls")
SUMMARY_CONNS = 64


def read(path):
    rows = []
    with open(path) as f:
        for line in f:
            rec = dict(kv.split("=", 1) for kv in line.split())
            for key in ("conns", "requests", "rps", "p50_us", "p99_us", "bytes", "peak_kib",
                        "opened", "closes"):
                rec[key] = int(rec.get(key, 0) or 0)
            rec["cpu_us"] = float(rec.get("cpu_us", 0) or 0)
            rows.append(rec)
    return rows


def key(rec):
    return (rec["section"], rec["cell"], rec["conns"], rec["client"])


def reference(rows):
    """nginx's record of every cell: what the ratios divide by."""
    ref = {}
    for rec in rows:
        if rec["front"] in REFERENCES:
            ref[key(rec)] = rec
    return ref


def ratio(value, base, digits=2):
    return "%.*f" % (digits, value / base) if base else "—"


def per_request(count, rec):
    return "%.2f" % (count / rec["requests"]) if rec["requests"] else "—"


def new_conns(rec):
    """Connections the client opened beyond its first one per connection, per
    request: 0 when the front keeps every connection, 1 when each request
    takes a new one (also the requests cut off at the end then count)."""
    return per_request(max(0, rec["opened"] - rec["conns"]), rec)


def ms(us):
    return "%.2f" % (us / 1000.0)


def mib(kib):
    return "%.1f" % (kib / 1024.0)


def table(header, align, lines):
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    out += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(out)


def get_table(rows, ref):
    lines = []
    for rec in rows:
        if rec["section"] != "get":
            continue
        base = ref.get(key(rec), {}).get("rps", 0)
        lines.append([rec["cell"], rec["conns"], rec["front"], rec["rps"], ms(rec["p50_us"]),
                      ms(rec["p99_us"]), ratio(rec["rps"], base), rec["cpu_us"],
                      mib(rec["peak_kib"]), new_conns(rec), rec["check"]])
    return table(["body", "conns", "front", "req/s", "p50 ms", "p99 ms", "× nginx",
                  "CPU µs/req", "peak RSS MiB", "conns/req", "check"],
                 "lrlrrrrrrrl", lines)


def client_table(rows, ref):
    cells = sorted({(r["cell"], r["conns"]) for r in rows if r["section"] == "client"},
                   key=lambda c: (list(SIZES).index(c[0]), c[1]))
    lines = []
    for cell, conns in cells:
        for client in CLIENTS:
            section = "get" if client == "wrk-ka" else "client"
            for rec in rows:
                if (rec["section"], rec["cell"], rec["conns"], rec["client"]) != \
                        (section, cell, conns, client) or rec["front"] == "direct":
                    continue
                base = ref.get(key(rec), {}).get("rps", 0)
                lines.append([cell, conns, CLIENTS[client], rec["front"], rec["rps"],
                              ratio(rec["rps"], base), new_conns(rec),
                              per_request(rec["closes"], rec), ms(rec["p50_us"]),
                              ms(rec["p99_us"]), rec["cpu_us"], mib(rec["peak_kib"]),
                              rec["check"]])
    return table(["body", "conns", "client", "front", "req/s", "× nginx", "conns/req",
                  "closes/req", "p50 ms", "p99 ms", "CPU µs/req", "peak RSS MiB", "check"],
                 "lrllrrrrrrrrl", lines)


def upload_table(rows, ref):
    lines = []
    for rec in rows:
        if rec["section"] != "upload":
            continue
        size, framing = rec["cell"].split("-")
        base = ref.get(key(rec), {}).get("rps", 0)
        mbps = rec["rps"] * rec["bytes"] / 1e6
        front = rec["front"] + (" ¹" if rec["front"] == "nginx" else "")
        lines.append([SIZES[size], framing, rec["conns"], front, rec["rps"], "%.0f" % mbps,
                      ratio(rec["rps"], base), ms(rec["p50_us"]), ms(rec["p99_us"]),
                      "%.0f" % rec["cpu_us"], mib(rec["peak_kib"]),
                      new_conns(rec), rec["check"]])
    return table(["body", "framing", "conns", "front", "req/s", "MB/s", "× nginx", "p50 ms",
                  "p99 ms", "CPU µs/req", "peak RSS MiB", "conns/req", "check"],
                 "llrlrrrrrrrrl", lines)


def fixed_table(rows, ref, section="fixed"):
    lines = []
    for rec in rows:
        if rec["section"] != section:
            continue
        base = ref.get(key(rec), {})
        # wrk times a pipelined batch, not its requests: no latencies there.
        timed = section != "pipelined"
        lines.append([rec["conns"], rec["front"], rec["rps"],
                      ms(rec["p50_us"]) if timed else "—", ms(rec["p99_us"]) if timed else "—",
                      ratio(rec["rps"], base.get("rps", 0)),
                      ratio(rec["p99_us"], base.get("p99_us", 0), 1) if timed else "—",
                      rec["cpu_us"], mib(rec["peak_kib"]), rec["check"]])
    return table(["conns", "front", "req/s", "p50 ms", "p99 ms", "× nginx", "p99 × nginx",
                  "CPU µs/req", "peak RSS MiB", "check"], "rlrrrrrrrl", lines)


def tls_table(rows, ref):
    lines = []
    for rec in rows:
        if rec["section"] != "tls":
            continue
        base = ref.get(key(rec), {})
        lines.append([SIZES[rec["cell"]], rec["conns"], rec["front"], rec["rps"], ms(rec["p50_us"]),
                      ms(rec["p99_us"]), ratio(rec["rps"], base.get("rps", 0)),
                      ratio(rec["p99_us"], base.get("p99_us", 0), 1), rec["cpu_us"],
                      mib(rec["peak_kib"]), new_conns(rec), rec["check"]])
    return table(["answer", "conns", "front", "req/s", "p50 ms", "p99 ms", "× nginx",
                  "p99 × nginx", "CPU µs/req", "peak RSS MiB", "conns/req", "check"],
                 "lrlrrrrrrrrl", lines)


def host_front(cell):
    """The isapi-host front of a summary cell: with the fixed answer or the
    module, over HTTPS or not."""
    front = "host-fixed" if cell[1] == "fixed" else "isapi-host"
    return front + "-tls" if cell[0] == "tls" else front


def find(rows, section, cell, conns, client, front):
    for rec in rows:
        if key(rec) == (section, cell, conns, client) and rec["front"] == front:
            return rec
    return None


def summary_row(rows, ref, label, cells):
    """One row: for each cell the run measured, nginx's req/s and the others'
    ratios to it, joined with " / "; None when the run measured none. LABEL
    holds "{}" where the cells' names go."""
    measured = [c for c in cells if c in ref]
    if not measured:
        return None
    names, nginx, host, haproxy, opened, p99 = [], [], [], [], [], []
    for cell in measured:
        base = ref[cell]
        h = find(rows, *cell, host_front(cell))
        hp = find(rows, *cell, "haproxy")
        mark = " ✗" if any(r and r["check"] != "ok" for r in (base, h, hp)) else ""
        names.append(str(cell[2]) if cell[0] == "fixed" else SIZES[cell[1].split("-")[0]])
        nginx.append(str(base["rps"]))
        host.append((ratio(h["rps"], base["rps"]) if h else "—") + mark)
        haproxy.append(ratio(hp["rps"], base["rps"]) if hp else "—")
        opened.append(new_conns(h) if h else "—")
        p99.append(ratio(h["p99_us"], base["p99_us"], 1) if h else "—")
    return [label.format(" / ".join(names)), " / ".join(nginx), " / ".join(host),
            " / ".join(haproxy), " / ".join(p99), " / ".join(opened)]


def summary_table(rows, ref):
    c = SUMMARY_CONNS
    sized = ["b120", "b16k", "b1m"]
    lines = [summary_row(rows, ref, 'GET {}, wrk, "Connection: Keep-Alive"',
                         [("get", b, c, "wrk-ka") for b in sized]),
             summary_row(rows, ref, "GET a {} answer, same client",
                         [("get", b, c, "wrk-ka") for b in ("chunked", "redirect")])]
    for client in ("wrk-none", "wrk-lower", "ab-k", "ab"):
        lines.append(summary_row(rows, ref, "GET {}, " + CLIENTS[client],
                                 [("client", b, c, client) for b in sized]))
    for framing in ("counted", "chunked"):
        lines.append(summary_row(rows, ref, "POST {}, %s ¹" % framing,
                                 [("upload", u + "-" + framing, c, "wrk-ka")
                                  for u in ("up1m", "up10m")]))
    lines.append(summary_row(rows, ref, "host alone, {} connections ²",
                             [("fixed", "fixed", n, "wrk-ka") for n in (64, 256)]))
    lines.append(summary_row(rows, ref, "HTTPS: GET {}, wrk keep-alive ³",
                             [("tls", b, c, "wrk-ka") for b in ("b120", "b1m", "fixed")]))
    return table(["at %d connections" % c, "nginx req/s", "isapi-host × nginx",
                  "HAProxy × nginx", "isapi-host p99 × nginx", "isapi-host conns/req"],
                 "lrrrrr", [ln for ln in lines if ln])


SUMMARY_NOTES = """\
¹ Uploads: nginx buffers every body past 16 KiB in a temporary file before it
forwards it (its default); HAProxy streams counted bodies; isapi-host reads
every body before the call, all but its first 112 KiB (48 KiB read ahead,
64 KiB held) into a temporary file.
² Fixed-answer extension against nginx `return 200`; the target is 0.9× at 64
connections and 1.0× at 256, p99 within 3× nginx's.
³ TLS 1.3 on both with one RSA 2048 certificate and the same cipher list, nginx
also over HTTPS; "host alone" is the fixed answer against nginx `return 200`.
The target is 1.0× at 64 connections.
✗: a cell of that value failed its check. Figures are noisy (10-20 % run to run
on a shared machine); compare ratios within one run."""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results")
    parser.add_argument("--summary", required=True, help="file the summary is written to")
    parser.add_argument("--about", default="", help="the run: date, machine, cell length")
    parser.add_argument("--idle", default="", help="the idle-connections line")
    parser.add_argument("--pipeline", default="16", help="requests a pipelined client sends at once")
    args = parser.parse_args()

    rows = read(args.results)
    ref = reference(rows)
    summary = summary_table(rows, ref) + "\n\n" + SUMMARY_NOTES + "\n"
    sections = [
        ("GETs, wrk with \"Connection: Keep-Alive\"", get_table(rows, ref)),
        ("GETs from clients as they come (nginx back end; ab reports whole milliseconds)",
         client_table(rows, ref)),
        ("Uploads to a back end that answers the body's length and CRC-32 "
         "(¹ nginx buffers bodies past 16 KiB in temporary files)", upload_table(rows, ref)),
        ("The host alone: fixed-answer extension against nginx `return 200`",
         fixed_table(rows, ref)),
        ("The host alone, %s requests pipelined on each connection (wrk, check.lua with "
         "CORVANE_PIPELINE), against nginx `return 200`" % args.pipeline,
         fixed_table(rows, ref, "pipelined")),
        ("HTTPS, wrk with keep-alive, against nginx over HTTPS (host alone: nginx `return 200`)",
         tls_table(rows, ref)),
    ]
    table_text = "\n\n".join("### %s\n\n%s" % (title, body) for title, body in sections
                             if body.count("\n") > 1)
    print(table_text)
    if args.idle:
        print("\n" + args.idle)
    print("\n### Summary\n")
    if args.about:
        print(args.about + "\n")
    print(summary, end="")
    with open(args.summary, "w") as f:
        if args.about:
            f.write(args.about + "\n\n")
        f.write(summary)


if __name__ == "__main__":
    main()
