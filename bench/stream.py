#!/usr/bin/env python3
"""The streaming conversion against its floor and cp, in paired runs.

stream.py TOOL FLOOR DIR [ROUNDS]     times, in DIR (tmpfs or disk)
stream.py --rss TOOL DIR              peak memory

Times: at 64x64, 1920x1080 and 8192x8192, each round runs the tool, the
streaming floor (bench/stream_floor.cpp: maps bands, reorders, writes; no
checks, no temporary) and cp of the same raw frame once each, in a shuffled
order, so that a load that comes and goes falls on all three alike; once
for a new output (the outputs removed before each round, untimed) and once
for a replacement (each writes over its output of the round before).
Prints the medians of the per-round ratios tool/floor, tool/cp, floor/cp.

Peak memory: the tool's largest resident set (GNU time's %M) at
4096x4096, 8192x8192 and 23170x23170, from a regular file and through a
FIFO fed by cat. The largest frame is a sparse file: 2 GiB in DIR.
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile

from timing import run  # bench/timing.py, beside this file

SIZES = [(64, 64, 2000), (1920, 1080, 200), (8192, 8192, 20)]


def times(tool, floor, where, rounds_scale):
    cp = "/bin/cp"
    for w, h, rounds in SIZES:
        rounds = max(5, int(rounds * rounds_scale))
        with tempfile.TemporaryDirectory(dir=where) as work:
            frame = os.urandom(w * h * 4)
            path = {}
            for name in ("tool", "floor", "cp"):
                path[name] = os.path.join(work, name + ".raw")
                with open(path[name], "wb") as f:
                    f.write(frame)
            out = {n: path[n][:-3] + ("bmp" if n != "cp" else "copy") for n in path}
            argv = {
                "tool": [tool, str(w), str(h), path["tool"]],
                "floor": [floor, str(w), str(h), path["floor"], out["floor"]],
                "cp": [cp, path["cp"], out["cp"]],
            }
            for replacing in (False, True):
                ratios = {"tool/floor": [], "tool/cp": [], "floor/cp": []}
                for round_ in range(rounds + 2):
                    if not replacing:
                        for o in out.values():
                            if os.path.exists(o):
                                os.remove(o)
                    order = list(argv)
                    random.shuffle(order)
                    t = {name: run(argv[name]) for name in order}
                    if round_ < 2:
                        continue  # warm-up
                    for pair in ratios:
                        a, b = pair.split("/")
                        ratios[pair].append(t[a] / t[b])
                kind = "replacing" if replacing else "new output"
                figures = "  ".join(f"{p} {statistics.median(r):.3f}" for p, r in ratios.items())
                print(f"{w}x{h} {kind:10} ({rounds} rounds): {figures}", flush=True)


def peak_kib(argv, feed=None):
    """The peak resident set in KiB of argv run by GNU time (a small parent:
    a child's peak counts what it shared before its exec); feed: a file cat
    writes into argv's FIFO."""
    writer = subprocess.Popen(["sh", "-c", f'exec cat "{feed[0]}" > "{feed[1]}"']) if feed else None
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, capture_output=True, text=True)
    if writer:
        writer.wait()
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)}: {done.stderr}")
    return int(done.stderr.split()[-1])


def rss(tool, where):
    for side in (4096, 8192, 23170):
        with tempfile.TemporaryDirectory(dir=where) as work:
            raw = os.path.join(work, "in.raw")
            with open(raw, "wb") as f:
                if side == 23170:
                    f.truncate(side * side * 4)
                else:
                    subprocess.run(["head", "-c", str(side * side * 4), "/dev/urandom"], stdout=f, check=True)
            regular = peak_kib([tool, str(side), str(side), raw])
            fifo = os.path.join(work, "fifo.raw")
            os.mkfifo(fifo)
            piped = peak_kib([tool, str(side), str(side), fifo], feed=(raw, fifo))
            print(f"{side}x{side}: peak {regular} KiB from a regular file, {piped} KiB through a FIFO", flush=True)


def main():
    if sys.argv[1] == "--rss":
        rss(sys.argv[2], sys.argv[3])
    else:
        scale = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
        times(sys.argv[1], sys.argv[2], sys.argv[3], scale)


if __name__ == "__main__":
    main()
