#!/usr/bin/env python3
"""Writes examples/sp500_features.csv: the S&P 500 bars of sp500.csv with three indicator columns.

sma_20, sma_50: simple moving averages of the close. rsi_14: Wilder's relative strength index (the first average
is the plain mean of 14 changes, then smoothed by 13/14). Cells before an indicator is defined hold NaN, so every
field stays number text. Values are rounded to 4 decimals.

Usage: python3 examples/make_sp500_features.py
"""
import csv
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def sma(values, period):
    out = [math.nan] * len(values)
    total = 0.0
    for i, v in enumerate(values):
        total += v
        if i >= period:
            total -= values[i - period]
        if i >= period - 1:
            out[i] = total / period
    return out


def rsi(values, period):
    out = [math.nan] * len(values)
    if len(values) <= period:
        return out
    gains = losses = 0.0
    for i in range(1, period + 1):
        change = values[i] - values[i - 1]
        gains += max(change, 0.0)
        losses += max(-change, 0.0)
    avg_gain, avg_loss = gains / period, losses / period

    def value():
        if avg_loss == 0.0:
            return 100.0
        return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss)

    out[period] = value()
    for i in range(period + 1, len(values)):
        change = values[i] - values[i - 1]
        avg_gain = (avg_gain * (period - 1) + max(change, 0.0)) / period
        avg_loss = (avg_loss * (period - 1) + max(-change, 0.0)) / period
        out[i] = value()
    return out


def cell(v):
    return "NaN" if math.isnan(v) else f"{v:.4f}"


def main():
    with open(os.path.join(HERE, "sp500.csv"), newline="") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], rows[1:]
    closes = [float(r[4]) for r in body]
    columns = {"sma_20": sma(closes, 20), "sma_50": sma(closes, 50), "rsi_14": rsi(closes, 14)}
    with open(os.path.join(HERE, "sp500_features.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header[:6] + list(columns))
        for i, r in enumerate(body):
            w.writerow(r[:6] + [cell(c[i]) for c in columns.values()])


if __name__ == "__main__":
    main()
