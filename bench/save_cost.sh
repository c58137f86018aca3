#!/usr/bin/env bash
# What starting a replacement's data to disk costs: paired timings of the
# variants built by bench/save_variants.sh (main, none, write, wait,
# fdatasync) as ratios to REFERENCES (default: none, the same sources
# starting nothing to disk, and main),
# for a new output and a replacement at 64x64, 1920x1080 and 8192x8192, on
# this machine's disk (the directory TMPDIR or /tmp is on) and on XFS and
# ext4 loop images; then `strace -f -c` counts of the system calls of a new
# output and a replacement at 64x64 and 1920x1080, per variant.
# Loop images need root; without it only the disk is measured.
#   bench/save_cost.sh [VARIANTS-DIR]    (built into a scratch directory if none)
# Settings (environment): PLACES="disk xfs ext4" SIZES="64x64 1920x1080
#   8192x8192" VARIANTS="main none write wait fdatasync" REFERENCES=none,main
#   ROUNDS (default 200, 30 and 5 by size) STRACE=yes
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
places=${PLACES:-"disk xfs ext4"}
sizes=${SIZES:-"64x64 1920x1080 8192x8192"}
variants=${VARIANTS:-"main none write wait fdatasync"}
references=${REFERENCES:-none,main}
command -v strace >/dev/null || { echo "save_cost: strace is needed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/rgbx2bmp-save-cost-XXXXXX")"
cleanup() {
    for m in "$work"/mnt-*; do mountpoint -q "$m" 2>/dev/null && umount "$m"; done
    rm -rf "$work"
}
trap cleanup EXIT
variants_dir="${1:-}"
if [ -z "$variants_dir" ]; then
    variants_dir="$work/variants"
    "$root/bench/save_variants.sh" "$variants_dir" >/dev/null
fi
args=()
for v in $variants; do args+=("$v=$variants_dir/$v/rgbx2bmp"); done

rounds_for() {
    [ -n "${ROUNDS:-}" ] && { echo "$ROUNDS"; return; }
    case "$1" in 64x64) echo 200 ;; 1920x1080) echo 30 ;; *) echo 5 ;; esac
}

place_dir() { # PLACE: a directory there, made ready
    case "$1" in
        disk) mkdir -p "$work/disk" && echo "$work/disk" ;;
        *)
            [ "$(id -u)" = 0 ] || return 1
            truncate -s 3G "$work/$1.img"
            if [ "$1" = xfs ]; then mkfs.xfs -q -f "$work/$1.img"; else mkfs.ext4 -q -F "$work/$1.img"; fi
            mkdir -p "$work/mnt-$1" && mount -o loop "$work/$1.img" "$work/mnt-$1" && echo "$work/mnt-$1"
            ;;
    esac
}

echo "$(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $(uname -r), disk: $(findmnt -n -o SOURCE,FSTYPE -T "$work")"
echo "place	size	kind	variant	median ms	ratio to ${references//,/	ratio to }"
for place in $places; do
    dir=$(place_dir "$place") || { echo "save_cost: $place skipped (needs root)" >&2; continue; }
    for size in $sizes; do
        w=${size%x*} h=${size#*x}
        head -c $((w * h * 4)) /dev/urandom > "$dir/in.raw"
        for kind in new replacement; do
            /usr/bin/python3 "$root/bench/save_cost.py" "$dir" "$size" "$kind" "$(rounds_for "$size")" \
                "$references" "${args[@]}" | sed "s/^/$place\t/"
        done
        rm -f "$dir/in.raw"
    done
done

[ "${STRACE:-yes}" = yes ] || exit 0
# System calls, on the disk: the replacement's old output is the new one's.
echo
echo "strace -f -c: calls per run (total, then each call whose count differs between variants)"
dir="$work/strace"
mkdir -p "$dir"
for size in 64x64 1920x1080; do
    w=${size%x*} h=${size#*x}
    head -c $((w * h * 4)) /dev/urandom > "$dir/in.raw"
    for v in $variants; do
        ln -f "$dir/in.raw" "$dir/$v.raw"
        rm -f "$dir/$v.bmp"
        strace -f -c -o "$dir/$size-new-$v.txt" "$variants_dir/$v/rgbx2bmp" "$w" "$h" "$dir/$v.raw"
        strace -f -c -o "$dir/$size-replacement-$v.txt" "$variants_dir/$v/rgbx2bmp" "$w" "$h" "$dir/$v.raw"
    done
done
/usr/bin/python3 - "$dir" "$variants" <<'EOF'
import sys
directory, variants = sys.argv[1], sys.argv[2].split()
def counts(path):
    table = {}
    for line in open(path):
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            table[fields[-1]] = int(fields[3])
    return table
for size in ("64x64", "1920x1080"):
    for kind in ("new", "replacement"):
        tables = {v: counts(f"{directory}/{size}-{kind}-{v}.txt") for v in variants}
        names = sorted(set().union(*tables.values()))
        print(f"{size} {kind}: total " + ", ".join(f"{v} {sum(t.values())}" for v, t in tables.items()))
        for name in names:
            row = [tables[v].get(name, 0) for v in variants]
            if len(set(row)) > 1:
                print(f"    {name}: " + ", ".join(f"{v} {n}" for v, n in zip(variants, row)))
EOF
