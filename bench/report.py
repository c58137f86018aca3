#!/usr/bin/env python3
"""Collects hyperfine results and prints the benchmark table.

collect DIR SIZE PEAKS ROWS: medians from DIR/*.json, peak memory and
    output files from PEAKS (tool, KiB, output), checks that every output
    decodes to the input's pixels, appends rows to ROWS.
table ROWS DATE MACHINE: prints the table and the targets.
"""
import glob
import json
import sys


def decoded_pixels(path):
    """The RGB bytes of an image file, or None when it cannot be decoded."""
    try:
        from PIL import Image
    except ImportError:
        return None
    with Image.open(path) as image:
        return image.convert("RGB").tobytes()


def collect(directory, size, peaks, rows):
    medians = {}
    for name in glob.glob(directory + "/*.json"):
        with open(name) as f:
            for result in json.load(f)["results"]:
                medians[result["command"]] = result["median"]
    width, height = (int(v) for v in size.split("x"))
    expected = None
    try:
        from PIL import Image
        with open(directory + "/in.raw", "rb") as f:
            expected = Image.frombytes("RGB", (width, height), f.read(), "raw", "RGBX").tobytes()
    except ImportError:
        pass
    with open(peaks) as f, open(rows, "a") as out:
        for line in f:
            tool, peak, output = line.rstrip("\n").split("\t")
            if not output:
                check = "-"
            elif expected is None:
                check = "unchecked"
            else:
                check = "same" if decoded_pixels(output) == expected else "DIFFERENT"
            out.write(f"{tool}\t{size}\t{medians[tool]}\t{peak}\t{check}\n")


def table(rows, date, machine):
    data = []
    with open(rows) as f:
        for line in f:
            tool, size, median, peak, check = line.rstrip("\n").split("\t")
            data.append((tool, size, float(median), int(peak), check))
    cp = {size: median for tool, size, median, _, _ in data if tool == "cp"}
    print(f"{date}, {machine}")
    print()
    print("| tool | size | median | ratio to cp | peak memory | pixels |")
    print("|---|---|---:|---:|---:|---|")
    for tool, size, median, peak, check in data:
        print(f"| {tool} | {size} | {median * 1000:.1f} ms | {median / cp[size]:.2f} | "
              f"{peak / 1024:.1f} MiB | {check} |")
    print()
    ours = {size: (median, peak) for tool, size, median, peak, _ in data if tool == "rgbx2bmp"}
    packaged = {size: median for tool, size, median, _, _ in data if tool == "rgbx2bmp-package"}
    others = {(tool, size): median for tool, size, median, _, _ in data}

    def report(label, value, limit, better):
        ok = value <= limit if better == "low" else value >= limit
        sign = "<=" if better == "low" else ">="
        print(f"{'met ' if ok else 'MISSED'} {label}: {value:.2f} (target {sign} {limit})")

    if "8192x8192" in ours:
        report("8192x8192 time / cp", ours["8192x8192"][0] / cp["8192x8192"], 1.5, "low")
    if "64x64" in ours:
        report("64x64 time / cp", ours["64x64"][0] / cp["64x64"], 0.8, "low")
    if "64x64" in packaged:
        report("64x64 packaged binary's time / cp", packaged["64x64"] / cp["64x64"], 0.8, "low")
        print(f"     64x64 packaged / static binary: {packaged['64x64'] / ours['64x64'][0]:.2f}")
    if "1920x1080" in ours:
        t = ours["1920x1080"][0]
        if ("ImageMagick", "1920x1080") in others:
            report("1920x1080 ImageMagick / rgbx2bmp", others[("ImageMagick", "1920x1080")] / t, 3, "high")
        if ("ffmpeg", "1920x1080") in others:
            report("1920x1080 ffmpeg / rgbx2bmp", others[("ffmpeg", "1920x1080")] / t, 5, "high")
    for size, (_, peak) in ours.items():
        w, h = (int(v) for v in size.split("x"))
        limit = (7 * w * h + 4 * 1024 * 1024) / 1024
        report(f"{size} peak memory / (7 bytes per pixel + 4 MiB)", peak / limit, 1.0, "low")


if __name__ == "__main__":
    if sys.argv[1] == "collect":
        collect(*sys.argv[2:6])
    else:
        table(*sys.argv[2:5])
