#!/usr/bin/env bash
# Benchmarks rgbx2bmp against cp of the same raw file (the floor: the same
# bytes read, nearly as many written) and against the general-purpose
# converters that are installed, on 64x64, 1920x1080 and 8192x8192 frames.
# Both binaries of the package build (cmake/packaging.cmake) run: the static
# one of the tarball ("rgbx2bmp") and the hardened one of the .deb and .rpm,
# the C library shared ("rgbx2bmp-package"), each on its own copy of the
# input.
#
# Prints one table: tool, size, median wall time, ratio to cp, peak memory,
# and whether the tool's output decodes to the input's pixels. Then the
# paired rounds against the streaming floor and cp and the peak memory of
# bench/stream.py, and the microbenchmark of the reordering pass against
# memcpy.
#
# Needs hyperfine and GNU time; uses ImageMagick, ffmpeg, Pillow and netpbm
# when present (Debian: hyperfine time imagemagick ffmpeg python3-pil netpbm;
# the microbenchmark needs libbenchmark-dev).
#   bench/run.sh            all three sizes
#   SIZES="64x64" bench/run.sh
#   bench/startup.py STATIC PACKAGED 64    the paired start-up figure alone
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sizes=${SIZES:-"64x64 1920x1080 8192x8192"}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

for tool in hyperfine /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine time)" >&2; exit 1; }
done

cmake --preset package >/dev/null && cmake --build --preset package >/dev/null
tool="$root/build/package/portable/rgbx2bmp"
packaged="$root/build/package/rgbx2bmp"
work="$(mktemp -d "${TMPDIR:-/tmp}/rgbx2bmp-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
rows="$work/rows.tsv"
: > "$rows"

have() { command -v "$1" >/dev/null 2>&1; }
have_pillow() { "$python" -c 'import PIL' 2>/dev/null; }

# Runs of each command: many for small frames, fewer for big ones.
runs_for() {
    case "$1" in
        64x64) echo "--warmup 20 --runs 200" ;;
        1920x1080) echo "--warmup 3 --runs 30" ;;
        *) echo "--warmup 1 --runs 10" ;;
    esac
}

for size in $sizes; do
    w=${size%x*}
    h=${size#*x}
    dir="$work/$size"
    mkdir -p "$dir"
    head -c $((w * h * 4)) /dev/urandom > "$dir/in.raw"
    cp "$dir/in.raw" "$dir/pkg.raw"

    names=(rgbx2bmp rgbx2bmp-package cp)
    commands=("$tool $w $h $dir/in.raw" "$packaged $w $h $dir/pkg.raw" "cp $dir/in.raw $dir/copy.raw")
    outputs=("$dir/in.bmp" "$dir/pkg.bmp" "")
    if have convert; then
        names+=(ImageMagick)
        commands+=("convert -size ${w}x${h} -depth 8 rgba:$dir/in.raw -alpha off bmp3:$dir/magick.bmp")
        outputs+=("$dir/magick.bmp")
    fi
    if have ffmpeg; then
        names+=(ffmpeg)
        commands+=("ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb0 -s ${w}x${h} -i $dir/in.raw -frames:v 1 -update 1 -pix_fmt bgr24 $dir/ffmpeg.bmp")
        outputs+=("$dir/ffmpeg.bmp")
    fi
    if have_pillow; then
        names+=(Pillow)
        commands+=("$python -c \"from PIL import Image; Image.frombytes('RGB', ($w, $h), open('$dir/in.raw', 'rb').read(), 'raw', 'RGBX').save('$dir/pillow.bmp')\"")
        outputs+=("$dir/pillow.bmp")
    fi
    # Commands run without a shell, so that start-up costs are not hidden.
    args=()
    for i in "${!commands[@]}"; do
        args+=(-n "${names[$i]}" "${commands[$i]}")
    done
    # shellcheck disable=SC2046
    hyperfine -N --style none $(runs_for "$size") --export-json "$dir/direct.json" "${args[@]}" >/dev/null 2>"$dir/hyperfine.log" ||
        { cat "$dir/hyperfine.log" >&2; exit 1; }
    if have pamtopnm && have ppmtobmp; then
        names+=(netpbm)
        pipeline="{ printf 'P7\nWIDTH $w\nHEIGHT $h\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n'; cat $dir/in.raw; } | pamtopnm | ppmtobmp -bpp 24 2>/dev/null > $dir/netpbm.bmp"
        commands+=("$pipeline")
        outputs+=("$dir/netpbm.bmp")
        # A pipeline needs a shell; hyperfine subtracts the shell's own start-up.
        # shellcheck disable=SC2046
        hyperfine --style none $(runs_for "$size") --export-json "$dir/shell.json" -n netpbm "$pipeline" >/dev/null 2>"$dir/hyperfine.log" ||
            { cat "$dir/hyperfine.log" >&2; exit 1; }
    fi

    peaks="$dir/peaks.tsv"
    : > "$peaks"
    for i in "${!names[@]}"; do
        if [ "${names[$i]}" = netpbm ]; then
            peak=$(/usr/bin/time -f %M sh -c "${commands[$i]}" 2>&1 >/dev/null | tail -1)
        else
            peak=$(eval "/usr/bin/time -f %M ${commands[$i]}" 2>&1 >/dev/null | tail -1)
        fi
        printf '%s\t%s\t%s\n' "${names[$i]}" "$peak" "${outputs[$i]}" >> "$peaks"
    done
    "$python" "$root/bench/report.py" collect "$dir" "$size" "$peaks" "$rows"
    rm -f "$dir"/*.bmp "$dir/copy.raw"
done

"$python" "$root/bench/report.py" table "$rows" "$(date -u +%Y-%m-%d)" "$(nproc) cores, $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

# The start-up figure of both binaries, in paired rounds (bench/startup.py):
# steadier than the table's separate runs on a machine that is busy. On
# tmpfs, then on the disk of the temporary directory, where replacing the
# output waits for its data to reach the disk.
if [[ " $sizes " == *" 64x64 "* ]]; then
    for where in /dev/shm "${TMPDIR:-/tmp}"; do
        [ -d "$where" ] || continue
        echo
        echo "in $where ($(findmnt -no FSTYPE --target "$where" | tail -n 1)):"
        TMPDIR="$where" "$python" "$root/bench/startup.py" "$tool" "$packaged" 64
    done
fi

if cmake --preset bench >/dev/null 2>&1 && cmake --build --preset bench >/dev/null 2>&1; then
    # The tool against the least streaming program and cp, paired, on tmpfs
    # and on the disk of the temporary directory; its peak memory from a
    # file and through a FIFO (bench/stream.py).
    for where in /dev/shm "${TMPDIR:-/tmp}"; do
        [ -d "$where" ] || continue
        echo
        echo "Paired against the streaming floor and cp, in $where:"
        "$python" "$root/bench/stream.py" "$tool" "$root/build/bench/stream_floor" "$where"
    done
    echo
    "$python" "$root/bench/stream.py" --rss "$tool" "${TMPDIR:-/tmp}"
    echo
    echo "Reordering pass against memcpy of the same input bytes:"
    "$root/build/bench/bench/reorder_bench" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true --benchmark_filter='_warm/(1440|8192)' 2>/dev/null |
        awk '/_median/ { split($1, name, "[_/]"); time[name[1] "/" name[3]] = $2; print }
             END { for (side in time) if (side ~ /^reorder/) { m = side; sub("reorder", "memcpy", m);
                   printf "reorder / memcpy, %s: %.2f\n", side, time[side] / time[m] } }' 
else
    echo "bench: microbenchmark skipped (libbenchmark-dev not installed)" >&2
fi
