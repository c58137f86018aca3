#include "support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <random>

namespace fs = std::filesystem;

namespace {

// Appends each skipped test and its reason, one line, to the file that
// RGBX2BMP_SKIP_LOG names; the suite's last test shows them
// (tests/skip_summary.sh).
class skip_recorder : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override
    {
        const char *log = std::getenv("RGBX2BMP_SKIP_LOG");
        if (log == nullptr || !test.result()->Skipped()) {
            return;
        }
        // A result can hold several parts, and the first skipped one supplies the reason.
        std::string reason;
        for (int i = 0; i < test.result()->total_part_count(); ++i) {
            const testing::TestPartResult &part = test.result()->GetTestPartResult(i);
            if (part.skipped()) {
                reason = part.message();
                break;
            }
        }
        // Keeps the log at one line per test; without a newline, find gives npos and substr keeps
        // the whole message.
        reason = reason.substr(0, reason.find('\n'));
        // Append mode keeps the lines written by earlier tests, since the file is opened anew for
        // each skip.
        std::ofstream out(log, std::ios::app);
        out << test.test_suite_name() << '.' << test.name() << ": " << reason << '\n';
    }
};

// Every test program links this file: the recorder is there before main.
const bool skips_recorded = [] {
    // The listener list takes ownership of the recorder, so nothing here deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new skip_recorder);
    return true;
}();

} // namespace

bgr_buffer bgr_of(const bytes &raw, image_size size)
{
    // The pixels are copied into a buffer of the library's own type, so `raw` stays as it was.
    rgbx_buffer in{allocate_pixels(raw.size()), raw.size()};
    std::memcpy(in.bytes.get(), raw.data(), raw.size());
    bgr_buffer out{};
    failure error;
    if (!rgbx_to_bgr(in, size, out, error)) {
        throw std::runtime_error(error.what + ": " + error.why);
    }
    return out;
}

std::string make_temp_dir(const std::string &prefix)
{
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(random() % 1000000000));
        // create_directory returns false when the directory already exists, so a name in use leads
        // to another draw and is never shared. Other errors throw at once.
        if (fs::create_directory(dir)) {
            return dir.string();
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

scratch_dir::scratch_dir() : path(make_temp_dir("rgbx2bmp-test")) {}

scratch_dir::~scratch_dir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void write_file(const std::string &path, const bytes &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // Flushing before the test brings out errors on data still in the stream's buffer. A failed
    // open is caught here too, because the stream is then already in a failed state.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_sparse_file(const std::string &path, std::int64_t size)
{
    // Creates the file or empties an old one first, so that resize_file only extends it and every
    // byte reads as zero.
    write_file(path, bytes{});
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

std::optional<bytes> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, bytes> snapshot(const std::string &dir)
{
    std::map<std::string, bytes> entries;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            // Subdirectories are not entered: only their presence is compared, not what they hold.
            entries[name] = bytes{'<', 'd', 'i', 'r', '>'};
        } else {
            // A file that cannot be opened is recorded as empty, so its name still counts in a
            // comparison.
            entries[name] = read_file(entry.path().string()).value_or(bytes{});
        }
    }
    return entries;
}

bytes test_data(const std::string &name)
{
    const auto content = read_file(std::string(RGBX2BMP_TEST_DATA) + "/" + name);
    if (!content) {
        throw std::runtime_error("cannot read the fixture tests/data/" + name);
    }
    return *content;
}

bytes test_picture(int width, int height)
{
    bytes raw;
    raw.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The casts wrap modulo 256, and no step is a multiple of 256, so neighbours stay
            // different: at y = 0 this byte is 1, 38, 75 for x = 0, 1, 2. XOR with a constant
            // keeps the fourth byte's differences as well.
            raw.push_back(static_cast<unsigned char>(x * 37 + y * 11 + 1));
            raw.push_back(static_cast<unsigned char>(x * 5 + y * 71 + 2));
            raw.push_back(static_cast<unsigned char>(x * 101 + y * 3 + 3));
            raw.push_back(static_cast<unsigned char>(0xA5 ^ (x * 13 + y)));
        }
    }
    return raw;
}

namespace {
void append_le(bytes &out, std::uint32_t value, int count)
{
    for (int i = 0; i < count; ++i) {
        // Lowest byte first, whatever the host's byte order: 174 in four bytes gives 174, 0, 0, 0.
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}
} // namespace

bytes reference_bmp(int width, int height, const bytes &rgbx)
{
    const std::size_t w = static_cast<std::size_t>(width);
    // Rows are filled up to a multiple of 4 bytes. Width 7 gives 21 bytes, 3 of padding and a
    // stride of 24, so 5 rows make a file of 54 + 120 = 174 bytes. The outer % 4 turns 4 into 0
    // when the row already fits, as with width 4.
    const std::size_t padding = (4 - (w * 3) % 4) % 4;
    const std::size_t stride = w * 3 + padding;
    bytes out;
    out.push_back('B');
    out.push_back('M');
    append_le(out, static_cast<std::uint32_t>(54 + stride * static_cast<std::size_t>(height)), 4);
    append_le(out, 0, 4);   // two reserved fields
    append_le(out, 54, 4);  // pixel data offset
    append_le(out, 40, 4);  // info header size
    append_le(out, static_cast<std::uint32_t>(width), 4);
    append_le(out, static_cast<std::uint32_t>(height), 4);
    append_le(out, 1, 2);   // planes
    append_le(out, 24, 2);  // bits per pixel
    out.insert(out.end(), 24, 0);  // compression, image size, resolution, colours
    // A positive height in the header means that the bottom row is stored first.
    for (int y = height - 1; y >= 0; --y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
            // Red and blue change places, and the fourth byte of the pixel is dropped.
            out.push_back(rgbx[at + 2]);
            out.push_back(rgbx[at + 1]);
            out.push_back(rgbx[at]);
        }
        out.insert(out.end(), padding, 0);
    }
    return out;
}

const char *tool_path()
{
    return RGBX2BMP_BINARY;
}

bool under_emulator()
{
    return RGBX2BMP_EMULATOR[0] != '\0';
}


void convert_ok(const scratch_dir &dir, const std::vector<std::string> &args,
                run_options options)
{
    // `options` is a copy, so setting the directory here does not reach the caller; any cwd passed
    // in is replaced.
    options.cwd = dir.path;
    const run_result r = run_tool(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

bytes hex(std::initializer_list<int> values)
{
    bytes out;
    for (const int v : values) {
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

std::string said(std::string what, int code)
{
    what += ": ";
    what += reason_text(code);
    return what;
}

void expect_failures(const std::vector<failure_case> &cases,
                     void (*prepare)(const scratch_dir &))
{
    for (const auto &c : cases) {
#ifdef _WIN32
        if (c.options.as_nobody || c.options.file_size_limit) {
            std::printf("skipped %s: POSIX only (another user, a file-size limit)\n", c.label);
            continue;
        }
#endif
        // Each case gets a fresh directory, so one case cannot affect the next.
        scratch_dir dir;
        write_file(dir / "pic.raw", test_picture(3, 2));
        write_file(dir / "short.raw", bytes(20, 7));
        write_file(dir / "old.raw", test_picture(16, 16));
        write_file(dir / "old.bmp", bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'});
        write_file(dir / "taken.raw", test_picture(3, 2));
        std::filesystem::create_directory(dir / "dir.raw");
        std::filesystem::create_directory(dir / "taken.bmp");
        if (prepare != nullptr) {
            prepare(dir);
        }
        // Taken after `prepare`, so that its changes belong to the starting state and are not
        // blamed on the tool.
        const auto before = snapshot(dir.path);
        run_options options = c.options;
        options.cwd = dir.path;
        const run_result r = run_tool(c.args, options);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_EQ(r.err, "rgbx2bmp: " + c.message + "\n") << c.label;
        EXPECT_EQ(snapshot(dir.path), before) << c.label;
    }
}

run_options file_size_limit(std::uint64_t limit)
{
    run_options options;
    options.file_size_limit = limit;
    return options;
}


run_result run_tool(const std::vector<std::string> &args, const run_options &options)
{
    // Needs a named variable, because finish_tool takes the running tool by non-const reference.
    running_tool run = start_tool(args, options);
    return finish_tool(run);
}

bytes earlier_output()
{
    return bytes(100, 0xEE);
}

void write_input_and_earlier(const scratch_dir &dir, const bytes &raw, bool earlier)
{
    write_file(dir / "pic.raw", raw);
    if (earlier) {
        write_file(dir / "pic.bmp", earlier_output());
    }
}

void expect_input_and_earlier_alone(const scratch_dir &dir, bool earlier)
{
    auto left = snapshot(dir.path);
    EXPECT_EQ(left.size(), earlier ? 2u : 1u);
    EXPECT_EQ(left.count("pic.raw"), 1u);
    if (earlier) {
        EXPECT_EQ(left["pic.bmp"], earlier_output());
    }
}
