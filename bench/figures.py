#!/usr/bin/env python3
"""The gateway's performance figures in one table, from one run.

Runs bench/e2e_bench (next to the other programs in the build's bin folder) once per
workload below, reads the figures from its report and prints one Markdown table: each
figure, its value, the goal it is held against and whether it meets it. A figure that
misses its goal is shown as it is. Nothing is checked or fails on a figure; a run that
fails shows "-". Every run makes its own instance below $TMPDIR and removes it.

    bench/figures.py [--bin build/bin] [--quick]

--quick uses fewer requests and sessions (a rough table in about a minute).
"""

import argparse
import os
import re
import subprocess
import sys
import time


def run_bench(bench, args):
    """Runs e2e_bench with `args`; returns its standard output ('' on failure)."""
    print("  e2e_bench " + " ".join(args), file=sys.stderr, flush=True)
    try:
        done = subprocess.run([bench] + args, capture_output=True, text=True, timeout=1800)
    except subprocess.TimeoutExpired:
        return ""
    if done.returncode != 0:
        print(done.stdout[-2000:] + done.stderr[-2000:], file=sys.stderr)
        return ""
    return done.stdout


def row(report, name):
    """The figures of one run's row: req/s, p50, p99, MB/s, CPU us/req (None when absent)."""
    m = re.search(r"^" + re.escape(name) + r"\s+\d+\s+\d+\s+\d+\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)"
                  r"\s+([\d.]+)\s+(\S+)", report, re.M)
    if not m:
        return None
    cpu = m.group(5)
    return {"rps": float(m.group(1)), "p50": float(m.group(2)), "p99": float(m.group(3)),
            "mbps": float(m.group(4)), "cpu": None if cpu == "-" else float(cpu)}


def number(report, pattern):
    m = re.search(pattern, report, re.M)
    return float(m.group(1)) if m else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                      "bin"),
                        help="folder with e2e_bench, veldgate, kestra-sim (default build/bin)")
    parser.add_argument("--quick", action="store_true", help="fewer requests and sessions")
    o = parser.parse_args()
    bench = os.path.join(o.bin, "e2e_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("no e2e_bench in " + o.bin + " (build first: make)")
    quick = o.quick
    started = time.time()
    print("running the workloads (a few minutes)...", file=sys.stderr)

    small = run_bench(bench, ["--sessions", "4", "--requests", "2000" if quick else "20000",
                              "--size", "1024", "--baseline", "relay"])
    tiny = run_bench(bench, ["--sessions", "4", "--requests", "1000" if quick else "5000",
                             "--size", "200", "--baseline", "relay"])
    nagle = run_bench(bench, ["--sessions", "1", "--requests", "50" if quick else "300",
                              "--size", "30000"])
    bulk_size = 16 << 20 if quick else 64 << 20
    bulk = run_bench(bench, ["--sessions", "1", "--requests", "1", "--size", str(bulk_size),
                             "--baseline", "relay"])
    memory = {}
    for sessions in ([16, 200] if quick else [16, 200, 1000, 5000]):
        memory[sessions] = run_bench(bench, ["--sessions", str(sessions), "--requests", "1",
                                             "--size", "1024"])

    lines = []

    def add(figure, value, goal="", met=None):
        mark = "" if met is None else ("yes" if met else "**no**")
        lines.append("| %s | %s | %s | %s |" % (figure, value, goal, mark))

    def fmt(v, spec="%.2f", unit=""):
        return "-" if v is None else (spec % v) + unit

    g, r, d = row(small, "gateway"), row(small, "relay (stunnel)"), row(small, "direct TLS")
    if g and r and d:
        add("1 KiB, 4 sessions: req/s gateway / relay / direct",
            "%.0f / %.0f / %.0f" % (g["rps"], r["rps"], d["rps"]))
        add("1 KiB: p50 / p99 gateway (ms)", "%.3f / %.3f" % (g["p50"], g["p99"]))
        add("1 KiB: CPU per request gateway / relay (us)",
            "%s / %s" % (fmt(g["cpu"], "%.1f"), fmt(r["cpu"], "%.1f")))
    floor_1k = number(small, r"^\s+floor\s+([\d.]+) us")
    ratio_1k = number(small, r"gateway CPU per request\s+[\d.]+ us\s+([\d.]+) x floor")
    if g and g["cpu"] and floor_1k:
        ratio_1k = g["cpu"] / floor_1k
    add("1 KiB: gateway CPU per request / transform floor (%s us)" % fmt(floor_1k, "%.1f"),
        fmt(ratio_1k, "%.2f x"), "<= 1.3 x", None if ratio_1k is None else ratio_1k <= 1.3)

    tg, tr, td = row(tiny, "gateway"), row(tiny, "relay (stunnel)"), row(tiny, "direct TLS")
    if tg and tr and td:
        ga, ra = tg["p50"] - td["p50"], tr["p50"] - td["p50"]
        ratio = ga / ra if ra > 0 else None
        add("200 B, 4 sessions: added p50 over direct, gateway / relay (ms)",
            "%.3f / %.3f (%s)" % (ga, ra, fmt(ratio, "%.2f x")), "<= 1.5 x",
            None if ratio is None else ratio <= 1.5)
    else:
        add("200 B: added p50 gateway / relay", "-", "<= 1.5 x")

    ng, nd = row(nagle, "gateway"), row(nagle, "direct TLS")
    if ng and nd:
        add("30000 B, 1 session: p50 gateway / direct (ms)", "%.2f / %.2f" % (ng["p50"], nd["p50"]),
            "no 40 ms delayed-ACK stall", ng["p50"] - nd["p50"] < 40)

    bg, br, bd = row(bulk, "gateway"), row(bulk, "relay (stunnel)"), row(bulk, "direct TLS")
    label = "%d MiB" % (bulk_size >> 20)
    if bg and bd:
        rate = bg["mbps"] / bd["mbps"] if bd["mbps"] > 0 else None
        add("%s request and reply: time gateway / relay / direct (s)" % label,
            "%.2f / %s / %.2f" % (bg["p50"] / 1000, fmt(br and br["p50"] / 1000, "%.2f"),
                                  bd["p50"] / 1000))
        add("%s: gateway rate / direct rate" % label, fmt(rate, "%.2f"), ">= 0.5",
            None if rate is None else rate >= 0.5)
    floor_bulk = number(bulk, r"^\s+floor\s+([\d.]+) us")
    if bg and bg["cpu"] and floor_bulk:
        ratio = bg["cpu"] / floor_bulk
        add("%s: gateway CPU / transform floor incl. packing (%.2f s)" % (label, floor_bulk / 1e6),
            "%.2f x" % ratio, "<= 1.2 x", ratio <= 1.2)

    for sessions, report in memory.items():
        per = number(report, r"^gateway memory per session: ([\d.]+) KiB")
        errors = (row(report, "gateway") or {}).get("rps")
        goal, met = "", None
        if sessions == 1000:
            goal, met = "<= 60 KB (58.6 KiB)", None if per is None else per <= 60000 / 1024
        if sessions == 5000:
            goal = "all 5,000 logged in"
            up = re.search(r"^gateway\s+(\d+)\s", report, re.M)
            met = bool(up) and int(up.group(1)) == 5000
        add("RSS per idle logged-in session at %d sessions (KiB)" % sessions, fmt(per, "%.1f"),
            goal, met)
    logon = number(small, r"median ([\d.]+) ms of")
    add("logon on an idle gateway, connect to E1 (median ms)", fmt(logon, "%.2f"), "<= 5 ms",
        None if logon is None else logon <= 5)

    print("| figure | value | goal | met |")
    print("|---|---|---|---|")
    print("\n".join(lines))
    print("\n(%s; %d s; %s)" % ("--quick" if quick else "full run", time.time() - started,
                                 time.strftime("%Y-%m-%d %H:%M")))


if __name__ == "__main__":
    main()
