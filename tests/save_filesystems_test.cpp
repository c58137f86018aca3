// The real binary on file systems a user meets beside ext4: btrfs and XFS
// nearly full, exFAT and other FUSE file systems, each made in a small loop
// image (mounted_fs.h). Each case is held beside what a plain
// open(O_WRONLY | O_CREAT | O_TRUNC) and write does in the same place where
// the two could differ. Mounting needs root: without it, or where this
// machine cannot mount (a container, no loop devices, no FUSE), they skip.
#include "mounted_fs.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The names in `dir`, less those the fixture or the file system put there.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "filler" && name != "lost+found") {
            names.insert(name);
        }
    }
    return names;
}

ino_t inode_of(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

// btrfs: the picture beside the old one does not fit, and in place the old
// blocks cannot be overwritten (copy-on-write): a write into the old file
// fails partway, where a plain write, whose truncation frees the old blocks
// first, succeeds. XFS: reserving the whole range in place fails although
// the old file's blocks already cover it. ext4 beside them.
TEST(NearlyFull, AReplacementThatAPlainWriteManagesSucceedsAndNeverTears)
{
    struct nearly_full {
        fs_type type;
        std::uint64_t size_mib;
        int side;               // a side x side picture
        int old_side;           // over one of old_side x old_side
        std::uint64_t free_kib; // left free before the run
        bool linked = false;    // the old picture has a second name, other.bmp: written in place
    };
    const nearly_full cases[] = {
        {fs_type::btrfs, 256, 1024, 1024, 100},
        {fs_type::btrfs, 256, 1024, 1024, 1024},
        {fs_type::btrfs, 256, 1024, 1024, 3072},
        {fs_type::btrfs, 256, 1024, 1024, 1024, true},
        {fs_type::xfs, 300, 256, 256, 24},
        {fs_type::xfs, 300, 256, 256, 100},
        {fs_type::xfs, 300, 256, 256, 212},
        // 75 KiB more than the old picture's blocks, in 100 KiB.
        {fs_type::xfs, 300, 256, 200, 100},
        {fs_type::xfs, 300, 256, 200, 100, true},
        // ext4 overwrites in place and reserves only what is missing: it holds.
        {fs_type::ext4, 64, 256, 256, 100},
        {fs_type::ext4, 64, 256, 200, 100, true},
    };
    std::string skipped; // the rows whose premise this machine's file systems do not meet, and why
    for (const auto &c : cases) {
        const std::string side = std::to_string(c.side), old_side = std::to_string(c.old_side);
        SCOPED_TRACE(std::string(fs_name(c.type)) + ", " + side + "x" + side + " over " + old_side + "x" + old_side +
                     ", " + std::to_string(c.free_kib) + " KiB free or the least a plain write needs" +
                     (c.linked ? ", hard-linked" : ""));
        mounted_fs m(c.type, c.size_mib);
        if (!m.mounted()) {
            GTEST_SKIP() << m.skip_reason;
        }
        const bytes raw = test_picture(c.side, c.side);
        const bytes picture = reference_bmp(c.side, c.side, raw);
        const bytes old = earlier_bmp(c.old_side, c.old_side);
        write_file(m / "shot.raw", raw);
        std::set<std::string> names = {"shot.bmp", "shot.raw"};
        if (c.linked) {
            names.insert("other.bmp");
        }
        const auto put_old = [&] {
            fs::remove(m / "filler");
            fs::remove(m / "shot.bmp");
            fs::remove(m / "other.bmp");
            write_file(m / "shot.bmp", old);
            if (c.linked) {
                fs::create_hard_link(m / "shot.bmp", m / "other.bmp");
            }
        };
        // The plain write first, then the old picture back and the same room.
        // Some versions of a mkfs keep more for themselves: where the old
        // picture cannot be written back by a plain write in the row's room,
        // the row starts again with fresh files and a block more room, until
        // it can (so measured here); past 64 KiB more the row is skipped.
        std::uint64_t room = c.free_kib;
        int plain = 0;
        int back = 0;
        for (put_old();; room += 4, put_old()) {
            ASSERT_TRUE(m.leave_free(room)) << m.free_kib() << " KiB free";
            plain = plain_write(m / "shot.bmp", picture);
            back = plain_write(m / "shot.bmp", old);
            if (back == 0 || room >= c.free_kib + 64) {
                break;
            }
        }
        if (back != 0) {
            skipped += std::string(skipped.empty() ? "" : "; ") + fs_name(c.type) + " as this machine's mkfs makes it: " +
                       "a plain write cannot put the earlier picture (" + std::to_string(old.size()) +
                       " bytes) back with up to " + std::to_string(room) + " KiB free (" + reason_text(back) + ")";
            continue;
        }
        ASSERT_TRUE(m.leave_free(room)) << m.free_kib() << " KiB free";

        run_options options;
        options.cwd = m.path;
        const run_result r = run_tool({std::to_string(c.side), std::to_string(c.side), "shot.raw"}, options);
        const auto after = read_file(m / "shot.bmp");
        const std::string what = after ? std::to_string(after->size()) + " bytes" : "nothing";
        EXPECT_TRUE(after == picture || after == old) << "neither picture: " << what << " (" << r.err << ")";
        if (plain == 0) {
            EXPECT_EQ(r.status, 0) << r.err << " (a plain write succeeds here)";
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(after == picture) << what;
        } else if (r.status != 0) {
            EXPECT_EQ(r.err, "rgbx2bmp: shot.bmp: " + reason_text(plain) + "\n");
            EXPECT_TRUE(after == old);
        }
        if (c.linked) {
            EXPECT_TRUE(read_file(m / "other.bmp") == after) << "the two names differ";
        }
        EXPECT_EQ(names_in(m.path), names);
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// exFAT matches names regardless of case, by its own table of every
// character's capital: "shot.BMP" opens "shot.bmp", "cafÉ.bmp" opens
// "café.bmp". The input is never written, an earlier output keeps its
// spelling, nothing else is left, whichever standard stream is closed (a
// closed one frees its number for the save's own descriptors).
TEST(ExFat, TheInputIsNeverOverwrittenAndAnEarlierOutputKeepsItsSpelling)
{
    struct spelling {
        const char *label;
        std::vector<std::string> inputs;   // raw pictures, stored so
        std::vector<std::string> earlier;  // earlier outputs, stored so
        std::string argument;
        std::string saved_as;  // empty: refused as the input itself
        bool as_nobody = false;
    };
    const std::string refused = "the output name ";
    const std::vector<spelling> cases = {
        {"shot.BMP is the raw input stored as shot.bmp", {"shot.bmp"}, {}, "shot.BMP", ""},
        {"SHOT.BMP's output SHOT.bmp is the input", {"SHOT.BMP"}, {}, "SHOT.BMP", ""},
        {"a new output", {"new.raw"}, {}, "new.raw", "new.bmp"},
        {"an earlier output of the same spelling", {"pic.raw"}, {"pic.bmp"}, "pic.raw", "pic.bmp"},
        {"an earlier output stored as FRAME.BMP", {"frame.raw"}, {"FRAME.BMP"}, "frame.raw", "FRAME.BMP"},
        {"an earlier output stored as café.bmp, from cafÉ.raw", {"caf\xC3\x89.raw"}, {"caf\xC3\xA9.bmp"},
         "caf\xC3\x89.raw", "caf\xC3\xA9.bmp"},
        {"an earlier output stored as CAFÉ.BMP, from café.raw", {"caf\xC3\xA9.raw"}, {"CAF\xC3\x89.BMP"},
         "caf\xC3\xA9.raw", "CAF\xC3\x89.BMP"},
    };
    // A directory this user may write and search but not list (d-wx-wx-wx):
    // names can be looked up, their spelling not checked.
    const std::vector<spelling> unlisted = {
        {"unlisted: SHOT.BMP's output SHOT.bmp is the input", {"SHOT.BMP"}, {}, "SHOT.BMP", "", true},
        {"unlisted: shot.BMP is the raw input stored as shot.bmp", {"shot.bmp"}, {}, "shot.BMP", "", true},
        {"unlisted: an earlier output frame.bmp", {"frame.raw"}, {"frame.bmp"}, "frame.raw", "frame.bmp", true},
        {"unlisted: a new output", {"new.raw"}, {}, "new.raw", "new.bmp", true},
    };
    const bytes raw = test_picture(7, 5);
    const bytes picture = reference_bmp(7, 5, raw);
    const bytes old(300, 0xEE);
    // With all three streams closed the tool runs from a shell; as nobody,
    // through setpriv, a copy of it that nobody may run.
    scratch_dir copy;
    std::string tool = tool_command(), as_nobody;
    if (running_as_root() && !under_emulator()) {
        fs::copy_file(tool_path(), copy / "rgbx2bmp");
        const user_ids nobody = nobody_ids();
        tool = "'" + (copy / "rgbx2bmp") + "'";
        as_nobody = "setpriv --reuid=" + std::to_string(nobody.uid) + " --regid=" + std::to_string(nobody.gid) +
                    " --clear-groups ";
    }
    for (const auto &[options, table] : {std::pair{std::string(), cases}, std::pair{std::string("dmask=0444,fmask=0111"), unlisted}}) {
        mounted_fs m(fs_type::exfat, 16, options);
        if (!m.mounted()) {
            GTEST_SKIP() << m.skip_reason;
        }
        int row = 0;
        for (const auto &c : table) {
            // -1: none closed; 3: all three, through a shell.
            for (const int closed : {-1, 0, 1, 2, 3}) {
                if (closed == 3 && c.as_nobody && as_nobody.empty()) {
                    continue; // no copy of the tool for nobody (not root, or emulated)
                }
                SCOPED_TRACE(std::string(c.label) + (closed < 0    ? ""
                                                     : closed == 3 ? ", descriptors 0, 1 and 2 closed"
                                                                   : ", descriptor " + std::to_string(closed) + " closed"));
                // A directory of its own: the kernel's cache of names there
                // knows nothing of what the file system folds together.
                const std::string dir = m / ("case" + std::to_string(row++));
                fs::create_directory(dir);
                std::map<std::string, std::string> expected;
                for (const auto &name : c.inputs) {
                    write_file(dir + "/" + name, raw);
                    expected[name] = "the raw input";
                }
                for (const auto &name : c.earlier) {
                    write_file(dir + "/" + name, old);
                    expected[name] = "the earlier output";
                }
                if (!c.saved_as.empty()) {
                    expected[c.saved_as] = "the picture";
                }
                const int status = c.saved_as.empty() ? 1 : 0;
                if (closed == 3) {
                    const command_output r = run_command("cd '" + dir + "' && exec " + (c.as_nobody ? as_nobody : "") +
                                                         tool + " 7 5 '" + c.argument + "' 0<&- 1>&- 2>&-");
                    EXPECT_EQ(r.status, status);
                } else {
                    run_options run;
                    run.cwd = dir;
                    run.closed_fd = closed;
                    run.as_nobody = c.as_nobody;
                    const run_result r = run_tool({"7", "5", c.argument}, run);
                    EXPECT_EQ(r.status, status) << r.err;
                    if (closed != 2) {
                        const std::string output = c.argument.substr(0, c.argument.size() - 3) + "bmp";
                        EXPECT_EQ(r.err, c.saved_as.empty() ? "rgbx2bmp: " + c.argument + ": " + refused + output +
                                                                  " would replace the input\n"
                                                            : "");
                    }
                }
                // Read back under the names listed, not those asked for.
                EXPECT_EQ(contents(dir, raw, picture, old), expected);
            }
        }
    }
}

// A link beside the input that leads onto exFAT (no unnamed files there): the
// file it names is saved, with every standard stream closed as well.
TEST(ExFat, ALinkOntoExFatIsFollowedWithTheStreamsClosed)
{
    mounted_fs m(fs_type::exfat);
    if (!m.mounted()) {
        GTEST_SKIP() << m.skip_reason;
    }
    const bytes raw = test_picture(7, 5);
    const bytes picture = reference_bmp(7, 5, raw);
    int row = 0;
    for (const bool earlier : {false, true}) {
        for (const int closed : {-1, 0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << (earlier ? "an earlier output" : "a new output") << ", descriptor "
                                            << closed << " closed");
            scratch_dir dir;
            const std::string target = m / std::string("real").append(std::to_string(row++)).append(".bmp");
            if (earlier) {
                write_file(target, bytes(300, 0xEE));
            }
            write_file(dir / "pic.raw", raw);
            fs::create_symlink(target, dir / "pic.bmp");
            run_options run;
            run.cwd = dir.path;
            run.closed_fd = closed;
            const run_result r = run_tool({"7", "5", "pic.raw"}, run);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(target), picture);
            EXPECT_TRUE(fs::is_symlink(dir / "pic.bmp"));
            EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"pic.bmp", "pic.raw"}));
            fs::remove(target);
            EXPECT_TRUE(names_in(m.path).empty()) << "a hidden temporary left on exFAT";
        }
    }
}

// Whether every run has ended within `seconds` (none is reaped).
bool all_ended_within(const std::vector<running_tool> &runs, int seconds)
{
    for (int waited = 0; waited <= seconds * 20; ++waited) {
        bool all = true;
        for (const auto &run : runs) {
            siginfo_t info {};
            all = all && waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                  info.si_pid == run.pid;
        }
        if (all) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

// FUSE may answer a lookup of a name that another run just renamed over
// with "no such file" although the name is there all along; plain writers
// never fail there. bindfs on libfuse 2 (Debian 12) can itself stop
// answering while runs rename at once (its one thread waits for a lock of
// its own); that is told apart from a run that does not end, and skipped.
TEST(Fuse, RunsAtOnceOnOneOutputAllSucceed)
{
    std::string stuck;
    if (under_emulator()) {
        GTEST_SKIP() << "hundreds of runs, each under the emulator: the race is the file system's, tested natively";
    }
    for (const fs_type type : {fs_type::bindfs, fs_type::fuse2fs, fs_type::exfat}) {
        SCOPED_TRACE(fs_name(type));
        mounted_fs m(type);
        if (!m.mounted()) {
            GTEST_SKIP() << m.skip_reason;
        }
        const bytes raw = test_picture(64, 64);
        write_file(m / "c.raw", raw);
        // The plain writers first: 32 at once, none fails.
        scratch_dir outside;
        write_file(outside / "picture", reference_bmp(64, 64, raw));
        const command_output plain = run_command("cd '" + m.path + "' && for i in $(seq 32); do (cat '" +
                                                 (outside / "picture") + "' > c.bmp || echo failed) & done; wait");
        EXPECT_EQ(std::string(plain.out.begin(), plain.out.end()), "") << "plain writers";
        run_options options;
        options.cwd = m.path;
        int failed = 0;
        std::string first;
        for (int round = 0; round < 8; ++round) {
            if (round % 2 == 0) {
                fs::remove(m / "c.bmp"); // a new output in every other round
            }
            std::vector<running_tool> runs;
            for (int i = 0; i < 32; ++i) {
                runs.push_back(start_tool({"64", "64", "c.raw"}, options));
            }
            // The runs end within two minutes; every 15 s meanwhile, a FUSE
            // program that does not answer a look-up within 10 s is stuck.
            bool ended = false;
            bool program_stuck = false;
            for (int waited = 0; !ended && !program_stuck && waited < 120; waited += 15) {
                ended = all_ended_within(runs, 15);
                program_stuck = !ended && m.end_if_stuck(10);
            }
            if (!ended && !program_stuck) {
                ADD_FAILURE() << "runs still going after 2 minutes while " << fs_name(type) << " answers";
                for (const auto &run : runs) {
                    (void)kill(run.pid, SIGKILL);
                }
            }
            for (auto &run : runs) {
                const run_result r = finish_tool(run);
                if (r.status != 0 && ended) {
                    ++failed;
                    first = first.empty() ? r.err : first;
                }
            }
            if (program_stuck) {
                stuck += std::string(stuck.empty() ? "" : "; ") + fs_name(type) +
                         " stopped answering while 32 runs saved at once (the FUSE program's own lock), so it was ended";
                break;
            }
        }
        if (!stuck.empty() && stuck.find(fs_name(type)) != std::string::npos) {
            continue;
        }
        EXPECT_EQ(failed, 0) << "of 256 runs; the first said: " << first;
        EXPECT_EQ(read_file(m / "c.bmp"), reference_bmp(64, 64, raw));
        std::set<std::string> names;
        for (const auto &name : names_in(m.path)) {
            if (name.rfind(".fuse_hidden", 0) != 0) { // Fuse2fs.ReplacementsLeaveNoHiddenFiles
                names.insert(name);
            }
        }
        EXPECT_EQ(names, (std::set<std::string>{"c.bmp", "c.raw"}));
    }
    if (!stuck.empty()) {
        GTEST_SKIP() << stuck;
    }
}

// FUSE's high-level library renames a file that is still open rather than
// remove it (".fuse_hiddenNNNN"), and its release comes late: an old file
// open while it is renamed over stays behind so. A plain write never renames.
TEST(Fuse2fs, ReplacementsLeaveNoHiddenFiles)
{
    if (under_emulator()) {
        GTEST_SKIP() << "hundreds of runs, each under the emulator: the race is the file system's, tested natively";
    }
    mounted_fs m(fs_type::fuse2fs);
    if (!m.mounted()) {
        GTEST_SKIP() << m.skip_reason;
    }
    // About 1 in 100 replacements showed it: 1000 of them, 8 outputs at a
    // time (each its own) to keep the time down.
    const bytes raw = test_picture(64, 64);
    std::set<std::string> expected;
    for (int k = 0; k < 8; ++k) {
        const std::string c = std::string("c").append(std::to_string(k)); // not "c" + ...: GCC 12 -O3 -Wrestrict
        write_file(m / (c + ".raw"), raw);
        expected.insert({c + ".raw", c + ".bmp"});
    }
    run_options options;
    options.cwd = m.path;
    int failed = 0;
    for (int round = 0; round < 125; ++round) {
        std::vector<running_tool> runs;
        for (int k = 0; k < 8; ++k) {
            runs.push_back(start_tool({"64", "64", std::string("c").append(std::to_string(k)).append(".raw")}, options));
        }
        for (auto &run : runs) {
            failed += finish_tool(run).status != 0;
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(read_file(m / "c0.bmp"), reference_bmp(64, 64, raw));
    EXPECT_EQ(names_in(m.path), expected) << "a .fuse_hidden file: an old file still open, for FUSE, when renamed over";
}

// An append-only directory that its user may write and search but not read
// (0333): its flags cannot be asked for through a descriptor it opens, and
// a temporary name made there could never go again. A plain write leaves
// nothing but the output.
TEST(AppendOnly, ADirectoryOfMode0333GetsNoStrayTemporary)
{
    const user_ids nobody = running_as_root() ? nobody_ids() : user_ids{0, 0};
    for (const fs_type type : {fs_type::ext4, fs_type::btrfs}) {
        mounted_fs m(type);
        if (!m.mounted()) {
            GTEST_SKIP() << m.skip_reason;
        }
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(std::string(fs_name(type)) + (earlier ? ", an earlier output" : ", a new output"));
            const std::string dir = m / (earlier ? "replaced" : "new");
            fs::create_directory(dir);
            const bytes raw = test_picture(7, 5);
            write_file(dir + "/pic.raw", raw);
            if (earlier) {
                write_file(dir + "/pic.bmp", bytes(300, 0xEE));
                ASSERT_EQ(chown((dir + "/pic.bmp").c_str(), nobody.uid, nobody.gid), 0);
            }
            const ino_t inode = inode_of(dir + "/pic.bmp");
            ASSERT_EQ(chown(dir.c_str(), nobody.uid, nobody.gid), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0333), 0);
            ASSERT_TRUE(append_only(dir, true)) << std::strerror(errno);
            run_options options;
            options.cwd = dir;
            options.as_nobody = true;
            const run_result r = run_tool({"7", "5", "pic.raw"}, options);
            ASSERT_TRUE(append_only(dir, false));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir + "/pic.bmp"), reference_bmp(7, 5, raw));
            if (earlier) {
                EXPECT_EQ(inode_of(dir + "/pic.bmp"), inode) << "not written in place";
            }
            EXPECT_EQ(names_in(dir), (std::set<std::string>{"pic.bmp", "pic.raw"}));
        }
    }
}

// bindfs passes ownership through, and refuses another user's chown as the
// kernel does. Run as nobody over another user's writable output, a plain
// write rewrites it in place and it stays that user's; so must the tool,
// once the owner cannot be carried over to a new file. As its owner, with no
// inode flags to carry over, the output is replaced by a new file.
TEST(Bindfs, AnOwnerThatCannotBeCarriedOverKeepsTheOutputInPlace)
{
    mounted_fs m(fs_type::bindfs);
    if (!m.mounted()) {
        GTEST_SKIP() << m.skip_reason;
    }
    ASSERT_EQ(chmod(m.path.c_str(), 0777), 0);
    const unsigned other = 4321; // neither root nor nobody
    const bytes raw = test_picture(7, 5);
    write_file(m / "pic.raw", raw);
    for (const bool as_nobody : {true, false}) {
        SCOPED_TRACE(as_nobody ? "nobody over user 4321's output" : "root over its own output");
        write_file(m / "pic.bmp", bytes(300, 0xEE));
        if (as_nobody) {
            ASSERT_EQ(chown((m / "pic.bmp").c_str(), other, other), 0);
            ASSERT_EQ(chmod((m / "pic.bmp").c_str(), 0666), 0);
        }
        struct stat before {};
        ASSERT_EQ(stat((m / "pic.bmp").c_str(), &before), 0);
        run_options options;
        options.cwd = m.path;
        options.as_nobody = as_nobody;
        const run_result r = run_tool({"7", "5", "pic.raw"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        struct stat after {};
        ASSERT_EQ(stat((m / "pic.bmp").c_str(), &after), 0);
        EXPECT_EQ(read_file(m / "pic.bmp"), reference_bmp(7, 5, raw));
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino == before.st_ino, as_nobody) << "in place, or replaced";
        EXPECT_EQ(names_in(m.path), (std::set<std::string>{"pic.bmp", "pic.raw"}));
    }
}
