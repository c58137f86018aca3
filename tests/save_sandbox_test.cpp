// The real binary in a sandbox that lacks some rights (Landlock, seccomp;
// made by sandbox_launcher), each case beside a plain write in the same
// sandbox and the same place: `sh -c 'cat PICTURE > pic.bmp'`, which is
// open(O_WRONLY | O_CREAT | O_TRUNC) and write. Where the plain write
// succeeds, the tool succeeds and leaves the same files; where it is
// refused, the tool is refused with the same reason and leaves what was
// there or what the plain write left, never a stray temporary, a torn or
// half-written output.
#include "mounted_fs.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char *const launcher = RGBX2BMP_LAUNCHER;

std::string in_quotes(const std::string &word)
{
    return "'" + word + "'";
}

// Why the launcher cannot make this sandbox here (its status 77), or empty.
// Any other failure of the launcher is the test's.
std::string sandbox_missing(const std::vector<std::string> &rules)
{
    std::string command = in_quotes(launcher);
    for (const auto &word : rules) {
        command.append(" ").append(in_quotes(word)); // not " " + ...: GCC 12 -O3 -Wrestrict
    }
    const command_output r = run_command(command + " -- /bin/true true 2>&1");
    const std::string said(r.out.begin(), r.out.end());
    if (r.status != 0 && r.status != 77) {
        ADD_FAILURE() << "the launcher failed: " << said;
    }
    return r.status == 0 ? "" : said;
}

enum class earlier { none, single, linked };

struct sandbox_case {
    const char *label;
    std::vector<std::string> rules; // the launcher's options
    earlier old;
    std::size_t old_size = 300;     // bytes of the earlier output; the picture has 174
    bool on_exfat = false;          // FUSE, no unnamed files, no hard links
};

// pic.raw, and the earlier output pic.bmp (linked as other.bmp) in `dir`.
void prepare(const std::string &dir, const sandbox_case &c)
{
    fs::create_directory(dir);
    write_file(dir + "/pic.raw", test_picture(7, 5));
    if (c.old != earlier::none) {
        write_file(dir + "/pic.bmp", bytes(c.old_size, 0xEE));
    }
    if (c.old == earlier::linked) {
        fs::create_hard_link(dir + "/pic.bmp", dir + "/other.bmp");
    }
}

// What each entry of `dir` holds, in words: the picture, the raw input,
// the earlier output, nothing, or something else (torn, half-written).
std::map<std::string, std::string> contents(const std::string &dir)
{
    const bytes raw = test_picture(7, 5);
    const bytes picture = reference_bmp(7, 5, raw);
    std::map<std::string, std::string> described;
    for (const auto &[name, content] : snapshot(dir)) {
        std::string &what = described[name];
        if (content == picture) {
            what = "the picture";
        } else if (content == raw) {
            what = "the raw input";
        } else if (content.empty()) {
            what = "empty";
        } else if (content == bytes(content.size(), 0xEE)) {
            what = "the earlier output";
        } else {
            what = std::to_string(content.size()) + " bytes, neither picture";
        }
    }
    return described;
}

// The reason at the end of a message ("...: Permission denied\n").
std::string reason_of(const std::string &message)
{
    const std::size_t colon = message.rfind(": ");
    std::string reason = colon == std::string::npos ? message : message.substr(colon + 2);
    while (!reason.empty() && reason.back() == '\n') {
        reason.pop_back();
    }
    return reason;
}

} // namespace

TEST(Sandbox, TheToolDoesWhatAPlainWriteDoesThereAndLeavesNothingElse)
{
    if (under_emulator()) {
        GTEST_SKIP() << "the launcher's filters are made for the native system calls";
    }
    const std::vector<std::string> no_truncate = {"--landlock-without", "truncate"};
    const std::vector<std::string> no_ftruncate = {"--seccomp-refuse", "ftruncate"};
    const std::vector<std::string> no_remove = {"--landlock-without", "remove-file"};
    const std::vector<std::string> no_write = {"--landlock-without", "write-file"};
    const std::vector<sandbox_case> cases = {
        // A hard-linked output is written in place, and cut to size at the end.
        {"no truncation (Landlock), a hard-linked output larger than the picture", no_truncate, earlier::linked, 300},
        {"no truncation (Landlock), a hard-linked output smaller than the picture", no_truncate, earlier::linked, 100},
        {"no truncation (Landlock), a new output", no_truncate, earlier::none},
        {"ftruncate refused (seccomp), a hard-linked output larger than the picture", no_ftruncate, earlier::linked, 300},
        {"ftruncate refused (seccomp), a hard-linked output smaller than the picture", no_ftruncate, earlier::linked, 100},
        {"ftruncate refused (seccomp), an earlier output", no_ftruncate, earlier::single},
        // A temporary could be made but neither renamed nor removed.
        {"no removing (Landlock), an earlier output", no_remove, earlier::single},
        {"no removing (Landlock), a new output", no_remove, earlier::none},
        {"no removing (Landlock), an earlier output on exFAT", no_remove, earlier::single, 300, true},
        {"no removing (Landlock), a new output on exFAT", no_remove, earlier::none, 300, true},
        // A file may be created but not opened for writing.
        {"no writing, creating allowed (Landlock), a new output", no_write, earlier::none},
        {"no writing, creating allowed (Landlock), an earlier output", no_write, earlier::single},
        {"no writing, creating allowed (Landlock), a new output on exFAT", no_write, earlier::none, 300, true},
    };
    std::unique_ptr<mounted_fs> exfat;
    int ran = 0;
    std::string skipped;
    const bytes picture = reference_bmp(7, 5, test_picture(7, 5));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (const std::string missing = sandbox_missing(c.rules); !missing.empty()) {
            std::printf("skipped %s: %s", c.label, missing.c_str());
            skipped = missing;
            continue;
        }
        if (c.on_exfat && !exfat) {
            exfat = std::make_unique<mounted_fs>(fs_type::exfat);
        }
        if (c.on_exfat && !exfat->mounted()) {
            std::printf("skipped %s: %s\n", c.label, exfat->skip_reason.c_str());
            continue;
        }
        ++ran;
        scratch_dir scratch;
        const std::string place = c.on_exfat ? exfat->path : scratch.path;
        const std::string plain = place + "/plain", tool = place + "/tool", ref = scratch / "picture";
        fs::remove_all(plain);
        fs::remove_all(tool);
        write_file(ref, picture);
        prepare(plain, c);
        prepare(tool, c);
        const auto before = contents(tool);

        std::string command = std::string("cd ").append(in_quotes(plain)).append(" && ").append(in_quotes(launcher));
        for (const auto &word : c.rules) {
            command.append(" ").append(in_quotes(word)); // not " " + ...: GCC 12 -O3 -Wrestrict
        }
        const command_output p = run_command(command + " -- /bin/sh sh -c 'cat \"$0\" > pic.bmp' " + in_quotes(ref) + " 2>&1");
        const std::string plain_message(p.out.begin(), p.out.end());
        const auto plain_left = contents(plain);

        run_options options;
        options.cwd = tool;
        options.wrapper = {launcher};
        options.wrapper.insert(options.wrapper.end(), c.rules.begin(), c.rules.end());
        options.wrapper.push_back("--");
        const run_result r = run_tool({"7", "5", "pic.raw"}, options);
        EXPECT_EQ(r.out, "");
        const auto left = contents(tool);
        if (p.status == 0) {
            EXPECT_EQ(r.status, 0) << r.err << " (the plain write succeeds)";
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(left, plain_left);
        } else {
            EXPECT_EQ(r.status, 1) << "the plain write says: " << plain_message;
            EXPECT_EQ(r.err, "rgbx2bmp: pic.bmp: " + reason_of(plain_message) + "\n");
            if (left != plain_left) {
                EXPECT_EQ(left, before) << "neither what was there nor what the plain write leaves";
            }
        }
    }
    if (ran == 0) {
        GTEST_SKIP() << "no sandbox could be made here: " << skipped;
    }
}
