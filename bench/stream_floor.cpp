// The least streaming converter, the floor the tool is measured against
// (bench/stream.sh): bands of rows mapped from the input, bottom band
// first, each reordered into one buffer of about a megabyte (with the rows'
// padding) and written. No checks, no messages, no temporary file: the
// output is created, or truncated and written in place. Rows must fit a
// band (widths up to 349525).
//
//   stream_floor W H INPUT OUTPUT
#include "rgbx2bmp.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 5) {
        return 2;
    }
    const image_size size{std::atoi(argv[1]), std::atoi(argv[2])};
    const int in = open(argv[3], O_RDONLY);
    const int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    unsigned char header[54];
    make_bmp_header(size, header);
    const auto width = static_cast<std::size_t>(size.width);
    const auto stride = static_cast<std::size_t>(bmp_row_stride(size.width));
    const std::size_t band_rows = std::max<std::size_t>((std::size_t{1} << 20) / stride, 1);
    auto *buffer = static_cast<unsigned char *>(std::malloc(band_rows * stride));
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    iovec pieces[2] = {{header, sizeof header}, {buffer, 0}};
    int first = 0;  // the header goes with the first band
    for (auto bottom = static_cast<std::size_t>(size.height); bottom > 0;) {
        const std::size_t rows = std::min(band_rows, bottom);
        const std::size_t top = bottom - rows;
        const std::size_t offset = top * width * 4;
        const std::size_t lead = offset % page;
        const std::size_t span = lead + rows * width * 4;
        auto *window = static_cast<unsigned char *>(
            mmap(nullptr, span, PROT_READ, MAP_PRIVATE, in, static_cast<off_t>(offset - lead)));
        rgbx_rows_to_bgr(window + lead, width * 4, rows, width, width % 4, buffer, stride);
        munmap(window, span);
        pieces[1].iov_len = rows * stride;
        (void)!writev(out, pieces + first, 2 - first);
        first = 1;
        bottom = top;
    }
    close(in);
    close(out);
    return 0;
}
