#!/usr/bin/python3
"""Plots the CORDIC accuracy table: largest error against level, one line per family.

    cordic_bench --csv accuracy.csv
    tests/cordic/plot_accuracy.py accuracy.csv docs/cordic-accuracy.png
"""
import csv
import math
import sys


def fail(message):
    print(f"plot_accuracy: {message}", file=sys.stderr)
    sys.exit(1)


def main(argv):
    if len(argv) != 3:
        fail("usage: plot_accuracy.py TABLE.csv OUT.png (TABLE from `cordic_bench --csv`)")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        fail("python3-matplotlib is not installed")

    families, aim = {}, {}
    try:
        with open(argv[1], newline="") as f:
            for row in csv.DictReader(f):
                level, err = int(row["level"]), float(row["max_error"])
                families.setdefault(row["family"], {})[level] = err
                aim[level] = float(row["aim"])
    except (OSError, KeyError, ValueError) as e:
        fail(f"cannot read {argv[1]}: {e}")
    if not families:
        fail(f"{argv[1]} holds no rows")

    fig, ax = plt.subplots(figsize=(7, 4.5))
    levels = sorted(aim)
    ax.plot(levels, [math.log2(aim[n]) for n in levels], "k--", label="aim")
    # Distinct markers: families with equal errors (Atanh and Ln) stay visible.
    for (name, errors), marker in zip(families.items(), "osD^vx*+"):
        ns = sorted(errors)
        ax.plot(ns, [math.log2(max(errors[n], 2.0 ** -40)) for n in ns], marker=marker, fillstyle="none", label=name)
    ax.set_xlabel("level N (function suffix)")
    ax.set_ylabel("log2 of largest absolute error (units of 1.0)")
    ax.set_title("CORDIC functions against libm, virtual board")
    ax.set_xticks(levels)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize="small")
    fig.tight_layout()
    try:
        fig.savefig(argv[2], dpi=110)
    except OSError as e:
        fail(f"cannot write {argv[2]}: {e}")


if __name__ == "__main__":
    main(sys.argv)
