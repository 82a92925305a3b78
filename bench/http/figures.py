#!/usr/bin/env python3
"""The figures of bench/http/run.sh.

  figures.py wrk WHAT APPS C FILE   one result line from wrk --latency output
  figures.py tables FILE            Markdown tables from the result lines

A result line is "<what> key=value ...", the form query_loop and share_cycle
print: what is service, floor or nginx (or mount, unmount, memory, ...),
times are in milliseconds.
"""
import re
import sys

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def wrk_line(what, apps, c, path):
    out = open(path).read()
    fields = {"apps": apps, "c": c}
    for p in ("50", "90", "99"):
        m = re.search(r"^\s+%s%%\s+(\S+)" % p, out, re.M)
        fields["p%s_ms" % p] = "%.3f" % ms(m.group(1))
    m = re.search(r"^\s+Latency\s+(\S+)\s+(\S+)\s+(\S+)", out, re.M)
    fields["mean_ms"] = "%.3f" % ms(m.group(1))
    fields["max_ms"] = "%.3f" % ms(m.group(3))
    fields["requests"] = re.search(r"(\d+) requests in", out).group(1)
    fields["rps"] = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(g) for g in m.groups())
    fields["errors"] = errors
    return what + " " + " ".join("%s=%s" % kv for kv in fields.items())


def parse(path):
    rows = []
    for line in open(path):
        parts = line.split()
        if not parts or "=" in parts[0]:
            continue
        row = {"what": parts[0]}
        for kv in parts[1:]:
            k, _, v = kv.partition("=")
            row[k] = v
        rows.append(row)
    return rows


def num(row, key):
    return float(row[key])


def fmt_rps(v):
    return "{:,.0f}".format(v)


def fmt_ms(v):
    return "%.2f" % v if v < 10 else "%.1f" % v


def load_tables(rows):
    """Service, floor and nginx side by side, one row per (apps, c)."""
    keys = []
    by = {}
    for r in rows:
        if r["what"] in ("service", "floor", "nginx"):
            k = (int(r["apps"]), int(r["c"]))
            if k not in by:
                keys.append(k)
                by[k] = {}
            by[k][r["what"]] = r
    if not keys:
        return
    print("| Applications | Connections | What | Requests/s | p50 ms | p90 ms | p99 ms | max ms | Errors |")
    print("|---|---|---|---|---|---|---|---|---|")
    for k in keys:
        for what in ("service", "floor", "nginx"):
            r = by[k].get(what)
            if not r:
                continue
            print("| {:,} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                k[0], k[1], what, fmt_rps(num(r, "rps")), fmt_ms(num(r, "p50_ms")),
                fmt_ms(num(r, "p90_ms")), fmt_ms(num(r, "p99_ms")),
                fmt_ms(num(r, "max_ms")), r["errors"]))
    print()
    print("| Applications | Connections | service/floor throughput | service/floor p50 | service/nginx throughput | service/nginx p50 |")
    print("|---|---|---|---|---|---|")
    for k in keys:
        s, f, n = (by[k].get(w) for w in ("service", "floor", "nginx"))
        if not s:
            continue

        def ratio(other, key):
            return "%.2f" % (num(s, key) / num(other, key)) if other else "-"

        print("| {:,} | {} | {} | {} | {} | {} |".format(
            k[0], k[1], ratio(f, "rps"), ratio(f, "p50_ms"), ratio(n, "rps"),
            ratio(n, "p50_ms")))
    print()


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def floor_tables(rows):
    """The service (and a baseline) against the floor: medians of the rounds."""
    measured = [r for r in rows if "cpu_ticks" in r]
    floors = {}
    for r in rows:
        if r["what"] == "floor":
            floors.setdefault(int(r["apps"]), []).append(num(r, "rps"))
    by = {}
    for r in measured:
        by.setdefault((r["what"], int(r["apps"])), []).append(r)
    print("| Applications | What | Requests/s | floor | service/floor | CPU per request ms | peak MB | idle MB | runs |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (what, apps), rs in sorted(by.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        rps = median([num(r, "rps") for r in rs])
        cpu = median([num(r, "cpu_ticks") * 1000.0 / num(r, "hz") / num(r, "requests") for r in rs])
        peak = median([num(r, "peak_kb") for r in rs]) / 1024
        idle = median([num(r, "idle_kb") for r in rs]) / 1024
        floor = median(floors[apps]) if apps in floors else None
        print("| {:,} | {} | {} | {} | {} | {:.2f} | {:.1f} | {:.1f} | {} |".format(
            apps, what, fmt_rps(rps), fmt_rps(floor) if floor else "-",
            "%.2f" % (rps / floor) if floor and what != "help" and not what.endswith("_help") else "-",
            cpu, peak, idle, len(rs)))
    print()
    # A service must both make the call (the floor's cost) and deliver the
    # page (nginx's cost, sent from memory instead of a file); on shared
    # cores those costs add up, so it can reach at most N / (N + F) of the
    # floor F when nginx serves the page N times a second.
    statics = {}
    for r in rows:
        if r["what"] == "nginx":
            statics.setdefault(int(r["apps"]), []).append(num(r, "rps"))
    if statics:
        print("| Applications | floor | nginx, the same page | service/floor at best |")
        print("|---|---|---|---|")
        for apps in sorted(statics):
            n = median(statics[apps])
            f = median(floors[apps]) if apps in floors else None
            print("| {:,} | {} | {} | {} |".format(
                apps, fmt_rps(f) if f else "-", fmt_rps(n),
                "%.2f" % (n / (n + f)) if f else "-"))
        print()


def other_tables(rows):
    names = {"mount": "POST /mount", "unmount": "POST /unmount",
             "readonly": "POST /readonly, readonly=1", "writable": "POST /readonly, readonly=0",
             "mount_cmd": "mount --bind alone", "umount_cmd": "umount alone"}
    shares = [r for r in rows if r["what"] in names]
    if shares:
        print("| Request | Requests | Errors | mean ms | p50 ms | p90 ms | p99 ms | max ms |")
        print("|---|---|---|---|---|---|---|---|")
        for r in shares:
            print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                names[r["what"]], r["requests"], r["errors"], fmt_ms(num(r, "mean_ms")),
                fmt_ms(num(r, "p50_ms")), fmt_ms(num(r, "p90_ms")),
                fmt_ms(num(r, "p99_ms")), fmt_ms(num(r, "max_ms"))))
        print()
    memory = [r for r in rows if r["what"] == "memory"]
    if memory:
        print("| Applications | When | VmRSS MB | VmHWM MB | Threads |")
        print("|---|---|---|---|---|")
        for r in memory:
            print("| {:,} | {} | {:.1f} | {:.1f} | {} |".format(
                int(r["apps"]), r["when"].replace("_", " "), int(r["rss_kb"]) / 1024,
                int(r["hwm_kb"]) / 1024, r["threads"]))
        print()
    floods = [r for r in rows if r["what"] == "flood"]
    if floods:
        print("| Binary | Kinds | Threads | Requests/s | Log growth | per second | first second | after 5 s | Errors |")
        print("|---|---|---|---|---|---|---|---|---|")
        for r in floods:
            print("| {} | {} | {} | {:,.0f} | {:,.0f} KiB | {:,.1f} KiB | {:,.1f} KiB | {:,.1f} KiB/s | {} |".format(
                r.get("binary", "this build"), r["kinds"], r["threads"], num(r, "rps"),
                num(r, "log_bytes") / 1024, num(r, "bytes_per_s") / 1024,
                num(r, "first_s_bytes") / 1024, num(r, "steady_bytes_per_s") / 1024,
                r["errors"]))
        print()
    for r in rows:
        if r["what"] == "first_answer":
            print("Launch to first answer of GET /help, %s launches: mean %s ms, "
                  "standard deviation %s ms, min %s ms, median %s ms, max %s ms." % (
                      r["runs"], r["mean_ms"], r["stddev_ms"], r["min_ms"],
                      r["median_ms"], r["max_ms"]))
            print()


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "wrk":
        print(wrk_line(*sys.argv[2:]))
    elif len(sys.argv) == 3 and sys.argv[1] == "tables":
        rows = parse(sys.argv[2])
        if any("cpu_ticks" in r for r in rows):
            floor_tables(rows)
        else:
            load_tables(rows)
        other_tables(rows)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
