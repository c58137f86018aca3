// The largest image the tool accepts, and the first one it refuses. The
// first needs 1.5 GiB of disk and, its input taken band by band, a few MiB
// of memory, on 32-bit systems too; it is skipped, with what was found,
// where less can be had; they carry the label "large".
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr std::int64_t side = 23170;  // 23170 x 23170 x 4 <= 2^31 - 1
constexpr std::int64_t stride = side * 3 + 2;

void put_pixel(int fd, std::int64_t x, std::int64_t y, const unsigned char rgbx[4])
{
    ASSERT_EQ(pwrite(fd, rgbx, 4, (y * side + x) * 4), 4);
}

bytes read_at(int fd, std::int64_t offset, std::size_t count)
{
    bytes data(count);
    EXPECT_EQ(pread(fd, data.data(), count, offset), static_cast<ssize_t>(count));
    return data;
}

// The memory a new process may obtain, and which limit says so: the least
// of the address-space and data limits, what the system reports available,
// and what each control group above this process allows beyond what its
// processes already hold (cgroup v2's memory.max less anon, or v1's).
struct memory_bound {
    std::uint64_t bytes = UINT64_MAX;
    std::string by;
    void at_most(std::uint64_t limit, const std::string &name)
    {
        if (limit < bytes) {
            bytes = limit;
            by = name;
        }
    }
};

// A "NAME VALUE" line's value from a file such as /proc/meminfo or
// memory.stat, times `unit`; nullopt when the file or the line is missing.
std::optional<std::uint64_t> field(const std::string &path, const std::string &name, std::uint64_t unit = 1)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        std::uint64_t value = 0;
        if (words >> key >> value && (key == name || key == name + ":")) {
            return value * unit;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> number_in(const std::string &path)
{
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

memory_bound memory_to_be_had()
{
    memory_bound bound;
    for (const auto &[resource, name] : {std::pair{RLIMIT_AS, "RLIMIT_AS (ulimit -v)"},
                                         std::pair{RLIMIT_DATA, "RLIMIT_DATA (ulimit -d)"}}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            bound.at_most(limit.rlim_cur, name);
        }
    }
    if (const auto available = field("/proc/meminfo", "MemAvailable", 1024)) {
        bound.at_most(*available, "MemAvailable in /proc/meminfo");
    }
    // This process's control group: "0::/PATH" (v2), or "N:memory:/PATH" (v1).
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool v2 = controllers.empty();
        if (!v2 && controllers.find("memory") == std::string::npos) {
            continue;
        }
        const std::string top = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        for (std::filesystem::path at = top + line.substr(second + 1);; at = at.parent_path()) {
            const std::string dir = at.string();
            const auto limit = number_in(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
            const auto held = field(dir + "/memory.stat", v2 ? "anon" : "total_rss");
            if (limit) {
                bound.at_most(*limit - std::min(*limit, held.value_or(0)),
                              "the control group's limit (" + dir + (v2 ? "/memory.max)" : "/memory.limit_in_bytes)"));
            }
            if (dir.size() <= top.size() || at == at.parent_path()) {
                break;
            }
        }
    }
    return bound;
}

std::string gib(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
    return text;
}

} // namespace

TEST(Largest, TheLargestSquareConverts)
{
    // A band's window of the input and its buffer, and room for the rest
    // (AddressSanitizer's shadow of what is touched: an eighth more).
    std::uint64_t memory = std::uint64_t{64} << 20;
#if defined(__SANITIZE_ADDRESS__)
    memory += memory / 8;
#endif
    const memory_bound can_have = memory_to_be_had();
    if (can_have.bytes < memory) {
        GTEST_SKIP() << "needs " << gib(memory) << " of memory, " << can_have.by << " leaves "
                     << gib(can_have.bytes);
    }
    const std::uint64_t disk = static_cast<std::uint64_t>(54 + side * stride) + (std::uint64_t{64} << 20);
    struct statvfs space {};
    const std::string temporary = std::filesystem::temp_directory_path().string();
    if (statvfs(temporary.c_str(), &space) == 0 && std::uint64_t{space.f_bavail} * space.f_frsize < disk) {
        GTEST_SKIP() << "needs " << gib(disk) << " of free disk in " << temporary << ", has "
                     << gib(std::uint64_t{space.f_bavail} * space.f_frsize);
    }
    scratch_dir dir;
    const std::string input = dir / "huge.raw";
    write_sparse_file(input, side * side * 4);
    const int fd = open(input.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char top_left[4] = {0x11, 0x12, 0x13, 0x14};
    const unsigned char top_right[4] = {0x21, 0x22, 0x23, 0x24};
    const unsigned char bottom_left[4] = {0x31, 0x32, 0x33, 0x34};
    const unsigned char bottom_right[4] = {0x41, 0x42, 0x43, 0x44};
    put_pixel(fd, 0, 0, top_left);
    put_pixel(fd, side - 1, 0, top_right);
    put_pixel(fd, 0, side - 1, bottom_left);
    put_pixel(fd, side - 1, side - 1, bottom_right);
    ASSERT_EQ(close(fd), 0);

    run_options options;
    options.cwd = dir.path;
#if !defined(__SANITIZE_ADDRESS__)
    if (!under_emulator()) {  // ASan and qemu-user reserve more than that
        options.memory_limit = memory;  // no room for the frame, read whole
    }
#endif
    const run_result r = run_tool({"23170", "23170", "huge.raw"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::remove(input.c_str());

    const std::string output = dir / "huge.bmp";
    const int out = open(output.c_str(), O_RDONLY);
    ASSERT_GE(out, 0);
    const std::int64_t size = lseek(out, 0, SEEK_END);
    EXPECT_EQ(size, 54 + side * stride);
    const bytes header = read_at(out, 0, 54);
    const auto field = [&](std::size_t at) {
        return std::uint32_t{header[at]} | std::uint32_t{header[at + 1]} << 8 |
               std::uint32_t{header[at + 2]} << 16 | std::uint32_t{header[at + 3]} << 24;
    };
    EXPECT_EQ(field(2), static_cast<std::uint32_t>(54 + side * stride));
    EXPECT_EQ(field(18), side);
    EXPECT_EQ(field(22), side);
    // The first stored row is the bottom of the picture, the last the top;
    // each ends in two zero padding bytes.
    const std::int64_t last_row = 54 + (side - 1) * stride;
    EXPECT_EQ(read_at(out, 54, 3), (bytes{0x33, 0x32, 0x31}));
    EXPECT_EQ(read_at(out, 54 + (side - 1) * 3, 5), (bytes{0x43, 0x42, 0x41, 0, 0}));
    EXPECT_EQ(read_at(out, last_row, 6), (bytes{0x13, 0x12, 0x11, 0, 0, 0}));
    EXPECT_EQ(read_at(out, last_row + (side - 1) * 3, 5), (bytes{0x23, 0x22, 0x21, 0, 0}));
    EXPECT_EQ(close(out), 0);
}

TEST(Largest, OnePixelMoreIsRefusedAtOnce)
{
    // The refusal comes before any allocation: it passes even under a
    // memory limit far below the image's size.
    scratch_dir dir;
    const std::string input = dir / "huge.raw";
    write_sparse_file(input, 23171 * side * 4);
    run_options options;
    options.cwd = dir.path;
#if !defined(__SANITIZE_ADDRESS__)
    if (!under_emulator()) {  // ASan and qemu-user reserve more than that
        options.memory_limit = std::uint64_t{64} << 20;
    }
#endif
    const run_result r = run_tool({"23171", "23170", "huge.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: 23171x23170: image too large: width x height x 4 is 2147488280 "
                     "bytes, at most 2147483647\n");
    // Counted, not read: the input is 2 GiB, more than a 32-bit test can hold.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}
