#!/usr/bin/env python3
"""Prints the benchmark table from the per-case JSON files of the load
generator and the floors, and writes them all as one JSON document.

usage: table.py [--pinned TEXT] WORKDIR OUT.json CASE...

Ratios divide the server's CPU time per delivered datagram by a floor's CPU
time per datagram measured right after it: b is the io_uring floor (one
connected socket per listener, a tick's sends submitted in batches), a the
plain send() per datagram.
"""
import json
import os
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def load_average(path):
    try:
        with open(path) as f:
            return [float(x) for x in f.read().split()]
    except (OSError, ValueError):
        return []


def floor_us(floor, kind):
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
    pinned = ""
    if args[:1] == ["--pinned"]:
        pinned, args = args[1], args[2:]
    work, out, cases = args[0], args[1], args[2:]
    rows = []
    for name in cases:
        lg = load(os.path.join(work, name + ".json"))
        if lg is None:
            continue
        floor = load(os.path.join(work, name + "-floor.json")) or {}
        exp, got = lg["datagrams_expected"], lg["datagrams_received"]
        cpu = lg["cpu_us_per_datagram"] if lg.get("server_sampled") else None
        rows.append({
            "case": name,
            "loadgen": lg,
            "floor": floor,
            "load_average": load_average(os.path.join(work, name + "-load")),
            "delivered_percent": 100.0 * got / exp if exp else 0.0,
            "verified": lg["clean"],
            "ratio_to_uring_floor": ratio(cpu, floor_us(floor, "uring")),
            "ratio_to_plain_floor": ratio(cpu, floor_us(floor, "plain")),
            "ratio_to_sendmmsg_floor": ratio(cpu, floor_us(floor, "sendmmsg")),
        })

    header = ("case", "clients", "stations", "welcomed", "tuned", "last WELCOME", "last tune", "join WELCOME",
              "join tune", "pace", "delivered", "verified", "late p99", "late max", "cpu/dgram", "us/listener-s",
              "floor b", "/b", "b fan-out mean/max", "floor a", "/a", "a overruns", "floor c", "mem/client")
    table = [header]
    for r in rows:
        lg, fl = r["loadgen"], r["floor"]
        b, a, c = floor_us(fl, "uring"), floor_us(fl, "plain"), floor_us(fl, "sendmmsg")
        sampled = lg.get("server_sampled")
        table.append((
            r["case"], str(lg["clients"]), str(lg["stations"]),
            "%d/%d" % (lg["welcomed"], lg["clients"]) if lg["welcomed"] != lg["clients"] else str(lg["welcomed"]),
            "%d/%d" % (lg["tuned"], lg["clients"]) if lg["tuned"] != lg["clients"] else str(lg["tuned"]),
            got_in(lg["first"], "welcome"), got_in(lg["first"], "tune"),
            got_in(lg["join"], "welcome"), got_in(lg["join"], "tune"),
            "%.2f/s" % lg.get("chunks_per_station_second", 0),
            "%.3f%%" % r["delivered_percent"], "yes" if r["verified"] else "NO",
            "%.1f ms" % lg["lateness"]["p99_ms"], "%.1f ms" % lg["lateness"]["max_ms"],
            "%.2f us" % lg["cpu_us_per_datagram"] if sampled else "-",
            "%.0f" % lg["cpu_us_per_listener_second"] if sampled else "-",
            cell("%.2f us", b and b["cpu_us_per_datagram"]), cell("%.2f", r["ratio_to_uring_floor"]),
            "%.1f/%.1f ms" % (b["fanout_mean_ms"], b["fanout_max_ms"]) if b else "-",
            cell("%.2f us", a and a["cpu_us_per_datagram"]), cell("%.2f", r["ratio_to_plain_floor"]),
            "%d/%d" % (a["overruns"], a["ticks"]) if a else "-",
            cell("%.2f us", c and c["cpu_us_per_datagram"]),
            "%.2f KiB" % (lg["rss_bytes_per_client"] / 1024.0) if sampled else "-",
        ))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(text.rjust(w) if i else text.ljust(w) for i, (text, w) in enumerate(zip(row, widths))))
    for r in rows:
        unavailable = (r["floor"].get("floors", {}).get("uring") or {}).get("error")
        if unavailable:
            print("%s: floor b: %s" % (r["case"], unavailable))
    if pinned:
        print("pinning: " + pinned)
    with open(out, "w") as f:
        json.dump({"pinning": pinned, "cases": rows}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
