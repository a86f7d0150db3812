#!/usr/bin/env python3
"""Writes the example inputs of the signal-driven commands from sp500.csv.

sp500_signals.csv: the daily bars with sma_50, sma_200 and a `signal` column: 1 while the 50-day average is above
the 200-day one, -1 while below, 0 before both are defined (the averages' cells are empty there).

sp500_intraday.csv: finer bars for `intrabar-backtest` and `dashboard --intrabar-data`: each day split into three
8-hour bars that walk open -> low -> high -> close on up days and open -> high -> low -> close on down days, so
every finer bar stays inside its day's range and the day's extremes are reached in a plausible order.

Usage: python3 examples/make_sp500_signals.py
"""
import csv
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    with open(os.path.join(HERE, "sp500.csv"), newline="") as f:
        rows = list(csv.reader(f))
    header, data = rows[0], rows[1:]
    closes = [float(r[4]) for r in data]

    with open(os.path.join(HERE, "sp500_signals.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header + ["sma_50", "sma_200", "signal"])
        for i, r in enumerate(data):
            s50 = sum(closes[i - 49:i + 1]) / 50 if i >= 49 else None
            s200 = sum(closes[i - 199:i + 1]) / 200 if i >= 199 else None
            signal = 0
            if s50 is not None and s200 is not None:
                signal = 1 if s50 > s200 else -1
            w.writerow(r + ["" if s50 is None else f"{s50:.4f}", "" if s200 is None else f"{s200:.4f}", signal])

    with open(os.path.join(HERE, "sp500_intraday.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        for r in data:
            ts = int(r[0])
            o, h, l, c, v = (float(x) for x in r[1:6])
            path = [o, l, h, c] if c >= o else [o, h, l, c]
            for k in range(3):
                a, b = path[k], path[k + 1]
                w.writerow([ts + k * 8 * 3600, f"{a:.4f}", f"{max(a, b):.4f}", f"{min(a, b):.4f}", f"{b:.4f}",
                            f"{v / 3:.0f}"])


if __name__ == "__main__":
    main()
