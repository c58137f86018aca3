// The real binary, run the way a user runs it, in a scratch directory.
#include "platform.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <sys/stat.h>

// Cases that rest on POSIX alone (another user, resource limits, the umask,
// closed descriptors, /dev/full) are skipped on Windows with that reason.
#ifdef _WIN32
#define POSIX_ONLY(why) GTEST_SKIP() << "POSIX only: " << why
#else
// Expands to an empty statement, so a test can begin with it on either platform. The Windows form
// returns from the enclosing function, so it has to stand in the test body itself, ahead of the
// work it guards.
#define POSIX_ONLY(why) static_cast<void>(0)
#endif

namespace {

// Runs the tool in `dir` and expects success: status 0, nothing printed.
void convert_ok(const scratch_dir &dir, const std::vector<std::string> &args,
                run_options options = {})
{
    // Replaces whatever directory the caller set, so file names in args are relative to the
    // scratch directory. The options are a copy; the caller's stay as they were.
    options.cwd = dir.path;
    const run_result r = run_tool(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Builds a byte string from int literals, which spares the callers a cast for each value. Values
// are expected in 0 to 255; the conversion to unsigned char would drop higher bits, turning 0x1FF
// into 0xFF.
bytes hex(std::initializer_list<int> values)
{
    bytes out;
    for (const int v : values) {
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// "WHAT: the system's reason for CODE", as this platform words it.
std::string said(std::string what, int code)
{
    what += ": ";
    what += reason_text(code);
    return what;
}

// unsigned, not mode_t: MSVC's C library has no mode_t.
unsigned file_mode(const std::string &path)
{
    struct stat info {};
    // Keeps the permission, set-id and sticky bits and drops the file type, so a regular file's
    // 0100644 becomes 0644. A failed stat also gives 0, which the caller cannot tell from a file
    // of mode 0.
    return stat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode) & 07777u : 0u;
}

} // namespace

// Any count other than three arguments must print the usage line on standard output with status 0,
// so a wrong count is not treated as a failure.
TEST(Usage, WrongArgumentCountPrintsTheUsageLineAndTouchesNothing)
{
    const std::vector<std::vector<std::string>> counts = {
        {}, {"3"}, {"3", "2"}, {"3", "2", "in.raw", "extra"}, {"3", "2", "in.raw", "a", "b"}};
    for (const auto &args : counts) {
        scratch_dir dir;
        // With a usable 3x2 input in place, a tool that merely ignored extra arguments would
        // convert it, and the new output would show in the snapshot.
        write_file(dir / "in.raw", test_picture(3, 2));
        const auto before = snapshot(dir.path);
        run_options options;
        options.argv0 = "conv";
        options.cwd = dir.path;
        const run_result r = run_tool(args, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Usage:conv W H <filename>\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(dir.path), before) << args.size() << " arguments";
    }
}

// The name is printed with its directory part, not cut down to the last component.
TEST(Usage, TheProgramNameIsShownAsInvoked)
{
    run_options options;
    options.argv0 = "./bin/rgbx2bmp";
    EXPECT_EQ(run_tool({}, options).out, "Usage:./bin/rgbx2bmp W H <filename>\n");
}

// /dev/full can be opened but refuses writes for lack of space. The tool must notice the lost
// usage line and turn the usual status 0 into 1. The error line begins with the fixed name
// rgbx2bmp.
TEST(Usage, AFailedWriteOfTheUsageLineIsReported)
{
    POSIX_ONLY("/dev/full");
    run_options options;
    options.stdout_path = "/dev/full";
    const run_result r = run_tool({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: standard output: No space left on device\n");
}

TEST(Convert, TwoByTwoExampleGivesTheExactBytes)
{
    scratch_dir dir;
    write_file(dir / "tiny.raw", hex({0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13,
                                      0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32, 0x33}));
    convert_ok(dir, {"2", "2", "tiny.raw"});
    // The size field 0x46 is 70: 54 header bytes and two rows of 8. The pixel offset 0x36 is 54.
    // These 30 bytes and the 24 zeros appended next make up the header.
    bytes expected = hex({0x42, 0x4D, 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0,
                          0x28, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x18, 0});
    expected.insert(expected.end(), 24, 0);
    // The bottom row comes first, each pixel turned from 20 21 22 23 into 22 21 20 with its fourth
    // byte dropped. Two pixels fill 6 bytes, so two zeros bring the row to 8.
    const bytes rows = hex({0x22, 0x21, 0x20, 0x32, 0x31, 0x30, 0, 0,
                            0x02, 0x01, 0x00, 0x12, 0x11, 0x10, 0, 0});
    expected.insert(expected.end(), rows.begin(), rows.end());
    EXPECT_EQ(read_file(dir / "tiny.bmp"), expected);
    // The input and the output; a temporary file left behind would be a third entry.
    EXPECT_EQ(snapshot(dir.path).size(), 2u);
}

TEST(Convert, OnePixel)
{
    scratch_dir dir;
    write_file(dir / "one.raw", hex({0x11, 0x22, 0x33, 0x44}));
    convert_ok(dir, {"1", "1", "one.raw"});
    const auto out = read_file(dir / "one.bmp");
    // An ASSERT, because the lines below dereference the optional and would have nothing to read
    // if the output were missing.
    ASSERT_TRUE(out);
    // 54 header bytes, 3 of colour and 1 of padding.
    ASSERT_EQ(out->size(), 58u);
    EXPECT_EQ((*out)[2], 58);
    EXPECT_EQ(bytes(out->begin() + 54, out->end()), hex({0x33, 0x22, 0x11, 0x00}));
}

TEST(Convert, RedOnBlueSixByFive)
{
    // Odd width (two padding bytes), a red block in the top left corner and
    // a green pixel at the bottom right: a flip, a mirror, a channel swap or
    // a padding fault each changes the file.
    scratch_dir dir;
    // The fourth bytes differ between the colours (0x00, 0x80, 0xFF), so one that leaked into the
    // output would not pass for padding.
    static constexpr unsigned char red[4] = {0xFF, 0x00, 0x00, 0x00};
    static constexpr unsigned char green[4] = {0x00, 0xFF, 0x00, 0x80};
    static constexpr unsigned char blue[4] = {0x00, 0x00, 0xFF, 0xFF};
    bytes raw;
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            // Red covers columns 0 and 1 of rows 0 to 2, green is the single pixel at column 5 of
            // row 4, and the rest is blue.
            const unsigned char *pixel = x < 2 && y < 3 ? red : x == 5 && y == 4 ? green : blue;
            for (int i = 0; i < 4; ++i) {
                raw.push_back(pixel[i]);
            }
        }
    }
    write_file(dir / "flag.raw", raw);
    convert_ok(dir, {"6", "5", "flag.raw"});
    const auto out = read_file(dir / "flag.bmp");
    ASSERT_TRUE(out);
    // Six pixels take 18 bytes and 2 of padding, so a row is 20 bytes and the file 154. The stored
    // rows begin at 54, 74, 94, 114 and 134, which gives the ranges compared below.
    ASSERT_EQ(out->size(), 54u + 5 * 20);
    // First stored row is the bottom one: blue, ..., then green at x = 5.
    EXPECT_EQ(bytes(out->begin() + 54, out->begin() + 74),
              hex({0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0}));
    // Last stored row is the top one: red, red, then blue.
    EXPECT_EQ(bytes(out->begin() + 134, out->end()),
              hex({0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(out, reference_bmp(6, 5, raw));
}

TEST(Convert, EveryPaddingAndShapeMatchesTheReference)
{
    // Padding equals the width mod 4, and the widths give all four remainders: 4, 8 and 640 need
    // none, 33 takes 99 bytes and 1 of padding. Single rows and a single column are among the
    // shapes.
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, 7}, {6, 1},
                                         {7, 3}, {8, 2}, {1, 9}, {33, 17}, {640, 3}};
    for (const auto &[w, h] : sizes) {
        scratch_dir dir;
        const bytes raw = test_picture(w, h);
        write_file(dir / "pic.raw", raw);
        convert_ok(dir, {std::to_string(w), std::to_string(h), "pic.raw"});
        EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(w, h, raw)) << w << "x" << h;
    }
}

TEST(Convert, ArgumentsAreParsedLikeAtoi)
{
    // Each pair must be read as 3 and 2: parsing skips leading white space and zeros and stops at
    // the first character that is not a digit, so "2.9" is cut to 2, not rounded.
    const std::pair<std::string, std::string> args[] = {
        {"3x", "2"}, {"+3", "2"}, {"3.5", "2.9"}, {" 3", "\t2rows"}, {"003", "02"}};
    scratch_dir dir;
    const bytes raw = test_picture(3, 2);
    write_file(dir / "pic.raw", raw);
    for (const auto &[w, h] : args) {
        // The pairs share one directory, so the earlier output has to go, or a run that wrote
        // nothing could pass on the previous result.
        std::filesystem::remove(dir / "pic.bmp");
        convert_ok(dir, {w, h, "pic.raw"});
        EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(3, 2, raw)) << w << " " << h;
    }
}

// A dimension of 0 is valid and gives a file of 54 bytes, while the header still records the other
// dimension in full. Text that atoi reads as 0, such as "abc" or "0x10", takes the same path.
TEST(Convert, ZeroDimensionsGiveTheHeadersOnly)
{
    const std::pair<std::string, std::string> args[] = {
        {"0", "2"}, {"3", "0"}, {"abc", "2"}, {"0x10", "5"}, {"0", "2147483647"},
        {"2147483647", "0"}};
    for (const auto &[w, h] : args) {
        scratch_dir dir;
        write_file(dir / "pic.raw", bytes{1, 2});  // shorter than any pixel
        convert_ok(dir, {w, h, "pic.raw"});
        const auto out = read_file(dir / "pic.bmp");
        ASSERT_TRUE(out) << w << " " << h;
        ASSERT_EQ(out->size(), 54u);
        EXPECT_EQ((*out)[2], 54);
        std::int32_t width = 0;
        std::int32_t height = 0;
        // Little-endian fields at offsets 18 and 22 are read from their highest byte down. The
        // largest value folds as 127, 32767, 8388607, 2147483647, so the int32 does not overflow
        // on the way.
        for (int i = 3; i >= 0; --i) {
            width = width * 256 + (*out)[static_cast<std::size_t>(18 + i)];
            height = height * 256 + (*out)[static_cast<std::size_t>(22 + i)];
        }
        EXPECT_EQ(width, std::atoi(w.c_str()));
        EXPECT_EQ(height, std::atoi(h.c_str()));
    }
}

TEST(Convert, AnInputOfMoreThanTwoGibibytes)
{
    // Needs 64-bit file sizes on 32-bit systems too; the file is sparse.
    scratch_dir dir;
    const bytes raw = test_picture(2, 2);
    write_file(dir / "capture.raw", raw);
    // The size becomes 2147487744, which a signed 32-bit file size cannot hold. The picture needs
    // the first 16 bytes; the zeros that the resize adds count as trailing bytes.
    std::filesystem::resize_file(dir / "capture.raw", (std::uintmax_t{1} << 31) + 4096);
    convert_ok(dir, {"2", "2", "capture.raw"});
    EXPECT_EQ(read_file(dir / "capture.bmp"), reference_bmp(2, 2, raw));
}

TEST(Convert, TrailingBytesAreIgnored)
{
    scratch_dir dir;
    const bytes raw = test_picture(5, 4);
    bytes longer = raw;
    // The picture uses 80 bytes. The 4097 after them have a non-zero value, so any that reached
    // the output would differ from the reference.
    longer.insert(longer.end(), 4097, 0x5C);
    write_file(dir / "long.raw", longer);
    convert_ok(dir, {"5", "4", "long.raw"});
    EXPECT_EQ(read_file(dir / "long.bmp"), reference_bmp(5, 4, raw));
}

TEST(Convert, OutputNameIsFormedFromTheLastThreeBytes)
{
    // The last three bytes are cut off and "bmp" is put in their place, whatever they are:
    // "frame.rgba" keeps "frame.r". A slash gets no special treatment, so "sub/ab" loses "/ab" and
    // its output "subbmp" lands beside the directory, not in it.
    const std::pair<const char *, const char *> names[] = {
        {"frame.rgba", "frame.rbmp"}, {"a.b.c.raw", "a.b.c.bmp"}, {"dump", "dbmp"},
        {"abc", "bmp"}, {"sub/x.raw", "sub/x.bmp"}, {"sub/ab", "subbmp"}};
    for (const auto &[input, output] : names) {
        scratch_dir dir;
        std::filesystem::create_directory(dir / "sub");
        const bytes raw = test_picture(2, 1);
        write_file(dir / input, raw);
        convert_ok(dir, {"2", "1", input});
        EXPECT_EQ(read_file(dir / output), reference_bmp(2, 1, raw)) << input;
    }
}

TEST(Convert, NewOutputGetsTheModeOfAnOrdinaryNewFile)
{
    POSIX_ONLY("the umask");
    for (const unsigned mask : {022u, 077u, 0u}) {
        scratch_dir dir;
        write_file(dir / "pic.raw", test_picture(2, 2));
        run_options options;
        options.umask_value = mask;
        convert_ok(dir, {"2", "2", "pic.raw"}, options);
        // The masks 022, 077 and 0 must give 0644, 0600 and 0666. None of these is 0, so a missing
        // output, for which file_mode returns 0, fails as well.
        EXPECT_EQ(file_mode(dir / "pic.bmp"), 0666u & ~mask) << mask;
    }
}

TEST(Convert, ClosedStandardStreamsChangeNothing)
{
    // With a standard descriptor closed, the files the tool opens get it.
    POSIX_ONLY("closed descriptors");
    // An open takes the lowest free descriptor, so an input or output file can end up as 0, 1 or
    // 2. Anything the tool then printed to that stream would go into the file. Both a new output
    // and the replacement of an earlier one are tried.
    for (const int fd : {0, 1, 2}) {
        for (const bool earlier : {false, true}) {
            scratch_dir dir;
            const bytes raw = test_picture(4, 3);
            write_file(dir / "pic.raw", raw);
            if (earlier) {
                write_file(dir / "pic.bmp", bytes(10, 0xEE));
            }
            run_options options;
            options.cwd = dir.path;
            options.closed_fd = fd;
            const run_result r = run_tool({"4", "3", "pic.raw"}, options);
            // The status and the files are checked, but not the captured text, since one of those
            // streams may be the closed one.
            EXPECT_EQ(r.status, 0) << "descriptor " << fd << ": " << r.err;
            EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(4, 3, raw)) << fd;
            EXPECT_EQ(snapshot(dir.path).size(), 2u) << fd;
        }
    }
}

TEST(Convert, AnEarlierOutputIsReplaced)
{
    scratch_dir dir;
    const bytes raw = test_picture(4, 3);
    write_file(dir / "pic.raw", raw);
    // The new file needs 90 bytes, so an earlier output overwritten without being shortened would
    // keep a long tail of 0xEE.
    write_file(dir / "pic.bmp", bytes(100000, 0xEE));
    convert_ok(dir, {"4", "3", "pic.raw"});
    EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(4, 3, raw));
    EXPECT_EQ(snapshot(dir.path).size(), 2u);
}

// ---- failures: one line on standard error, status 1, no file changed -------

namespace {

// One row of a failure table. The label identifies the row in test messages, and options comes
// last with a default so that plain rows can leave it out. Its cwd has no effect, because
// expect_failures sets its own.
struct failure_case {
    const char *label;
    std::vector<std::string> args;
    std::string message;  // after "rgbx2bmp: "
    run_options options = {};
};

// Runs each case in a directory holding pic.raw (3x2), short.raw (20 bytes),
// a directory dir.raw, an earlier old.bmp for old.raw and a subdirectory
// for the output "taken.bmp", and checks that nothing changed.
void expect_failures(const std::vector<failure_case> &cases,
                     void (*prepare)(const scratch_dir &) = nullptr)
{
    // Each case gets a fresh directory, so one that did leave something behind cannot affect the
    // next.
    for (const auto &c : cases) {
#ifdef _WIN32
        if (c.options.as_nobody || c.options.file_size_limit) {
            // Prints and goes on to the next case; GTEST_SKIP would return and drop the remaining
            // cases of the table too.
            std::printf("skipped %s: POSIX only (another user, a file-size limit)\n", c.label);
            continue;
        }
#endif
        scratch_dir dir;
        write_file(dir / "pic.raw", test_picture(3, 2));
        write_file(dir / "short.raw", bytes(20, 7));
        write_file(dir / "old.raw", test_picture(16, 16));
        write_file(dir / "old.bmp", bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'});
        write_file(dir / "taken.raw", test_picture(3, 2));
        std::filesystem::create_directory(dir / "dir.raw");
        std::filesystem::create_directory(dir / "taken.bmp");
        if (prepare != nullptr) {
            // Runs before the snapshot, so the files and modes it sets up belong to the state that
            // must survive the run.
            prepare(dir);
        }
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

// Options for a failure row that caps, in bytes, how large a file the tool may write.
run_options file_size_limit(std::uint64_t limit)
{
    run_options options;
    options.file_size_limit = limit;
    return options;
}

} // namespace

TEST(Failure, BadDimensionsAreRefusedBeforeAnythingIsOpened)
{
    // The largest size that fits is 2147483647 bytes: 23171 x 23170 x 4 is 2147488280, and
    // 536870912 x 4 passes the limit by one. The first of these names a missing input and must
    // still get the size message, so the check precedes the open.
    expect_failures({
        {"negative width", {"-3", "2", "pic.raw"}, "width -3: must not be negative"},
        {"negative height", {"3", " -1", "pic.raw"}, "height  -1: must not be negative"},
        {"width beyond 32 bits", {"2147483648", "1", "pic.raw"},
         "width 2147483648: out of range (at most 2147483647)"},
        {"height beyond 32 bits", {"1", "-99999999999", "pic.raw"},
         "height -99999999999: out of range (at most 2147483647)"},
        {"too many bytes", {"23171", "23170", "missing.raw"},
         "23171x23170: image too large: width x height x 4 is 2147488280 bytes, at most 2147483647"},
        {"too many bytes, one row", {"536870912", "1", "pic.raw"},
         "536870912x1: image too large: width x height x 4 is 2147483648 bytes, at most 2147483647"},
        {"product beyond 32 bits", {"65536", "65536", "pic.raw"},
         "65536x65536: image too large: width x height x 4 is 17179869184 bytes, at most 2147483647"},
    });
}

TEST(Failure, NamesThatCannotGiveASeparateOutputAreRefused)
{
    // Bytes, or on Windows characters.
    const std::string too_short =
        std::string("file name too short to form the output name (at least 3 ") + output_name_unit + ")";
    // Three characters are the minimum because that many are replaced. The empty name leaves
    // nothing before the colon, so its message starts with ": ". A name ending in bmp maps to
    // itself: old.bmp exists here and bmp does not, and both are refused alike.
    expect_failures({
        {"two bytes", {"1", "1", "ab"}, "ab: " + too_short},
        {"empty", {"1", "1", ""}, ": " + too_short},
        {"ends in bmp", {"1", "1", "old.bmp"}, "old.bmp: the output name old.bmp would replace the input"},
        {"just bmp", {"1", "1", "bmp"}, "bmp: the output name bmp would replace the input"},
    });
}

TEST(Failure, AnOutputThatIsTheInputUnderAnotherNameIsRefused)
{
    // pic.bmp is a hard link to pic.raw: replacing it would not destroy the
    // input, but a case-insensitive file system or a link means the user
    // pointed the output at the input; refuse rather than guess.
    expect_failures({{"hard link", {"3", "2", "pic.raw"},
                      "pic.raw: the output name pic.bmp would replace the input"}},
                    [](const scratch_dir &dir) {
                        // The two names differ as text but lead to one file, so comparing names is
                        // not enough to find this case.
                        std::filesystem::create_hard_link(dir / "pic.raw", dir / "pic.bmp");
                    });
}

TEST(Failure, UnreadableInputsAreReportedWithTheSystemsReason)
{
    run_options nobody;
    nobody.as_nobody = true;
    // A 3x2 image needs 3 x 2 x 4 = 24 bytes, and short.raw has 20. The 0x0 case shows that an
    // input is opened even when no pixel will be read from it. The mode of secret.raw stops an
    // ordinary user but not root, hence the run as another user.
    expect_failures({
        {"missing", {"3", "2", "missing.raw"}, said("missing.raw", ENOENT)},
        {"missing, zero size", {"0", "0", "missing.raw"}, said("missing.raw", ENOENT)},
        {"directory", {"1", "1", "dir.raw"}, said("dir.raw", EISDIR)},
        {"not a directory", {"1", "1", "pic.raw/x.raw"}, said("pic.raw/x.raw", ENOTDIR)},
        {"short", {"3", "2", "short.raw"}, "short.raw: too short: needs 24 bytes for a 3x2 image, has 20"},
        {"short by one pixel", {"2", "3", "short.raw"}, "short.raw: too short: needs 24 bytes for a 2x3 image, has 20"},
        {"no permission", {"3", "2", "secret.raw"}, "secret.raw: Permission denied", nobody},
    },
                    [](const scratch_dir &dir) {
                        write_file(dir / "secret.raw", test_picture(3, 2));
                        ASSERT_EQ(chmod((dir / "secret.raw").c_str(), 0), 0);
                        // Opens the directory to the other user, so that the refusal comes from
                        // the mode of secret.raw and not from the path to it.
                        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
                    });
}

TEST(Failure, OutputsThatCannotBeWrittenLeaveEverythingAsItWas)
{
    run_options nobody;
    nobody.as_nobody = true;
    // The limits cut the output at different places: 600 of the 822 bytes for 16x16 falls among
    // the pixels, as does 60 of the 78 for 3x2, 40 falls inside the 54 header bytes, and 1 lets
    // the first write move a single byte before the next one fails. For locked/taken.raw the
    // directory in the way must be reported, not the missing permission.
    expect_failures({
        {"directory in the way", {"3", "2", "taken.raw"}, said("taken.bmp", EISDIR)},
        {"file-size limit, earlier output", {"16", "16", "old.raw"}, "old.bmp: File too large",
         file_size_limit(600)},
        {"file-size limit, new output", {"3", "2", "pic.raw"}, "pic.bmp: File too large",
         file_size_limit(60)},
        {"limit inside the header", {"3", "2", "pic.raw"}, "pic.bmp: File too large",
         file_size_limit(40)},
        {"a limit of one byte: the first write moves one", {"3", "2", "pic.raw"},
         "pic.bmp: File too large", file_size_limit(1)},
        {"directory in the way, in a read-only directory", {"3", "2", "locked/taken.raw"},
         "locked/taken.bmp: Is a directory", nobody},
        {"read-only directory", {"3", "2", "locked/pic.raw"},
         "locked/pic.bmp: Permission denied", nobody},
    },
                    [](const scratch_dir &dir) {
                        std::filesystem::create_directory(dir / "locked");
                        write_file(dir / "locked/pic.raw", test_picture(3, 2));
                        write_file(dir / "locked/taken.raw", test_picture(3, 2));
                        std::filesystem::create_directory(dir / "locked/taken.bmp");
                        // Mode 0555 lets the other user enter the directory and read its files but
                        // create nothing there. It is set last, after the files inside have been
                        // made.
                        ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
                        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
                    });
    // A write-protected earlier output is not replaced, as it would not be
    // overwritten in place.
    expect_failures({{"read-only earlier output", {"16", "16", "old.raw"},
                      "old.bmp: Permission denied", nobody}},
                    [](const scratch_dir &dir) {
                        ASSERT_EQ(chmod((dir / "old.bmp").c_str(), 0444), 0);
                        // With the directory writable, the other user could put a new file in
                        // place of old.bmp by renaming. The refusal therefore has to come from the
                        // mode of old.bmp itself.
                        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
                    });
}

TEST(Failure, MemoryThatCannotBeObtainedIsReported)
{
    POSIX_ONLY("an address-space limit");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user reserves more address space than the limit allows";
    }
    scratch_dir dir;
    // Exactly the 67108864 bytes (64 MiB) that a 4096x4096 image needs, so the run is not stopped
    // by the too-short check and gets as far as the allocation.
    write_sparse_file(dir / "big.raw", std::int64_t{4096} * 4096 * 4);
    const auto before = snapshot(dir.path).size();
    run_options options;
    options.cwd = dir.path;
    // 48 MiB is less than the input buffer alone, so the first of the two allocations fails.
    options.memory_limit = std::uint64_t{48} << 20;
    const run_result r = run_tool({"4096", "4096", "big.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rgbx2bmp: out of memory: cannot allocate 67108864 bytes for the input pixels\n");
    EXPECT_EQ(snapshot(dir.path).size(), before);

    // Enough for the input but not for both buffers.
    options.memory_limit = std::uint64_t{100} << 20;
    const run_result second = run_tool({"4096", "4096", "big.raw"}, options);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "rgbx2bmp: out of memory: cannot allocate 50331648 bytes for the output pixels\n");
    EXPECT_EQ(snapshot(dir.path).size(), before);
#endif
}

// The error must stay on one line whatever the name holds, so control bytes are shown as question
// marks, both in the name at the front and in the reason after it.
TEST(Failure, ControlBytesInANameCannotBreakTheLine)
{
    scratch_dir dir;
    run_options options;
    options.cwd = dir.path;
#ifndef _WIN32  // Windows refuses such a name before looking for it
    const run_result r = run_tool({"1", "1", "a\nb.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, said("rgbx2bmp: a?b.raw", ENOENT) + "\n");
#endif
    // The reason can hold a name too.
    const run_result same = run_tool({"1", "1", "a\rbmp"}, options);
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "rgbx2bmp: a?bmp: the output name a?bmp would replace the input\n");
}
