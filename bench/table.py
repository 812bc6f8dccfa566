#!/usr/bin/env python3
"""Prints the benchmark table from the per-case JSON files of the load
generators and the floors, and writes them all as one JSON document.

usage: table.py [--pinned TEXT] [--kernel TEXT] WORKDIR OUT.json CASE...

A case's load may come from several load generators (NAME.partK.json), each
verifying its own listeners over the same window; their figures are merged
into one row. Ratios divide the server's CPU time per delivered datagram by
a floor's CPU time per datagram, the mean of its runs right before and right
after the case (NAME-floor-before.json, NAME-floor.json): e is the server's
own design (one unconnected socket, io_uring SEND with a destination per
datagram), d the same through io_uring SENDMSG (the server's path on kernels
that refuse an address on SEND), c the same socket through sendmmsg; b and
a, when run, the designs with a connected socket per listener (io_uring
SEND, plain send). The design floor's columns show e, or d where e did not
run.
"""
import glob
import json
import os
import sys

FLOORS = (("e", "uring-sendto"), ("d", "uring-sendmsg"), ("c", "sendmmsg"), ("b", "uring"), ("a", "plain"))


def design_floor(floors):
    """The floor of the server's own design that ran: (letter, figures)."""
    for letter, kind in FLOORS[:2]:
        f = floor_of(floors, kind)
        if f:
            return letter, kind, f
    return "e", "uring-sendto", None


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def numbers(path):
    try:
        with open(path) as f:
            return [float(x) for x in f.read().split()]
    except (OSError, ValueError):
        return []


def merge(parts):
    """One load generator's figures from several that ran side by side.

    Counts add up; times to get in are the latest; lateness percentiles are
    the worst of the parts (each part measures a datagram against the
    earliest arrival among its own listeners, and the station's listeners
    are interleaved among the parts, so that earliest arrival is the
    station's to within microseconds). The server's CPU time is sampled by
    every part over nearly the same window: their mean, over every
    datagram delivered to any part.
    """
    if len(parts) == 1:
        return parts[0]
    m = json.loads(json.dumps(parts[0]))
    add = ("clients", "connected", "welcomed", "tuned", "connect_failures", "closed_by_server", "invalid_commands",
           "silent", "datagrams_expected", "datagrams_received", "bytes_verified", "gaps", "missing_bytes",
           "reordered", "duplicates", "foreign", "wraps", "rcvbuf_drops", "missing_announces", "extra_announces")
    for key in add:
        m[key] = sum(p[key] for p in parts)
    # The whole machine's input backlog: each part reports the same counter.
    m["backlog_drops"] = max(p["backlog_drops"] for p in parts)
    for group in ("first", "join"):
        m[group] = {
            "clients": sum(p[group]["clients"] for p in parts),
            "welcomed": sum(p[group]["welcomed"] for p in parts),
            "tuned": sum(p[group]["tuned"] for p in parts),
            "last_welcome_seconds": max(p[group]["last_welcome_seconds"] for p in parts),
            "last_tune_seconds": max(p[group]["last_tune_seconds"] for p in parts),
        }
    m["stations"] = max(p["stations"] for p in parts)
    m["chunks_per_station_second"] = min(p["chunks_per_station_second"] for p in parts)
    m["window_seconds"] = sum(p["window_seconds"] for p in parts) / len(parts)
    for dist in ("lateness", "inter_arrival"):
        m[dist] = {
            "samples": sum(p[dist]["samples"] for p in parts),
            "p50_ms": max(p[dist]["p50_ms"] for p in parts),
            "p99_ms": max(p[dist]["p99_ms"] for p in parts),
            "max_ms": max(p[dist]["max_ms"] for p in parts),
        }
    m["server_sampled"] = all(p.get("server_sampled") for p in parts)
    if m["server_sampled"]:
        cpu = sum(p["server_cpu_seconds"] for p in parts) / len(parts)
        m["server_cpu_seconds"] = cpu
        got = m["datagrams_received"]
        m["cpu_us_per_datagram"] = cpu * 1e6 / got if got else 0.0
        listener_seconds = m["clients"] * m["window_seconds"]
        m["cpu_us_per_listener_second"] = cpu * 1e6 / listener_seconds if listener_seconds else 0.0
        m["idle_rss_bytes"] = min(p["idle_rss_bytes"] for p in parts)
        m["loaded_rss_bytes"] = max(p["loaded_rss_bytes"] for p in parts)
        # A load generator's "clients" counts the joiners too.
        m["rss_bytes_per_client"] = (m["loaded_rss_bytes"] - m["idle_rss_bytes"]) / m["clients"]
    m["clean"] = all(p["clean"] for p in parts)
    m["notes"] = [n for p in parts for n in p.get("notes", [])]
    m["load_generators"] = len(parts)
    return m


def load_case(work, name):
    paths = sorted(glob.glob(os.path.join(work, name + ".part*.json")))
    parts = [p for p in (load(path) for path in paths) if p is not None]
    if not parts:
        single = load(os.path.join(work, name + ".json"))
        return single
    return merge(parts)


def merge_floors(before, after):
    """The floors run before and after a case as one: CPU and mean fan-out
    averaged, the worst fan-out and the overruns of both; each run's CPU
    kept beside them."""
    if not before:
        return after or {}
    if not after:
        return before
    merged = dict(after, floors={})
    for kind, a in after.get("floors", {}).items():
        b = before.get("floors", {}).get(kind)
        usable = [f for f in (b, a) if f and f.get("available") and not f.get("error") and f.get("cpu_us_per_datagram")]
        if len(usable) < 2:
            merged["floors"][kind] = usable[0] if usable else a
            continue
        m = dict(a)
        for key in ("cpu_us_per_datagram", "cpu_us_per_listener_second", "fanout_mean_ms"):
            m[key] = (b[key] + a[key]) / 2
        for key in ("ticks", "datagrams", "sent", "would_block", "failed", "sent_with_warmup", "received",
                    "cpu_seconds", "overruns", "wall_seconds"):
            m[key] = b[key] + a[key]
        m["fanout_max_ms"] = max(b["fanout_max_ms"], a["fanout_max_ms"])
        m["cpu_us_per_datagram_before_and_after"] = [b["cpu_us_per_datagram"], a["cpu_us_per_datagram"]]
        merged["floors"][kind] = m
    return merged


def floor_of(floor, kind):
    f = (floor or {}).get("floors", {}).get(kind)
    if not f or not f.get("available") or f.get("error") or not f.get("cpu_us_per_datagram"):
        return None
    return f


def ratio(num, floor):
    return num / floor["cpu_us_per_datagram"] if floor and num else None


def got_in(a, step):
    """When the last of a group got to `step` ('welcome' or 'tune'), and how many did if not all."""
    if not a or not a.get("clients"):
        return "-"
    done = a["welcomed" if step == "welcome" else "tuned"]
    seconds = a["last_welcome_seconds" if step == "welcome" else "last_tune_seconds"]
    if done == 0:
        return "none"
    text = "%.2f s" % seconds
    return text if done == a["clients"] else "%d/%d, %s" % (done, a["clients"], text)


def cell(fmt, value):
    return fmt % value if value is not None else "-"


def main():
    args = sys.argv[1:]
    pinned = kernel_source = ""
    while args[:1] in (["--pinned"], ["--kernel"]):
        if args[0] == "--pinned":
            pinned = args[1]
        else:
            kernel_source = args[1]
        args = args[2:]
    work, out, cases = args[0], args[1], args[2:]
    rows = []
    for name in cases:
        lg = load_case(work, name)
        if lg is None:
            continue
        floor = merge_floors(load(os.path.join(work, name + "-floor-before.json")),
                             load(os.path.join(work, name + "-floor.json")))
        exp, got = lg["datagrams_expected"], lg["datagrams_received"]
        cpu = lg["cpu_us_per_datagram"] if lg.get("server_sampled") else None
        listeners = lg["clients"]  # the joiners included
        idle, loaded = numbers(os.path.join(work, name + "-idle")), numbers(os.path.join(work, name + "-loaded"))
        row = {
            "case": name,
            "loadgen": lg,
            "floor": floor,
            "load_average": numbers(os.path.join(work, name + "-load")),
            "delivered_percent": 100.0 * got / exp if exp else 0.0,
            "verified": lg["clean"],
            "listeners": listeners,
        }
        if len(idle) == 2 and len(loaded) == 2 and listeners:
            row["server_fds_idle"], row["server_fds_loaded"] = int(idle[0]), int(loaded[0])
            row["fds_per_listener"] = (loaded[0] - idle[0]) / listeners
            row["kernel_bytes_per_listener"] = (loaded[1] - idle[1]) / listeners
            row["kernel_source"] = kernel_source
        cheapest = None
        for letter, kind in FLOORS:
            f = floor_of(floor, kind)
            row["ratio_to_%s_floor" % kind.replace("-", "_")] = ratio(cpu, f)
            if f and (cheapest is None or f["cpu_us_per_datagram"] < cheapest[1]["cpu_us_per_datagram"]):
                cheapest = (letter, f)
        row["cheapest_floor"] = cheapest[0] if cheapest else None
        row["ratio_to_cheapest_floor"] = ratio(cpu, cheapest[1]) if cheapest else None
        rows.append(row)

    header = ("case", "clients", "stations", "welcomed", "tuned", "last WELCOME", "last tune", "join WELCOME",
              "join tune", "pace", "delivered", "verified", "late p99", "late max", "cpu/dgram", "us/listener-s",
              "design floor", "/design", "its fan-out mean/max", "floor c", "/c", "/cheapest", "mem/client", "fds", "fds/client",
              "kernel/client")
    table = [header]
    for r in rows:
        lg, fl = r["loadgen"], r["floor"]
        letter, kind, d = design_floor(fl)
        c = floor_of(fl, "sendmmsg")
        sampled = lg.get("server_sampled")
        table.append((
            r["case"], str(r["listeners"]), str(lg["stations"]),
            "%d/%d" % (lg["welcomed"], lg["clients"]) if lg["welcomed"] != lg["clients"] else str(lg["welcomed"]),
            "%d/%d" % (lg["tuned"], lg["clients"]) if lg["tuned"] != lg["clients"] else str(lg["tuned"]),
            got_in(lg["first"], "welcome"), got_in(lg["first"], "tune"),
            got_in(lg["join"], "welcome"), got_in(lg["join"], "tune"),
            "%.2f/s" % lg.get("chunks_per_station_second", 0),
            "%.3f%%" % r["delivered_percent"], "yes" if r["verified"] else "NO",
            "%.1f ms" % lg["lateness"]["p99_ms"], "%.1f ms" % lg["lateness"]["max_ms"],
            "%.2f us" % lg["cpu_us_per_datagram"] if sampled else "-",
            "%.0f" % lg["cpu_us_per_listener_second"] if sampled else "-",
            "%s (%s)" % (cell("%.2f us", d and d["cpu_us_per_datagram"]), letter),
            cell("%.2f", r["ratio_to_%s_floor" % kind.replace("-", "_")]),
            "%.1f/%.1f ms" % (d["fanout_mean_ms"], d["fanout_max_ms"]) if d else "-",
            cell("%.2f us", c and c["cpu_us_per_datagram"]), cell("%.2f", r["ratio_to_sendmmsg_floor"]),
            "%s (%s)" % (cell("%.2f", r["ratio_to_cheapest_floor"]), r["cheapest_floor"] or "-"),
            "%.2f KiB" % (lg["rss_bytes_per_client"] / 1024.0) if sampled else "-",
            str(r.get("server_fds_loaded", "-")),
            cell("%.2f", r.get("fds_per_listener")),
            cell("%.2f KiB", r.get("kernel_bytes_per_listener") and r["kernel_bytes_per_listener"] / 1024.0),
        ))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(text.rjust(w) if i else text.ljust(w) for i, (text, w) in enumerate(zip(row, widths))))
    for r in rows:
        for letter, kind in FLOORS[:2]:
            unavailable = (r["floor"].get("floors", {}).get(kind) or {}).get("error")
            if unavailable:
                print("%s: floor %s: %s" % (r["case"], letter, unavailable))
    if pinned:
        print("pinning: " + pinned)
    if kernel_source:
        print("kernel memory: " + kernel_source)
    with open(out, "w") as f:
        json.dump({"pinning": pinned, "kernel_memory": kernel_source, "cases": rows}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
