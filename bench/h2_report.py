#!/usr/bin/env python3
"""The HTTP/2 table of a bench/run.sh run, from the records its h2load cells
wrote (one line of key=value pairs per load run): isapi-host over TLS with
ALPN h2 beside nginx ("listen ... ssl http2", the same certificate and
ciphers), each ratio to nginx in the same cell of the same run.

    bench/h2_report.py RESULTS
"""
import sys

SIZES = {"b120": "120 B", "b16k": "16 KiB", "b1m": "1 MiB", "fixed": "host alone"}
REFERENCE = {"isapi-host": "nginx", "host-fixed": "nginx-return200"}


def read(path):
    rows = []
    with open(path) as f:
        for line in f:
            rec = dict(kv.split("=", 1) for kv in line.split())
            for key in ("conns", "streams", "requests", "rps", "p50_us", "p99_us", "peak_kib"):
                rec[key] = int(rec.get(key, 0) or 0)
            rec["cpu_us"] = float(rec.get("cpu_us", 0) or 0)
            rows.append(rec)
    return rows


def main():
    rows = read(sys.argv[1])
    if not rows:
        return
    by_key = {(r["cell"], r["conns"], r["streams"], r["front"]): r for r in rows}
    print("\n## HTTP/2 over TLS (h2load)\n")
    print("| cell | conns × streams | front | req/s | vs nginx | p50 ms | p99 ms | CPU µs/req "
          "| peak RSS MiB | check |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        ref = by_key.get((r["cell"], r["conns"], r["streams"], REFERENCE.get(r["front"], "")))
        ratio = "%.2f" % (r["rps"] / ref["rps"]) if ref and ref["rps"] else ""
        print("| %s | %d × %d | %s | %d | %s | %.2f | %.2f | %.1f | %.1f | %s |" % (
            SIZES.get(r["cell"], r["cell"]), r["conns"], r["streams"], r["front"], r["rps"], ratio,
            r["p50_us"] / 1000, r["p99_us"] / 1000, r["cpu_us"], r["peak_kib"] / 1024, r["check"]))


if __name__ == "__main__":
    main()
