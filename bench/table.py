#!/usr/bin/env python3
"""Prints the benchmark table from the per-case JSON files and writes them
all as one JSON document.

usage: table.py WORKDIR OUT.json CASE...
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


def main():
    work, out, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
    rows = []
    header = ("case", "clients", "stations", "welcomed", "tuned", "pace", "delivered", "verified", "late p99", "late max",
              "cpu/dgram", "baseline", "ratio", "us/listener-s", "mem/client")
    for name in cases:
        lg = load(os.path.join(work, name + ".json"))
        if lg is None:
            continue
        base = load(os.path.join(work, name + "-baseline.json")) or {}
        exp, got = lg["datagrams_expected"], lg["datagrams_received"]
        base_us = base.get("cpu_us_per_datagram", 0)
        row = {
            "case": name,
            "loadgen": lg,
            "baseline": base,
            "delivered_percent": 100.0 * got / exp if exp else 0.0,
            "verified": lg["gaps"] == 0 and lg.get("silent", 0) == 0 and lg["duplicates"] == 0 and lg["foreign"] == 0
            and lg["missing_announces"] == 0 and lg["extra_announces"] == 0,
            "ratio_to_baseline": lg["cpu_us_per_datagram"] / base_us if base_us else None,
        }
        rows.append(row)
    table = [header]
    for r in rows:
        lg = r["loadgen"]
        table.append((
            r["case"], str(lg["clients"]), str(lg["stations"]), str(lg["welcomed"]), str(lg["tuned"]),
            "%.2f/s" % lg.get("chunks_per_station_second", 0),
            "%.3f%%" % r["delivered_percent"], "yes" if r["verified"] else "NO",
            "%.1f ms" % lg["lateness"]["p99_ms"], "%.1f ms" % lg["lateness"]["max_ms"],
            "%.2f us" % lg["cpu_us_per_datagram"],
            "%.2f us" % r["baseline"].get("cpu_us_per_datagram", 0),
            "%.2f" % r["ratio_to_baseline"] if r["ratio_to_baseline"] else "-",
            "%.0f" % lg["cpu_us_per_listener_second"],
            "%.2f KiB" % (lg["rss_bytes_per_client"] / 1024.0),
        ))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(cell.rjust(w) if i else cell.ljust(w) for i, (cell, w) in enumerate(zip(row, widths))))
    with open(out, "w") as f:
        json.dump({"cases": rows}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
