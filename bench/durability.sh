#!/usr/bin/env bash
# What a power cut leaves of a replaced output: old picture, new picture,
# empty or torn, per file system, variant of the tool and moment of the cut.
#
# Each trial, on a fresh mount of a loop image (ext4, XFS, btrfs):
#   1. the old picture is written as pic.bmp (and, for the case `linked`,
#      given a second hard link, so that the tool writes it in place), the
#      new input pic.raw beside it, and both made durable (syncfs);
#   2. the variant replaces pic.bmp (the reference `cp` copies the new
#      picture over it, a plain truncate and write);
#   3. with fsync `yes` another program writes and fsyncs a file on that
#      file system at once (a log, a database: on XFS this forces the log
#      that holds the rename); with `loop` it does so over and over from
#      before the run until the cut, so that one falls between the rename
#      and the end of the data's writing;
#   4. after DELAY seconds the power is cut: FS_IOC_SHUTDOWN with
#      FS_SHUTDOWN_FLAG_NOLOGFLUSH where the file system has it (ext4, XFS);
#      else (btrfs) the host file system holding the image is frozen and the
#      image copied as it is on "disk" at that moment;
#   5. the file system is mounted again (its journal replayed) and pic.bmp
#      compared with the old and the new picture.
# Counts are printed per file system, case, variant, fsync and delay as
# old/new/empty/torn/missing; any empty, torn or missing is a failure.
#
# Needs root, loop devices, mkfs.ext4, mkfs.xfs, mkfs.btrfs, fsfreeze, g++.
#   bench/durability.sh [VARIANTS-DIR]   variants built by save_variants.sh
#                                        (into a scratch directory if none)
# Settings (environment): FSES="ext4 xfs btrfs" CASES="replace linked"
#   VARIANTS="main none write wait fdatasync cp" FSYNCS="no yes" (or loop)
#   DELAYS="0 0.1 1 6" TRIALS=3 SIZE=1920x1080 CUT=auto (or copy: the
#   freeze-and-copy cut everywhere)
# The file systems run side by side, each in its own loop images. A run of
# the defaults takes about 10 minutes. Starting the data without waiting
# (`write`) and waiting for it (`wait`) part only where the data is still
# being written when the log is forced:
#   SIZE=4096x4096 FSES="xfs ext4" FSYNCS=loop DELAYS=0 TRIALS=15 bench/durability.sh
# Run a copy of this script when editing it meanwhile (bash reads it as it
# goes).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fses=${FSES:-"ext4 xfs btrfs"}
cases=${CASES:-"replace linked"}
fsyncs=${FSYNCS:-"no yes"}
delays=${DELAYS:-"0 0.1 1 6"}
trials=${TRIALS:-3}
size=${SIZE:-1920x1080}
cut=${CUT:-auto}
w=${size%x*}
h=${size#*x}

[ "$(id -u)" = 0 ] || { echo "durability: needs root (loop devices, mounts)" >&2; exit 1; }
for tool in losetup mkfs.ext4 mkfs.xfs mkfs.btrfs fsfreeze g++; do
    command -v "$tool" >/dev/null || { echo "durability: $tool is needed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/rgbx2bmp-durability-XXXXXX")"
cleanup() {
    # The file systems' runs first, then every mount under the scratch
    # directory, deepest first; nothing is removed while one stays.
    local pid m
    for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
    wait || true
    for m in "$work"/*/host; do fsfreeze -u "$m" 2>/dev/null || true; done
    for m in $(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r); do
        umount "$m" 2>/dev/null || umount -l "$m" || true
    done
    if awk -v w="$work/" 'index($2, w) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        echo "durability: $work is still mounted, left as it is" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

variants_dir="${1:-}"
if [ -z "$variants_dir" ]; then
    variants_dir="$work/variants"
    "$root/bench/save_variants.sh" "$variants_dir" >/dev/null
fi
variants=${VARIANTS:-"main none write wait fdatasync cp"}

# The power cut: FS_IOC_SHUTDOWN (_IOR('X', 125, __u32)) with
# FS_SHUTDOWN_FLAG_NOLOGFLUSH (2): nothing more reaches the disk, not even
# the log in memory.
cat > "$work/shutdown.cpp" <<'EOF'
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
int main(int argc, char **argv)
{
    const int fd = argc == 2 ? open(argv[1], O_RDONLY | O_DIRECTORY) : -1;
    std::uint32_t flags = 2;
    if (fd < 0 || ioctl(fd, _IOR('X', 125, std::uint32_t), &flags) != 0) {
        std::perror("shutdown");
        return 1;
    }
    return 0;
}
EOF
g++ -O2 -o "$work/shutdown" "$work/shutdown.cpp"

# The pictures: the old one and the new one, made by main's tool (any
# variant writes the same bytes).
head -c $((w * h * 4)) /dev/urandom > "$work/old.raw"
head -c $((w * h * 4)) /dev/urandom > "$work/new.raw"
"$variants_dir/tree/rgbx2bmp" "$w" "$h" "$work/old.raw"
"$variants_dir/tree/rgbx2bmp" "$w" "$h" "$work/new.raw"

# Room for the input, the old and new outputs and more (XFS wants 300 MiB).
image_size() {
    local need=$((w * h * 4 * 5 / 1048576 + 128))
    [ "$1" = xfs ] && [ "$need" -lt 320 ] && need=320
    [ "$1" = btrfs ] && [ "$need" -lt 256 ] && need=256
    echo "${need}M"
}

# One file system: a host ext4 image (so that the btrfs cut can freeze what
# holds its image), the file system's image inside it, every trial.
run_fs() {
    local fs=$1 dir="$work/$1"
    mkdir -p "$dir/host" "$dir/mnt"
    truncate -s 2G "$dir/host.img"
    mkfs.ext4 -q -F "$dir/host.img"
    mount -o loop "$dir/host.img" "$dir/host"
    truncate -s "$(image_size "$fs")" "$dir/host/fs.img"
    case "$fs" in
        ext4) mkfs.ext4 -q -F "$dir/host/fs.img" ;;
        xfs) mkfs.xfs -q -f "$dir/host/fs.img" ;;
        btrfs) mkfs.btrfs -q -f "$dir/host/fs.img" >/dev/null ;;
    esac
    local method=$cut
    if [ "$method" = auto ]; then
        mount -o loop "$dir/host/fs.img" "$dir/mnt"
        if "$work/shutdown" "$dir/mnt" 2>/dev/null; then method=shutdown; else method=copy; fi
        umount "$dir/mnt"
    fi
    echo "# $fs: cut by $method" >&2
    local case variant fsync delay trial state
    for trial in $(seq "$trials"); do
    for case in $cases; do
    for variant in $variants; do
    for fsync in $fsyncs; do
    for delay in $delays; do
        mount -o loop "$dir/host/fs.img" "$dir/mnt"
        rm -rf "$dir/mnt/d" && mkdir "$dir/mnt/d"
        cp "$work/old.bmp" "$dir/mnt/d/pic.bmp"
        [ "$case" = linked ] && ln "$dir/mnt/d/pic.bmp" "$dir/mnt/d/link.bmp"
        cp "$work/new.raw" "$dir/mnt/d/pic.raw"
        sync -f "$dir/mnt/d/pic.bmp"
        local looping=
        if [ "$fsync" = loop ]; then
            rm -f "$dir/stop"
            (while [ ! -e "$dir/stop" ]; do dd if=/dev/zero of="$dir/mnt/log" bs=4k count=1 conv=fsync status=none 2>/dev/null || exit 0; done) &
            looping=$!
        fi
        if [ "$variant" = cp ]; then
            cp "$work/new.bmp" "$dir/mnt/d/pic.bmp"
        else
            "$variants_dir/$variant/rgbx2bmp" "$w" "$h" "$dir/mnt/d/pic.raw"
        fi
        [ "$fsync" = yes ] && dd if=/dev/zero of="$dir/mnt/log" bs=4k count=1 conv=fsync status=none
        sleep "$delay"
        if [ "$method" = shutdown ]; then
            "$work/shutdown" "$dir/mnt"
            [ -z "$looping" ] || { touch "$dir/stop"; wait "$looping" || true; }
            umount "$dir/mnt"
            mount -o loop "$dir/host/fs.img" "$dir/mnt"
        else
            fsfreeze -f "$dir/host"
            cp --sparse=always "$dir/host/fs.img" "$dir/cut.img" # outside the frozen host
            fsfreeze -u "$dir/host"
            [ -z "$looping" ] || { touch "$dir/stop"; wait "$looping" || true; }
            umount "$dir/mnt"
            mount -o loop "$dir/cut.img" "$dir/mnt"
        fi
        if [ ! -e "$dir/mnt/d/pic.bmp" ]; then state=missing
        elif cmp -s "$dir/mnt/d/pic.bmp" "$work/new.bmp"; then state=new
        elif cmp -s "$dir/mnt/d/pic.bmp" "$work/old.bmp"; then state=old
        elif [ ! -s "$dir/mnt/d/pic.bmp" ]; then state=empty
        else state=torn
        fi
        umount "$dir/mnt"
        rm -f "$dir/cut.img"
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$fs" "$case" "$variant" "$fsync" "$delay" "$state" >> "$work/results.tsv"
    done; done; done; done; done
    umount "$dir/host"
}

: > "$work/results.tsv"
pids=()
for fs in $fses; do
    run_fs "$fs" & pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
[ "$status" = 0 ] || { echo "durability: a file system's run failed" >&2; exit 1; }

/usr/bin/python3 - "$work/results.tsv" "$size" <<'EOF'
import collections, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
counts = collections.defaultdict(collections.Counter)
for fs, case, variant, fsync, delay, state in rows:
    counts[(fs, case, variant, fsync, delay)][state] += 1
print(f"{sys.argv[2]} picture; cells: old/new/empty/torn/missing")
bad = collections.Counter()
for (fs, case, variant, fsync, delay), c in sorted(counts.items()):
    flag = "" if c["empty"] + c["torn"] + c["missing"] == 0 else "  <- LOST"
    bad[(fs, case, variant)] += c["empty"] + c["torn"] + c["missing"]
    print(f"{fs:6} {case:8} {variant:10} fsync={fsync:3} delay={delay:4}  "
          f"{c['old']}/{c['new']}/{c['empty']}/{c['torn']}/{c['missing']}{flag}")
print()
print("Trials that lost the picture (empty, torn or missing), per variant:")
for variant in dict.fromkeys(v for _, _, v, _, _, _ in rows):
    cells = ", ".join(f"{fs} {case} {n}" for (fs, case, v), n in sorted(bad.items()) if v == variant)
    print(f"  {variant:10} {sum(n for (_, _, v), n in bad.items() if v == variant):3}   ({cells})")
EOF
