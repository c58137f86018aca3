#!/usr/bin/env python3
"""Paired timings of the tool's variants, as ratios to a reference variant.

save_cost.py DIR SIZE KIND ROUNDS REFERENCES NAME=BINARY...

In DIR, each variant NAME converts its own name of one input (NAME.raw, a
hard link of in.raw) to NAME.bmp. KIND is `new` (NAME.bmp removed before
each run, outside the timing) or `replacement` (NAME.bmp is there from the
run before). Each round runs every variant once, in a shuffled order, so
that a load that comes and goes falls on all alike; the file system is
synced (syncfs) before each run, so that no run pays for another's dirty
pages. Prints one tab-separated row per variant: size, kind, name, median
wall time in ms, and the median of the per-round ratios to each of
REFERENCES (names, comma-separated).
"""
import ctypes
import os
import random
import statistics
import sys

from timing import run  # bench/timing.py, beside this file

libc = ctypes.CDLL(None, use_errno=True)


def syncfs(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def main():
    directory, size, kind, rounds, references = sys.argv[1:6]
    rounds = int(rounds)
    width, height = size.split("x")
    variants = dict(arg.split("=", 1) for arg in sys.argv[6:])
    for name in variants:
        raw = os.path.join(directory, name + ".raw")
        if not os.path.exists(raw):
            os.link(os.path.join(directory, "in.raw"), raw)
    warmup = 3 if rounds >= 10 else 1
    times = {name: [] for name in variants}
    for i in range(warmup + rounds):
        order = list(variants)
        random.shuffle(order)
        for name in order:
            out = os.path.join(directory, name + ".bmp")
            if kind == "new" and os.path.exists(out):
                os.unlink(out)
            elif kind == "replacement" and not os.path.exists(out):
                run([variants[name], width, height, os.path.join(directory, name + ".raw")])
            syncfs(directory)
            t = run([variants[name], width, height, os.path.join(directory, name + ".raw")])
            if i >= warmup:
                times[name].append(t)
    for name, values in times.items():
        ratios = [statistics.median(v / r for v, r in zip(values, times[reference]))
                  for reference in references.split(",")]
        print(f"{size}\t{kind}\t{name}\t{statistics.median(values) / 1e6:.2f}\t" +
              "\t".join(f"{ratio:.2f}" for ratio in ratios))
    for name in variants:
        for suffix in (".bmp", ".raw"):
            path = os.path.join(directory, name + suffix)
            if os.path.exists(path):
                os.unlink(path)


if __name__ == "__main__":
    main()
