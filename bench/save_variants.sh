#!/usr/bin/env bash
# Builds the tool in the variants that bench/durability.sh and
# bench/save_cost.sh compare, each a release build of this checkout's
# sources copied aside (nothing here is ever committed to src/):
#   tree       the sources as they are
#   none       nothing started to disk
#   write      sync_file_range(SYNC_FILE_RANGE_WRITE) of a replacement's
#              data before its rename over the old file and after an
#              in-place write
#   wait       the same with WAIT_BEFORE | WRITE | WAIT_AFTER
#   fdatasync  the same with fdatasync
# and, when there is a checkout of main at MAIN (default /work/main),
# `main`: main as it is, built in /tmp/mainbuild.
# Where the sources start a replacement's data to disk through the
# posix_calls seam (data_to_disk, src/platform_posix.cpp), a variant
# changes that one call; in sources from before it, a small patch of
# src/save_posix.cpp adds the call (below). A variant whose lines are not
# found is not built.
#   bench/save_variants.sh OUT      builds into OUT/NAME/rgbx2bmp,
#                                   prints the names built
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: save_variants.sh OUT}"
main="${MAIN:-/work/main}"
mkdir -p "$out"

build() { # NAME SOURCE-DIR
    cmake -S "$2" -B "$out/$1/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$out/$1/build" -j6 --target rgbx2bmp >/dev/null
    ln -sf "$out/$1/build/rgbx2bmp" "$out/$1/rgbx2bmp"
    echo "$1"
}

if [ -d "$main/src" ]; then
    cmake -S "$main" -B /tmp/mainbuild -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build /tmp/mainbuild -j6 --target rgbx2bmp >/dev/null
    mkdir -p "$out/main" && ln -sf /tmp/mainbuild/rgbx2bmp "$out/main/rgbx2bmp"
    echo main
fi

copy() { # NAME: the checkout's sources, as they are on disk, into OUT/NAME/src
    rm -rf "$out/$1/src" && mkdir -p "$out/$1/src"
    (cd "$root" && tar -cf - --exclude=./build --exclude=./.git .) | tar -xf - -C "$out/$1/src"
}

copy tree && build tree "$out/tree/src"

for variant in none write wait fdatasync; do
    copy "$variant"
    if ! /usr/bin/python3 - "$out/$variant/src/src" "$variant" <<'EOF'
import sys
src, variant = sys.argv[1], sys.argv[2]
call = {
    "none": "0",
    "write": "sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE)",
    "wait": "sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)",
    "fdatasync": "fdatasync(fd)",
}[variant]
seam = src + "/platform_posix.cpp"
text = open(seam).read()
import re
started = re.compile(r"return ::sync_file_range\(fd, 0, 0, [A-Z_ |]+\);")
if len(started.findall(text)) == 1:
    open(seam, "w").write(started.sub(lambda _: "(void)fd;\n    return " + call + ";", text))
    sys.exit(0)
path = src + "/save_posix.cpp"
text = open(path).read()
edits = [
    ("#include <unistd.h>\n",
     "#include <unistd.h>\nnamespace { int start_to_disk(int fd) { (void)fd; return " + call + "; } }\n"),
    # a replacement's data, before the rename over the old file
    ("    result r{outcome::saved};\n    let_go(old);\n",
     "    result r{outcome::saved};\n    if (old.exists) {\n        (void)start_to_disk(fd);\n    }\n    let_go(old);\n"),
    # an old file written in place
    ("    if (!write_whole(old.fd, regular, j, code)) {\n        return {outcome::failed, code};\n    }\n",
     "    if (!write_whole(old.fd, regular, j, code)) {\n        return {outcome::failed, code};\n    }\n    if (regular) {\n        (void)start_to_disk(old.fd);\n    }\n"),
]
for before, after in edits:
    if text.count(before) != 1:
        sys.exit(f"save_variants: {src} has neither start_to_disk in the seam nor the lines patched ({variant})")
    text = text.replace(before, after)
open(path, "w").write(text)
EOF
    then
        rm -rf "${out:?}/$variant"
        continue
    fi
    build "$variant" "$out/$variant/src"
done
