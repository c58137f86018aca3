#!/usr/bin/env python3
"""Start-up cost of the two binaries against cp, in paired runs.

startup.py STATIC PACKAGED SIDE [ROUNDS]

Each round runs the static binary, the packaged one and cp of the same
SIDE x SIDE frame once each, in a shuffled order, so that a load that comes
and goes on the machine falls on all three alike. Prints each one's median
wall time and the medians of the per-round ratios to cp and between the two
binaries. The commands are started directly (posix_spawn), without a shell.
"""
import os
import random
import statistics
import sys
import tempfile

from timing import run  # bench/timing.py, beside this file


def main():
    static, packaged, side = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 400
    cp = "/bin/cp"
    with tempfile.TemporaryDirectory() as work:
        frame = os.urandom(side * side * 4)
        for name in ("a.raw", "b.raw", "c.raw"):
            with open(os.path.join(work, name), "wb") as f:
                f.write(frame)
        commands = {
            "rgbx2bmp (static)": [static, str(side), str(side), os.path.join(work, "a.raw")],
            "rgbx2bmp (packaged)": [packaged, str(side), str(side), os.path.join(work, "b.raw")],
            "cp": [cp, os.path.join(work, "c.raw"), os.path.join(work, "copy.raw")],
        }
        times = {name: [] for name in commands}
        for i in range(rounds + 20):
            order = list(commands)
            random.shuffle(order)
            for name in order:
                t = run(commands[name])
                if i >= 20:  # the first rounds warm the caches
                    times[name].append(t)
    cp_times = times["cp"]
    print(f"{side}x{side} frame, {rounds} paired rounds, shuffled order:")
    print("| binary | median | median ratio to cp |")
    print("|---|---:|---:|")
    for name, values in times.items():
        ratio = statistics.median(v / c for v, c in zip(values, cp_times))
        print(f"| {name} | {statistics.median(values) / 1e6:.2f} ms | {ratio:.2f} |")
    both = statistics.median(p / s for p, s in zip(times["rgbx2bmp (packaged)"], times["rgbx2bmp (static)"]))
    print(f"packaged / static: {both:.2f}")
    packaged_ratio = statistics.median(p / c for p, c in zip(times["rgbx2bmp (packaged)"], cp_times))
    print(f"{'met ' if packaged_ratio <= 0.8 else 'MISSED'} packaged binary's time / cp: "
          f"{packaged_ratio:.2f} (target <= 0.8)")


if __name__ == "__main__":
    main()
