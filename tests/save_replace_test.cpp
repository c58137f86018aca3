// What the output's name stands for before the run, and what must stay of
// it: links, file type, owner, group, mode, ACL and other extended
// attributes. Each case runs the real binary in a scratch directory and
// checks the status, the message, the content, the metadata and that
// nothing else is left.
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Everything about a directory entry but its content.
struct facts {
    // Stays '?' when the path does not exist, since facts_of then returns the defaults. A block
    // device also gives '?', because the chain of type tests has no branch for it.
    char type = '?';  // f regular, l link, p FIFO, c device, s socket, d directory
    // The permission bits together with setuid, setgid and sticky; the bits for the file type are
    // masked away and kept as a letter in `type`.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    // Not compared by expect_kept, because a replaced file is expected to have a new number.
    // kept_in_place compares it to tell a rewrite from a replacement. It is 0 for a path that does
    // not exist.
    ino_t inode = 0;
    std::string link_target;
    // Attribute name to raw value. ACLs and file capabilities show up here too, as
    // system.posix_acl_access and security.capability. A map makes the comparison independent of
    // the order in which the file system lists the names.
    std::map<std::string, std::string> attributes;
};

// Describes the entry itself and not what it points to: the stat call and both attribute calls are
// the variants that do not follow links. A missing path is no error but yields default facts, so
// comparing against it fails on the type.
facts facts_of(const std::string &path)
{
    struct stat info {};
    facts f;
    if (lstat(path.c_str(), &info) != 0) {
        return f;
    }
    f.type = S_ISREG(info.st_mode) ? 'f' : S_ISLNK(info.st_mode) ? 'l' : S_ISFIFO(info.st_mode) ? 'p'
           : S_ISCHR(info.st_mode) ? 'c' : S_ISSOCK(info.st_mode) ? 's' : S_ISDIR(info.st_mode) ? 'd' : '?';
    f.mode = info.st_mode & 07777;
    f.uid = info.st_uid;
    f.gid = info.st_gid;
    f.links = info.st_nlink;
    f.inode = info.st_ino;
    // The text of the link as stored, not resolved, so that a link rewritten to another spelling
    // of the same target would be noticed.
    if (f.type == 'l') {
        f.link_target = fs::read_symlink(path).string();
    }
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    // The list is a row of names, each ended by a NUL. "user.a" and "user.bc" give n = 15: the
    // loop visits offsets 0 and 7 and stops at 15. When the call fails, n is -1, the loop does not
    // run and the map stays empty.
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        // A failed read returns -1, which would become a huge length once cast; it is clamped to
        // 0. The name is then still recorded, so an attribute that got lost is seen as a missing
        // key even where its value is empty.
        f.attributes[names + at] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    }
    return f;
}

// Every path under `dir`, relative to it, without following links.
std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // lexically_relative works on the text alone. Resolving the path instead would turn a
        // symbolic link into the name of its target, and the link itself would vanish from the
        // set.
        names.insert(it->path().lexically_relative(dir).string());
    }
    return names;
}

struct nobody_user {
    uid_t pw_uid;
    gid_t pw_gid;
};
// The ids are looked up on the first call and kept for the rest of the process, so the rows can
// ask for them as often as they like.
const nobody_user &nobody()
{
    static const nobody_user user{nobody_ids().uid, nobody_ids().gid};
    return user;
}

void make_fifo(const std::string &path)
{
    // ASSERT_EQ in a helper returns from the helper alone: the failure is recorded, but the caller
    // runs on. The same holds for set_attribute, link_of, sticky_tmp and the prepare functions.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

void set_attribute(const std::string &path, const char *name, const std::string &value)
{
    // With flags 0 the attribute is created or overwritten. The length comes from the string, so
    // values may be empty or contain NUL bytes, as the capability value further down does.
    ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << std::strerror(errno);
}

// A FIFO's reader: a child that copies what arrives at `fifo` into `copy`.
pid_t fifo_reader = -1;
// Started before the tool, because a plain open of a FIFO for writing waits until somebody reads
// it. The parent leaves with the child's pid in fifo_reader; whoever calls this has to wait for
// that pid before looking at the copy.
void start_fifo_reader(const std::string &fifo, const std::string &copy)
{
    fifo_reader = fork();
    if (fifo_reader == 0) {
        // Blocks until a writer opens the FIFO. The copy is therefore created no earlier than the
        // tool's open, which is why it is absent from the picture taken before the run and is
        // listed under `created` in its row.
        const int in = open(fifo.c_str(), O_RDONLY);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char chunk[4096];
        ssize_t n = 0;
        while (in >= 0 && (n = read(in, chunk, sizeof chunk)) > 0) {
            if (write(out, chunk, static_cast<std::size_t>(n)) != n) {
                _exit(1);
            }
        }
        // Exit status 0 means the FIFO was opened, end of data was reached without a read error
        // and the copy was closed without one. _exit keeps the child from running the exit
        // handlers and flushing the stdio buffers it shares with the test program.
        _exit(in >= 0 && n == 0 && close(out) == 0 ? 0 : 1);
    }
}

// One row of a table. The rows fill the fields by position, so a new field belongs at the end with
// a default: in a row ending "false, false, {}, 100" the values are as_nobody, needs_root, no
// limit on open files and a file size limit of 100 bytes.
struct replace_case {
    const char *label;
    std::function<void(const scratch_dir &)> prepare;
    // Relative to the scratch directory, which is also the tool's working directory. Its parent
    // directory is made for the row, so prepare finds "in", "data" or "tmp" already there.
    std::string input;                  // a 7x5 picture, written before prepare
    // Given without the program name in front and without the newline; run_cases adds both. A text
    // here also means that exit status 1 is expected.
    std::string message;                // empty: success, status 0, nothing printed
    std::vector<std::string> pictures;  // files that must hold the BMP afterwards
    // The names after the run are compared for equality with those before it plus these, so a name
    // listed here has to exist at the end.
    std::vector<std::string> created;   // names that may be new afterwards
    // Compares what must be kept; `before` holds the facts of every path.
    std::function<void(const scratch_dir &, std::map<std::string, facts> &before)> check = {};
    bool as_nobody = false;
    bool needs_root = false;
    std::optional<std::uint64_t> open_files = {};  // RLIMIT_NOFILE
    std::optional<std::uint64_t> size_limit = {};  // RLIMIT_FSIZE
    const char *needs_program = nullptr;           // skipped, with the reason, without it
};

// The case `c`, skipped where `program` is missing.
replace_case needing(const char *program, replace_case c)
{
    // `needs_program` is the last field, and setting it here spares a row from spelling out the
    // defaults in between. The case comes in by value, so the caller's object is not changed.
    c.needs_program = program;
    return c;
}

// Runs every case as a user's shell starts the tool, and with each standard
// stream closed (0<&-, 1>&-, 2>&-, as cron and daemons may start it), where
// the first descriptor the tool opens is that one; without standard error
// only the status and the files are checked. Rows whose program is missing are
// skipped, and the test with them, with the reason, once the others ran.
void run_cases(const std::vector<replace_case> &cases)
{
    // Reasons are gathered here and reported after the loops, because skipping at once would leave
    // the later rows without a run.
    std::string skipped;
    for (const auto &c : cases) {
      // The whole setup is repeated for the four values of `closed`, in a new scratch directory. A
      // prepare function therefore runs up to four times and must not depend on what an earlier
      // round left.
      for (const int closed : {-1, 0, 1, 2}) {
        SCOPED_TRACE(std::string(c.label) + (closed == 0 ? ", 0<&-" : closed == 1 ? ", 1>&-" : closed == 2 ? ", 2>&-" : ""));
        // A row that needs root is passed over with a printed line and does not mark the test as
        // skipped, unlike a row whose program is missing.
        if (c.needs_root && !running_as_root()) {
            std::printf("skipped %s: needs root\n", c.label);
            continue;
        }
        if (c.needs_program != nullptr && !have_program(c.needs_program)) {
            // The reason is noted in the first round alone; otherwise it would stand four times in
            // the message.
            if (closed == -1) {
                skipped += std::string(skipped.empty() ? "" : "; ") + c.label + ": needs " + c.needs_program;
            }
            continue;
        }
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);  // for the runs as nobody
        const bytes raw = test_picture(7, 5);
        // For "pic.raw" the parent is the scratch directory itself, which exists, and the call
        // does nothing. For "tmp/pic.raw" it makes "tmp", which sticky_tmp then only has to give
        // its mode.
        fs::create_directories(fs::path(dir / c.input).parent_path());
        write_file(dir / c.input, raw);
        // Forgets the reader of the round before, so that a row without a FIFO does not wait for a
        // process that has already been collected.
        fifo_reader = -1;
        if (c.prepare) {
            c.prepare(dir);
        }
        // Taken after prepare and before the tool starts, so what prepare made counts as the state
        // to keep. The check functions index this map with [], so a misspelt name gives default
        // facts and fails on the type.
        std::map<std::string, facts> before;
        for (const auto &name : tree(dir.path)) {
            before[name] = facts_of(dir / name);
        }
        run_options options;
        options.cwd = dir.path;
        options.as_nobody = c.as_nobody;
        options.open_files_limit = c.open_files;
        options.file_size_limit = c.size_limit;
        options.closed_fd = closed;
        const run_result r = run_tool({"7", "5", c.input}, options);
        if (fifo_reader > 0) {
            // A reader still waiting after a few seconds got nothing.
            int status = 0;
            // Up to 50 tries of 100 ms, about five seconds. waitpid with WNOHANG returns 0 while
            // the reader runs and its pid once it has ended, which stops the loop and stores the
            // status.
            for (int tries = 0; tries < 50 && waitpid(fifo_reader, &status, WNOHANG) == 0; ++tries) {
                usleep(100000);
            }
            // If the loop already collected the reader, this call fails with -1 and leaves
            // `status` as it was. A result of 0 means the reader still runs: it is killed and
            // collected, and its status is then not 0 either, so no process outlives the round.
            if (waitpid(fifo_reader, &status, WNOHANG) == 0) {
                kill(fifo_reader, SIGKILL);
                waitpid(fifo_reader, &status, 0);
                ADD_FAILURE() << "the FIFO's reader got no end of data";
            }
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(r.out, "");
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            // With standard error closed there is nowhere for the message to arrive, so the
            // captured text must be empty; the exit status is still checked.
            EXPECT_EQ(r.err, closed == 2 ? "" : "rgbx2bmp: " + c.message + "\n");
        }
        const bytes picture = reference_bmp(7, 5, raw);
        for (const auto &name : c.pictures) {
            EXPECT_EQ(read_file(dir / name), picture) << name;
        }
        std::set<std::string> expected;
        for (const auto &[name, f] : before) {
            expected.insert(name);
        }
        expected.insert(c.created.begin(), c.created.end());
        // Equality in both directions: a temporary file left behind fails, and so does a file that
        // disappeared or one promised in `created` that was not made.
        EXPECT_EQ(tree(dir.path), expected);
        // Runs last, after the comparison of the names, and while the scratch directory still
        // exists. A check may therefore alter the directory, as the one that clears the
        // append-only flag does.
        if (c.check) {
            c.check(dir, before);
        }
      }
    }
    if (!skipped.empty()) {
        // Skipping returns from this function and not from the test that called it, so statements
        // after run_cases in a test still run.
        GTEST_SKIP() << skipped;
    }
}

// The facts that must be kept, the content aside.
void expect_kept(const facts &before, const facts &after, const std::string &name)
{
    EXPECT_EQ(after.type, before.type) << name;
    EXPECT_EQ(after.mode, before.mode) << name;
    EXPECT_EQ(after.uid, before.uid) << name;
    EXPECT_EQ(after.gid, before.gid) << name;
    // A file with a second name that got replaced instead of rewritten would show up here: its
    // count would fall from 2 to 1.
    EXPECT_EQ(after.links, before.links) << name;
    EXPECT_EQ(after.link_target, before.link_target) << name;
    EXPECT_EQ(after.attributes, before.attributes) << name;
}

// Checks that every listed path kept its facts.
auto kept(std::vector<std::string> names)
{
    // The names are captured by value, because the returned function is stored in the row and
    // called long after `names` is gone.
    return [names](const scratch_dir &dir, std::map<std::string, facts> &before) {
        for (const auto &name : names) {
            expect_kept(before[name], facts_of(dir / name), name);
        }
    };
}

// Also checks that the file was written in place (same inode) or replaced.
auto kept_in_place(std::string name, bool in_place)
{
    return [name, in_place](const scratch_dir &dir, std::map<std::string, facts> &before) {
        const facts after = facts_of(dir / name);
        expect_kept(before[name], after, name);
        // The number is a reliable sign for a rename over the old file: both files exist at the
        // same moment, so they cannot share an inode number.
        EXPECT_EQ(after.inode == before[name].inode, in_place) << name;
    };
}

void old_output(const scratch_dir &dir, const std::string &name = "pic.bmp")
{
    // 300 bytes are more than the new picture has: 54 bytes of headers and 5 rows of 21 bytes
    // padded to 24 make 174. A rewrite in place that forgot to cut the file would leave a tail,
    // and the comparison with the reference would fail.
    write_file(dir / name, bytes(300, 0xEE));
}

// Checks that the listed old outputs still hold what old_output wrote.
auto untouched(std::vector<std::string> names)
{
    // Works for files made by old_output alone, as the expected content is fixed. Besides the
    // content it compares the facts, so a file replaced by an equal copy with another owner or
    // mode fails too.
    return [names](const scratch_dir &dir, std::map<std::string, facts> &before) {
        for (const auto &name : names) {
            EXPECT_EQ(read_file(dir / name), bytes(300, 0xEE)) << name;
            expect_kept(before[name], facts_of(dir / name), name);
        }
    };
}

// pic.bmp -> l1 -> ... -> l(count - 1) -> real.bmp: `count` links.
void link_chain(const scratch_dir &d, int count)
{
    old_output(d, "real.bmp");
    const auto name = [](int i) {
        std::string text = "l";
        text += std::to_string(i);
        return text;
    };
    // Built from the far end. For count = 3 the turns create l2 -> real.bmp, l1 -> l2 and pic.bmp
    // -> l1. For count = 1 the sole link is pic.bmp -> real.bmp.
    for (int i = count - 1; i >= 0; --i) {
        fs::create_symlink(i == count - 1 ? std::string("real.bmp") : name(i + 1),
                           d / (i == 0 ? std::string("pic.bmp") : name(i)));
    }
}

// A sticky, world-writable directory "tmp" owned by root, like /tmp, with
// the input in it, and an old output "secret.bmp" outside it.
void sticky_tmp(const scratch_dir &d)
{
    // "tmp" has to exist already; run_cases makes it from the input's path, and the tests outside
    // run_cases make it themselves. Setting the mode with chmod keeps the umask from taking bits
    // away.
    ASSERT_EQ(chmod((d / "tmp").c_str(), 01777), 0);
    old_output(d, "secret.bmp");
}

void link_of(const nobody_user &user, const std::string &to, const std::string &at)
{
    fs::create_symlink(to, at);
    // lchown changes the link and not the file it names. The owner of the link is what the
    // kernel's rule for sticky directories looks at, and giving a link to another user needs root.
    ASSERT_EQ(lchown(at.c_str(), user.pw_uid, user.pw_gid), 0);
}

} // namespace

TEST(Replace, SymbolicLinksAreFollowedAndStay)
{
    // Rows that succeed list the file at the end of the links as the picture, and the links among
    // the names kept: the write goes through, while the link stays a link with the same text.
    run_cases({
        {"link in the same directory",
         [](const scratch_dir &d) { old_output(d, "real.bmp"); fs::create_symlink("real.bmp", d / "pic.bmp"); },
         "pic.raw", "", {"real.bmp"}, {}, kept({"pic.bmp", "real.bmp"})},
        {"link into another directory",
         [](const scratch_dir &d) {
             fs::create_directory(d / "www");
             old_output(d, "www/pic.bmp");
             fs::create_symlink("www/pic.bmp", d / "pic.bmp");
         },
         "pic.raw", "", {"www/pic.bmp"}, {}, kept({"pic.bmp", "www/pic.bmp"})},
        {"relative link from a subdirectory, through a chain",
         [](const scratch_dir &d) {
             fs::create_directory(d / "www");
             old_output(d, "www/real.bmp");
             fs::create_symlink("real.bmp", d / "www/second.bmp");
             // Each text is read from the directory of its own link: "../www/second.bmp" from "in"
             // gives www/second.bmp, and "real.bmp" from there gives www/real.bmp. Reading the
             // second text from "in" would miss the file.
             fs::create_symlink("../www/second.bmp", d / "in/pic.bmp");
         },
         "in/pic.raw", "", {"www/real.bmp"}, {}, kept({"in/pic.bmp", "www/second.bmp", "www/real.bmp"})},
        {"absolute link into another directory",
         [](const scratch_dir &d) {
             fs::create_directory(d / "www");
             old_output(d, "www/pic.bmp");
             fs::create_directory(d / "data");
             write_file(d / "data/pic.raw", test_picture(7, 5));
             fs::create_symlink(d / "www/pic.bmp", d / "data/pic.bmp");
         },
         "data/pic.raw", "", {"www/pic.bmp"}, {}, kept({"data/pic.bmp", "www/pic.bmp"})},
        {"relative link from a subdirectory, read from the link's directory",
         [](const scratch_dir &d) {
             fs::create_directories(d / "in/a");
             fs::create_directories(d / "a");
             old_output(d, "in/a/real.bmp");
             // A decoy. The tool runs in the scratch directory, so a link text read from the
             // working directory instead of from "in" would lead to this file, and the untouched
             // check would catch it.
             old_output(d, "a/real.bmp");
             fs::create_symlink("a/real.bmp", d / "in/pic.bmp");
         },
         "in/pic.raw", "", {"in/a/real.bmp"}, {},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             kept({"in/pic.bmp", "in/a/real.bmp"})(d, before);
             untouched({"a/real.bmp"})(d, before);
         }},
        // Linux follows 40 links in one lookup and refuses the 41st.
        {"a chain of 40 links", [](const scratch_dir &d) { link_chain(d, 40); },
         "pic.raw", "", {"real.bmp"}, {}, kept({"real.bmp", "pic.bmp"})},
        {"a chain of 41 links", [](const scratch_dir &d) { link_chain(d, 41); },
         "pic.raw", "pic.bmp: Too many levels of symbolic links", {}, {}, untouched({"real.bmp"})},
        {"a link through a regular file",
         [](const scratch_dir &d) { old_output(d, "file"); fs::create_symlink("file/x.bmp", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Not a directory", {}, {}, untouched({"file"})},
        {"a link through a directory that cannot be searched",
         [](const scratch_dir &d) {
             fs::create_directory(d / "closed");
             old_output(d, "closed/x.bmp");
             // Owned by root with mode 0700, the directory cannot be searched by nobody. The row
             // has to run as nobody, because root passes such mode bits.
             ASSERT_EQ(chmod((d / "closed").c_str(), 0700), 0);
             fs::create_symlink("closed/x.bmp", d / "pic.bmp");
         },
         "pic.raw", "pic.bmp: Permission denied", {}, {}, {}, true, true},
        {"dangling link: its target is created",
         [](const scratch_dir &d) { fs::create_symlink("new.bmp", d / "pic.bmp"); },
         "pic.raw", "", {"new.bmp"}, {"new.bmp"},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             expect_kept(before["pic.bmp"], facts_of(d / "pic.bmp"), "pic.bmp");
             // The umask can be read only by setting it, so it is set to 0 and put back at once.
             // With a umask of 022 the new file must have mode 0644, the same as a plain creation
             // through the link would give.
             const mode_t mask = umask(0);
             umask(mask);
             EXPECT_EQ(facts_of(d / "new.bmp").mode, 0666 & ~mask);
         }},
        // A plain open refuses a link to a directory, or one whose text ends
        // in a slash, whatever it names.
        {"a link to the parent directory", [](const scratch_dir &d) { fs::create_symlink("..", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Is a directory", {}, {}, kept({"pic.bmp"})},
        {"a link to its own directory", [](const scratch_dir &d) { fs::create_symlink(".", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Is a directory", {}, {}, kept({"pic.bmp"})},
        {"a link to a subdirectory, with a slash",
         [](const scratch_dir &d) { fs::create_directory(d / "sub"); fs::create_symlink("sub/", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Is a directory", {}, {}, kept({"pic.bmp"})},
        {"a link to a subdirectory",
         [](const scratch_dir &d) { fs::create_directory(d / "sub"); fs::create_symlink("sub", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Is a directory", {}, {}, kept({"pic.bmp"})},
        {"a link to a missing name with a slash", [](const scratch_dir &d) { fs::create_symlink("missing/", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Is a directory", {}, {}, kept({"pic.bmp"})},
        {"a link to a file with a slash",
         [](const scratch_dir &d) { old_output(d, "file"); fs::create_symlink("file/", d / "pic.bmp"); },
         "pic.raw", "pic.bmp: Is a directory", {}, {}, untouched({"file"})},
        {"a loop is refused",
         [](const scratch_dir &d) {
             // The two links name each other, so following them never reaches a file. Both must
             // still be there afterwards with their texts.
             fs::create_symlink("loop.bmp", d / "pic.bmp");
             fs::create_symlink("pic.bmp", d / "loop.bmp");
         },
         "pic.raw", "pic.bmp: Too many levels of symbolic links", {}, {}, kept({"pic.bmp", "loop.bmp"})},
    });
}

TEST(Replace, WhatIsNotARegularFileIsWrittenIntoAsItIs)
{
    run_cases({
        {"FIFO with a reader",
         [](const scratch_dir &d) { make_fifo(d / "pic.bmp"); start_fifo_reader(d / "pic.bmp", d / "received"); },
         "pic.raw", "", {"received"}, {"received"}, kept({"pic.bmp"})},
        {"a null device, through a link",
         // A node of its own, not /dev/null: a faulty build must not replace that.
         [](const scratch_dir &d) {
             // Making a device node is a privileged call, hence needs_root. No picture is listed
             // for this row, since nothing written to a null device can be read back; the type and
             // the link are checked instead.
             ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
             fs::create_symlink("null", d / "pic.bmp");
         },
         "pic.raw", "", {}, {}, kept({"pic.bmp", "null"}), false, true},
        {"a socket gives the system's error",
         [](const scratch_dir &d) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = d / "pic.bmp";
             // The strict comparison leaves room for the terminating NUL, which the copy below
             // includes.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
             // Closing the socket leaves its name in the directory. What remains is a socket file
             // nobody listens on; opening it fails with ENXIO, whose text is the expected message.
             close(s);
         },
         "pic.raw", "pic.bmp: No such device or address", {}, {}, kept({"pic.bmp"})},
    });
}

TEST(Carry, AReplacedFileKeepsOwnerGroupModeAndAttributes)
{
    SKIP_UNLESS_INSTALLED("setfacl", "acl");
    const nobody_user &user = nobody();
    run_cases({
        {"another user's file, replaced by root",
         [&](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(chown((d / "pic.bmp").c_str(), user.pw_uid, user.pw_gid), 0);
             ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 0640), 0);
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", false), false, true},
        {"setuid and setgid are dropped",
         [&](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(chown((d / "pic.bmp").c_str(), user.pw_uid, user.pw_gid), 0);
             ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 06755), 0);
         },
         "pic.raw", "", {"pic.bmp"}, {},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             facts expected = before["pic.bmp"];
             expected.mode = 0755;
             expect_kept(expected, facts_of(d / "pic.bmp"), "pic.bmp");
         },
         false, true},
        {"setgid directory: the old group stays",
         [&](const scratch_dir &d) {
             fs::create_directory(d / "shared");
             ASSERT_EQ(chown((d / "shared").c_str(), 0, user.pw_gid), 0);
             ASSERT_EQ(chmod((d / "shared").c_str(), 02775), 0);
             write_file(d / "shared/pic.raw", test_picture(7, 5));
             old_output(d, "shared/pic.bmp");
             ASSERT_EQ(chown((d / "shared/pic.bmp").c_str(), 0, 0), 0);
             ASSERT_EQ(chmod((d / "shared/pic.bmp").c_str(), 0664), 0);
         },
         "shared/pic.raw", "", {"shared/pic.bmp"}, {}, kept_in_place("shared/pic.bmp", false), false, true},
        needing("setfacl", {"an access ACL",
         [](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(run_command("setfacl -m u:nobody:rw,g::---,m::rw '" + (d / "pic.bmp") + "'").status, 0)
                 << "setfacl (Debian: acl)";
         },
         "pic.raw", "", {"pic.bmp"}, {},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             ASSERT_EQ(before["pic.bmp"].attributes.count("system.posix_acl_access"), 1u);
             kept_in_place("pic.bmp", false)(d, before);
         }}),
        needing("setfacl", {"a default ACL in the directory is not added",
         [](const scratch_dir &d) {
             fs::create_directory(d / "acl");
             write_file(d / "acl/pic.raw", test_picture(7, 5));
             ASSERT_EQ(run_command("setfacl -d -m u:nobody:rw '" + (d / "acl") + "'").status, 0);
             old_output(d, "acl/pic.bmp");
             ASSERT_EQ(run_command("setfacl -b '" + (d / "acl/pic.bmp") + "'").status, 0);
         },
         "acl/pic.raw", "", {"acl/pic.bmp"}, {}, kept_in_place("acl/pic.bmp", false)}),
        {"another user's file that this user may write, in a shared directory: in place",
         [](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 0666), 0);
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", true), true, true},
        {"an attribute with an empty value",
         [](const scratch_dir &d) {
             old_output(d);
             set_attribute(d / "pic.bmp", "user.empty", "");
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", false)},
        // Its attributes cannot be read, so they cannot be carried over.
        {"a file that may be written but not read keeps its attributes: in place",
         [](const scratch_dir &d) {
             old_output(d);
             set_attribute(d / "pic.bmp", "user.origin", "camera 3");
             ASSERT_EQ(chown((d / "pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
             ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 0200), 0);
         },
         "pic.raw", "", {}, {}, kept_in_place("pic.bmp", true), true, true},
        {"a user attribute",
         [](const scratch_dir &d) {
             old_output(d);
             set_attribute(d / "pic.bmp", "user.origin", "camera 3");
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", false)},
        {"an attribute that cannot be set: written in place",
         [](const scratch_dir &d) {
             old_output(d);
             set_attribute(d / "pic.bmp", "security.rgbx2bmp-test", "label");
             ASSERT_EQ(chown((d / "pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", true), true, true},
        {"a hard-linked file is updated in place, both names",
         [](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(link((d / "pic.bmp").c_str(), (d / "other.bmp").c_str()), 0);
         },
         "pic.raw", "", {"pic.bmp", "other.bmp"}, {}, kept_in_place("pic.bmp", true)},
    });
}

TEST(Replace, DirectoriesThatRefuseATemporaryFileGetTheOutputInPlace)
{
    run_cases({
        {"unwritable directory, own writable file",
         [](const scratch_dir &d) {
             fs::create_directory(d / "ro");
             write_file(d / "ro/pic.raw", test_picture(7, 5));
             old_output(d, "ro/pic.bmp");
             ASSERT_EQ(chown((d / "ro/pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
             // Without write permission on the directory nobody can neither create a file there
             // nor rename one, yet as owner of pic.bmp can still write into it.
             ASSERT_EQ(chmod((d / "ro").c_str(), 0555), 0);
         },
         "ro/pic.raw", "", {"ro/pic.bmp"}, {}, kept_in_place("ro/pic.bmp", true), true, true},
        {"sticky directory, another user's 0666 file",
         [](const scratch_dir &d) {
             fs::create_directory(d / "tmp");
             // In a sticky directory nobody may create files, but may not rename one over a file
             // that belongs to root. A temporary file could be made here and still not be put in
             // place.
             ASSERT_EQ(chmod((d / "tmp").c_str(), 01777), 0);
             write_file(d / "tmp/pic.raw", test_picture(7, 5));
             old_output(d, "tmp/pic.bmp");
             ASSERT_EQ(chmod((d / "tmp/pic.bmp").c_str(), 0666), 0);
         },
         "tmp/pic.raw", "", {"tmp/pic.bmp"}, {}, kept_in_place("tmp/pic.bmp", true), true, true},
        {"unwritable directory, no file: the real cause",
         [](const scratch_dir &d) {
             fs::create_directory(d / "ro");
             write_file(d / "ro/pic.raw", test_picture(7, 5));
             // There is no earlier output to fall back on, so the run has to fail, and the message
             // must name the output the user asked for.
             ASSERT_EQ(chmod((d / "ro").c_str(), 0555), 0);
         },
         "ro/pic.raw", "ro/pic.bmp: Permission denied", {}, {}, {},
         true, true},
    });
}

TEST(Replace, ADirectoryThatMayBeWrittenButNotReadGetsAReplacement)
{
    // Mode 0333: nobody may make, rename and remove names there but not list
    // them. An earlier output is replaced, as anywhere else (a kill cannot
    // tear it), not written in place.
    run_cases({
        {"0333 directory, nobody's earlier output",
         [](const scratch_dir &d) {
             fs::create_directory(d / "drop");
             write_file(d / "drop/pic.raw", test_picture(7, 5));
             old_output(d, "drop/pic.bmp");
             ASSERT_EQ(chown((d / "drop/pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
             ASSERT_EQ(chown((d / "drop").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
             ASSERT_EQ(chmod((d / "drop").c_str(), 0333), 0);
         },
         "drop/pic.raw", "", {"drop/pic.bmp"}, {}, kept_in_place("drop/pic.bmp", false), true, true},
    });
}

TEST(Replace, LongNamesThatAPlainToolCouldOpenWork)
{
    // 255 bytes is the limit for one name on the usual Linux file systems. A temporary name formed
    // by adding something to the output's name would be too long here.
    const std::string long_name = std::string(251, 'n') + ".raw";  // 255 bytes
    const std::string long_output = std::string(251, 'n') + ".bmp";
    run_cases({
        {"255-byte name", {}, long_name, "", {long_output}, {long_output}},
        {"255-byte name, replaced", [&](const scratch_dir &d) { old_output(d, long_output); },
         long_name, "", {long_output}, {}, kept_in_place(long_output, false)},
    });

    // A whole path of PATH_MAX - 1 bytes, the longest a plain tool can open.
    scratch_dir dir;
    std::string path = dir.path;
    // Adds directories of 201 bytes, slash included, while more than 250 bytes are left. It ends
    // with 50 to 250 bytes left, enough for the file name and short enough for a single component.
    while (PATH_MAX - 1 - path.size() > 250) {
        path += '/';
        path.append(200, 'd');
        fs::create_directory(path);
    }
    const std::string parent = path;
    path += '/';
    // Four bytes are kept for the extension. With 100 bytes left before the slash, this adds 95
    // letters, and with ".raw" the path is exactly PATH_MAX - 1 long. ".bmp" has the same length,
    // so the output's path is as long as the input's.
    path.append(PATH_MAX - 1 - path.size() - 4, 'f');
    ASSERT_EQ(path.size() + 4, std::size_t{PATH_MAX} - 1);
    const bytes raw = test_picture(7, 5);
    write_file(path + ".raw", raw);
    const run_result r = run_tool({"7", "5", path + ".raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path + ".bmp"), reference_bmp(7, 5, raw));
    EXPECT_EQ(tree(parent).size(), 2u);
}

TEST(Replace, AFullFileSystemLeavesEverythingAsItWas)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    enum { none, earlier, linked } const kinds[] = {none, earlier, linked};
    for (const auto kind : kinds) {
        SCOPED_TRACE(kind == none ? "new output" : kind == earlier ? "earlier output" : "hard-linked earlier output, in place");
        scratch_dir dir;
        const std::string mount_point = dir / "small";
        fs::create_directory(mount_point);
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        // 128x128: 64 KiB of input, 48 KiB of output; the filler leaves less.
        write_file(mount_point + "/pic.raw", test_picture(128, 128));
        if (kind != none) {
            write_file(mount_point + "/pic.bmp", bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'});
        }
        if (kind == linked) {
            ASSERT_EQ(link((mount_point + "/pic.bmp").c_str(), (mount_point + "/other.bmp").c_str()), 0);
        }
        const auto fill = [&] {
            const int fd = open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
            const bytes block(4096, 0);
            // Writes until the file system is full, when write returns -1.
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        };
        fill();
        // Free a little, far less than the output needs.
        truncate((mount_point + "/filler").c_str(), static_cast<off_t>(fs::file_size(mount_point + "/filler") - 8192));
        // Taken after the filler was cut, so that the filler is part of the state that must not
        // change.
        const auto before = snapshot(mount_point);
        run_options options;
        options.cwd = mount_point;
        const run_result r = run_tool({"128", "128", "pic.raw"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rgbx2bmp: pic.bmp: No space left on device\n");
        // Holds for the hard-linked output too, which cannot be swapped for a finished file: its
        // seven bytes must survive, so a lack of space has to be noticed before the old content is
        // given up.
        EXPECT_EQ(snapshot(mount_point), before);
        // Has to happen before the scratch directory is removed at the end of the turn, because a
        // directory with something mounted on it cannot be deleted.
        EXPECT_EQ(umount(mount_point.c_str()), 0);
    }
}

TEST(Replace, AnInputWhoseReportedSizeIsTooSmallIsStillRead)
{
    // /proc files report a size of 0; this one holds "Linux\n".
    scratch_dir dir;
    fs::create_symlink("/proc/sys/kernel/ostype", dir / "os.raw");
    run_options options;
    options.cwd = dir.path;
    const run_result r = run_tool({"1", "1", "os.raw"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // One pixel takes 4 bytes, so "Linu" is the picture and the remaining two bytes are ignored.
    EXPECT_EQ(read_file(dir / "os.bmp"), reference_bmp(1, 1, bytes{'L', 'i', 'n', 'u'}));

    const run_result short_run = run_tool({"2", "1", "os.raw"}, options);
    EXPECT_EQ(short_run.status, 1);
    // Two pixels need 8 bytes. The 6 in the message is the count actually read; the reported size
    // would have given 0.
    EXPECT_EQ(short_run.err, "rgbx2bmp: os.raw: too short: needs 8 bytes for a 2x1 image, has 6\n");
}

TEST(Replace, LinksAreFollowedOnlyWhereTheKernelWouldFollowThem)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: links of another user, fs.protected_symlinks";
    }
    const nobody_user &user = nobody();
    std::string skipped;
    {
        // The block ends the life of this object before the one further down asks for the opposite
        // value.
        kernel_setting setting("fs/protected_symlinks", "1");
        if (!setting.why_not.empty()) {
            // Remembered instead of skipping here, so that the rows with the protection off still
            // get their turn.
            skipped = setting.why_not;
        } else run_cases({
            {"another user's link in a sticky world-writable directory",
             [&](const scratch_dir &d) { sticky_tmp(d); link_of(user, "../secret.bmp", d / "tmp/pic.bmp"); },
             "tmp/pic.raw", "tmp/pic.bmp: Permission denied", {}, {}, untouched({"secret.bmp"})},
            {"the same link dangling: nothing is created",
             [&](const scratch_dir &d) { sticky_tmp(d); link_of(user, "../made.bmp", d / "tmp/pic.bmp"); },
             "tmp/pic.raw", "tmp/pic.bmp: Permission denied", {}, {}, kept({"tmp/pic.bmp"})},
            {"a chain: root's link to another user's link",
             [&](const scratch_dir &d) {
                 // Here the first link passes, since it belongs to root, who owns the directory
                 // and runs the tool. The second one belongs to another user, so the rule has to
                 // be applied to each link of the chain and not to the first alone.
                 sticky_tmp(d);
                 link_of(user, "../secret.bmp", d / "tmp/other.bmp");
                 fs::create_symlink("other.bmp", d / "tmp/pic.bmp");
             },
             "tmp/pic.raw", "tmp/pic.bmp: Permission denied", {}, {}, untouched({"secret.bmp"})},
            {"a user's own link in root's sticky world-writable directory is followed",
             [&](const scratch_dir &d) {
                 sticky_tmp(d);
                 // The tool runs as nobody in this row, so the file outside must belong to nobody
                 // to be writable. The link is followed because its owner is the user who follows
                 // it.
                 ASSERT_EQ(chown((d / "secret.bmp").c_str(), user.pw_uid, user.pw_gid), 0);
                 link_of(user, "../secret.bmp", d / "tmp/pic.bmp");
             },
             "tmp/pic.raw", "", {"secret.bmp"}, {}, kept({"secret.bmp", "tmp/pic.bmp"}), true},
            {"root's own link is followed",
             [&](const scratch_dir &d) { sticky_tmp(d); fs::create_symlink("../secret.bmp", d / "tmp/pic.bmp"); },
             "tmp/pic.raw", "", {"secret.bmp"}, {}, kept({"secret.bmp", "tmp/pic.bmp"})},
            {"a link of the directory's owner is followed",
             [&](const scratch_dir &d) {
                 sticky_tmp(d);
                 // Root follows a link of another user here. That is allowed because the link's
                 // owner is also the owner of the directory.
                 ASSERT_EQ(chown((d / "tmp").c_str(), user.pw_uid, user.pw_gid), 0);
                 link_of(user, "../secret.bmp", d / "tmp/pic.bmp");
             },
             "tmp/pic.raw", "", {"secret.bmp"}, {}, kept({"secret.bmp", "tmp/pic.bmp"})},
            {"another user's link in a directory that is not sticky is followed",
             [&](const scratch_dir &d) {
                 // World-writable but without the sticky bit, so the kernel's rule does not apply.
                 // sticky_tmp is not used, as it would set that bit.
                 ASSERT_EQ(chmod((d / "tmp").c_str(), 0777), 0);
                 old_output(d, "secret.bmp");
                 link_of(user, "../secret.bmp", d / "tmp/pic.bmp");
             },
             "tmp/pic.raw", "", {"secret.bmp"}, {}, kept({"secret.bmp", "tmp/pic.bmp"})},
        });
    }
    kernel_setting off("fs/protected_symlinks", "0");
    if (!off.why_not.empty()) {
        GTEST_SKIP() << (skipped.empty() ? "" : skipped + "; ") << off.why_not;
    }
    // The same arrangements that were refused above must now succeed, which shows that the tool
    // goes by the current setting and not by a fixed rule of its own.
    run_cases({
        {"with the protection off, another user's link is followed",
         [&](const scratch_dir &d) { sticky_tmp(d); link_of(user, "../secret.bmp", d / "tmp/pic.bmp"); },
         "tmp/pic.raw", "", {"secret.bmp"}, {}, kept({"secret.bmp", "tmp/pic.bmp"})},
        {"with the protection off, a chain the kernel would follow is followed",
         [&](const scratch_dir &d) {
             sticky_tmp(d);
             link_of(user, "../secret.bmp", d / "tmp/other.bmp");
             fs::create_symlink("other.bmp", d / "tmp/pic.bmp");
         },
         "tmp/pic.raw", "", {"secret.bmp"}, {}, kept({"secret.bmp", "tmp/pic.bmp", "tmp/other.bmp"})},
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(Replace, ALinkSwappedInMeanwhileNeverRedirectsTheWrite)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: links of another user, fs.protected_symlinks";
    }
    kernel_setting setting("fs/protected_symlinks", "1");
    if (!setting.why_not.empty()) {
        GTEST_SKIP() << setting.why_not;
    }
    scratch_dir dir;
    fs::create_directory(dir / "tmp");
    write_file(dir / "tmp/pic.raw", test_picture(7, 5));
    // Sets the mode of "tmp", which must therefore exist first, and writes secret.bmp, the file
    // that must never change during the runs.
    sticky_tmp(dir);
    const nobody_user &user = nobody();
    // Another user turns tmp/pic.bmp into a link to secret.bmp and back
    // into a file, as fast as it can.
    const pid_t swapper = fork();
    if (swapper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // it ends with the test, however that ends
        const std::string file = dir / "tmp/f", link = dir / "tmp/l", name = dir / "tmp/pic.bmp";
        for (;;) {
            // Each turn puts a plain file under pic.bmp and then a link. Both are prepared under
            // other names and moved in by rename, so after the first turn the name always exists
            // as one or the other and is never half made.
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            close(fd);
            rename(file.c_str(), name.c_str());
            // The link gets its owner before it is moved in. Under pic.bmp a link still owned by
            // root would rightly be followed, and secret.bmp would be overwritten without any
            // mistake by the tool.
            if (symlink("../secret.bmp", link.c_str()) == 0 && lchown(link.c_str(), user.pw_uid, user.pw_gid) == 0) {
                rename(link.c_str(), name.c_str());
            }
        }
    }
    run_options options;
    options.cwd = dir.path;
    int saved = 0;
    for (int run = 0; run < 150; ++run) {
        const run_result r = run_tool({"7", "5", "tmp/pic.raw"}, options);
        saved += r.status == 0;
        // A run may meet the file and succeed or meet the link and be refused. Any other message
        // would mean that the change in between led it astray.
        if (r.status != 0) {
            EXPECT_EQ(r.err, "rgbx2bmp: tmp/pic.bmp: Permission denied\n");
        }
    }
    // The swapper is stopped and collected before the checks, so that the directory no longer
    // changes while it is read.
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(read_file(dir / "secret.bmp"), bytes(300, 0xEE));
    // If every run had been refused, the untouched secret.bmp would prove little about the writes.
    EXPECT_GT(saved, 0);
    for (const auto &name : tree(dir / "tmp")) {
        // The kill can hit the swapper between two steps, so its own working names "f" and "l" may
        // remain. Any other name would be a leftover of the tool.
        EXPECT_TRUE(name == "pic.raw" || name == "pic.bmp" || name == "f" || name == "l") << name;
    }
}

TEST(Replace, ALinkToAnOpenFileOfTheProcessIsWrittenIntoAsItIs)
{
    // /dev/stdout and /proc/self/fd/1 name the tool's standard output, a
    // pipe or a file: their text ("pipe:[123]") is no path.
    for (const char *link : {"/dev/stdout", "/proc/self/fd/1"}) {
        for (const bool pipe : {true, false}) {
            SCOPED_TRACE(std::string(link) + (pipe ? " as a pipe" : " as a file"));
            scratch_dir dir;
            const bytes raw = test_picture(7, 5);
            write_file(dir / "pic.raw", raw);
            fs::create_symlink(link, dir / "pic.bmp");
            run_options options;
            options.cwd = dir.path;
            options.stdout_path = dir / "out";
            if (pipe) {
                // The FIFO and its reader must exist before the run, because opening the FIFO for
                // the tool's standard output waits for a reader.
                make_fifo(dir / "out");
                start_fifo_reader(dir / "out", dir / "received");
            }
            const run_result r = run_tool({"7", "5", "pic.raw"}, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            if (pipe) {
                int status = -1;
                // Waits for the reader to end, since "received" is complete only then. The start
                // value -1 makes a failed wait show up as a failure.
                waitpid(fifo_reader, &status, 0);
                EXPECT_EQ(status, 0);
            }
            EXPECT_EQ(read_file(dir / (pipe ? "received" : "out")), reference_bmp(7, 5, raw));
            EXPECT_EQ(facts_of(dir / "pic.bmp").link_target, link);
            // As a file, the picture lands in "out" itself; as a pipe, "out" stays a FIFO and the
            // reader's copy is the extra name. In both cases pic.bmp must still be the link.
            const std::set<std::string> expected = pipe ? std::set<std::string>{"pic.raw", "pic.bmp", "out", "received"}
                                                        : std::set<std::string>{"pic.raw", "pic.bmp", "out"};
            EXPECT_EQ(tree(dir.path), expected);
        }
    }
    // A pipe with no name, and a file deleted since it was opened: their
    // links read "pipe:[123]" and "/dir/log (deleted)".
    const std::pair<const char *, const char *> shells[] = {
        {"pipe", "\"$@\" 7 5 pic.raw | cat > received"},
        {"deleted file", "exec 3>log && rm log && \"$@\" 7 5 pic.raw >&3 && cat /proc/$$/fd/3 > received"},
    };
    for (const auto &[label, command] : shells) {
        SCOPED_TRACE(label);
        scratch_dir dir;
        const bytes raw = test_picture(7, 5);
        write_file(dir / "pic.raw", raw);
        fs::create_symlink("/dev/stdout", dir / "pic.bmp");
        // The inner shell takes the word "sh" as $0 and the tool's command as "$@". For the
        // deleted file, the output goes to descriptor 3 after `log` was removed, and opening
        // /proc/$$/fd/3 anew reads it from the start. The content shows whether the picture
        // arrived, as the pipeline's status is that of cat.
        const command_output r = run_command("cd '" + dir.path + "' && sh -c '" + command + "' sh " + tool_command() + " 2>&1");
        EXPECT_EQ(r.status, 0) << std::string(r.out.begin(), r.out.end());
        EXPECT_EQ(read_file(dir / "received"), reference_bmp(7, 5, raw));
        // A file named after the text of the link, such as "log (deleted)", would show up here as
        // an extra name.
        EXPECT_EQ(tree(dir.path), (std::set<std::string>{"pic.raw", "pic.bmp", "received"}));
    }
}

TEST(Replace, ANewFileGetsThePermissionsItsCreationGivesIt)
{
    SKIP_UNLESS_INSTALLED("setfacl", "acl");
    // As a plain open gives them: 0666 through the umask, or through the
    // directory's default ACL, which overrides the umask.
    if (!have_program("setfacl")) {
        GTEST_SKIP() << "needs setfacl (Debian: acl)";
    }
    scratch_dir dir;
    fs::create_directory(dir / "acl");
    ASSERT_EQ(run_command("setfacl -d -m u::rw,g::r,o::-,u:nobody:rw '" + (dir / "acl") + "'").status, 0)
        << "setfacl (Debian: acl)";
    for (const char *sub : {"acl", "."}) {
        SCOPED_TRACE(sub);
        const std::string base = dir / sub;
        write_file(base + "/pic.raw", test_picture(7, 5));
        run_options options;
        options.cwd = base;
        options.umask_value = 027;
        const run_result r = run_tool({"7", "5", "pic.raw"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        // The plain open, with the same umask.
        const mode_t mask = umask(027);
        const int fd = open((base + "/plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Restores the test program's own umask straight after the reference file was made, before
        // an assertion can leave the test.
        umask(mask);
        ASSERT_GE(fd, 0);
        close(fd);
        const facts plain = facts_of(base + "/plain");
        const facts made = facts_of(base + "/pic.bmp");
        EXPECT_EQ(made.mode, plain.mode);
        EXPECT_EQ(made.attributes, plain.attributes);
        // In "acl" the mask must cover nobody's rw, and it shows as the group digit, while others
        // get nothing: 0660. In the plain directory 0666 without the bits of 027 is 0640. The
        // fixed numbers guard against both files being wrong in the same way.
        EXPECT_EQ(made.mode, std::string(sub) == "acl" ? 0660u : 0640u);
    }
}

TEST(Replace, DescriptorsAndSizeLimitsThatAPlainToolMeets)
{
    run_cases({
        // The standard streams and one more: enough for a plain tool.
        {"four descriptors, a new output", {}, "pic.raw", "", {"pic.bmp"}, {"pic.bmp"}, {}, false, false, 4},
        {"four descriptors, an earlier output", [](const scratch_dir &d) { old_output(d); },
         "pic.raw", "", {"pic.bmp"}, {}, kept({"pic.bmp"}), false, false, 4},
        // A plain open the kernel refuses is refused for its reason.
        {"four descriptors, a write-protected earlier output",
         [](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 0444), 0);
         },
         "pic.raw", "pic.bmp: Permission denied", {}, {}, untouched({"pic.bmp"}), true, true, 4},
        {"four descriptors, through a link",
         [](const scratch_dir &d) { old_output(d, "real.bmp"); fs::create_symlink("real.bmp", d / "pic.bmp"); },
         "pic.raw", "", {"real.bmp"}, {}, kept({"pic.bmp", "real.bmp"}), false, false, 4},
        // The 174-byte picture is over the limit before its first byte.
        {"a hard-linked output over the file-size limit is not touched",
         [](const scratch_dir &d) {
             old_output(d);
             ASSERT_EQ(link((d / "pic.bmp").c_str(), (d / "other.bmp").c_str()), 0);
         },
         "pic.raw", "pic.bmp: File too large", {}, {}, untouched({"pic.bmp", "other.bmp"}), false, false, {}, 100},
        {"a new output over the file-size limit leaves nothing", {},
         "pic.raw", "pic.bmp: File too large", {}, {}, {}, false, false, {}, 100},
        // Both at once: the plain way, which must neither delete an earlier
        // output nor leave a new one.
        {"four descriptors and the file-size limit, an earlier output", [](const scratch_dir &d) { old_output(d); },
         "pic.raw", "pic.bmp: File too large", {}, {}, untouched({"pic.bmp"}), false, false, 4, 100},
        {"four descriptors and the file-size limit, a new output", {},
         "pic.raw", "pic.bmp: File too large", {}, {}, {}, false, false, 4, 100},
    });
}

TEST(Carry, WhatTheOldFileCarriedAndWhatAPictureMustNot)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: file capabilities, inode flags";
    }
    // A version-2 capability: CAP_NET_RAW permitted and effective.
    const std::string capability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    // An earlier output with the capability and another attribute, owned by
    // nobody where `nobodys`.
    const auto with_capability = [&](bool nobodys) {
        return [&capability, nobodys](const scratch_dir &d) {
            old_output(d);
            ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 0755), 0);
            if (nobodys) {
                ASSERT_EQ(chown((d / "pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
            }
            set_attribute(d / "pic.bmp", "security.capability", capability);
            set_attribute(d / "pic.bmp", "user.origin", "camera 3");
        };
    };
    // All but the capability kept, and the file replaced.
    const auto capability_dropped = [](const scratch_dir &d, std::map<std::string, facts> &before) {
        facts expected = before["pic.bmp"];
        ASSERT_EQ(expected.attributes.erase("security.capability"), 1u);
        const facts after = facts_of(d / "pic.bmp");
        expect_kept(expected, after, "pic.bmp");
        EXPECT_NE(after.inode, before["pic.bmp"].inode);
    };
    run_cases({
        {"file capabilities are dropped, other attributes kept", with_capability(false), "pic.raw", "", {"pic.bmp"},
         {}, capability_dropped},
        // Only root may set them: for another user they are left out before
        // they are set, and the file is still replaced.
        {"file capabilities are dropped for a user who may not set them", with_capability(true), "pic.raw", "",
         {"pic.bmp"}, {}, capability_dropped, true, true},
    });

    // Inode flags that do not forbid writing; where the file system has them.
    // Secure deletion (s), undeletable (u) and no tail merging (t) too,
    // where it takes them (ext4 does).
    scratch_dir dir;
    old_output(dir);
    int wanted = FS_NODUMP_FL | FS_NOATIME_FL;
    const int fd = open((dir / "pic.bmp").c_str(), O_RDONLY);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= wanted, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
        close(fd);
        GTEST_SKIP() << "no inode flags on this file system: " << std::strerror(errno);
    }
    for (const int more : {FS_SECRM_FL, FS_UNRM_FL, FS_NOTAIL_FL}) {
        int with = flags | more;
        if (ioctl(fd, FS_IOC_SETFLAGS, &with) == 0 && ioctl(fd, FS_IOC_GETFLAGS, &with) == 0 && (with & more) != 0) {
            flags = with;
            wanted |= more;
        } else {
            std::printf("this file system does not keep inode flag %#x\n", static_cast<unsigned>(more));
        }
    }
    close(fd);
    const ino_t inode = facts_of(dir / "pic.bmp").inode;
    write_file(dir / "pic.raw", test_picture(7, 5));
    run_options options;
    options.cwd = dir.path;
    const run_result r = run_tool({"7", "5", "pic.raw"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const int after = open((dir / "pic.bmp").c_str(), O_RDONLY);
    int now = 0;
    EXPECT_EQ(ioctl(after, FS_IOC_GETFLAGS, &now), 0);
    close(after);
    EXPECT_EQ(now & wanted, wanted);
    EXPECT_NE(facts_of(dir / "pic.bmp").inode, inode);
    EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(7, 5, test_picture(7, 5)));
}

TEST(Replace, ADirectoryThatKeepsEveryNameGetsNoTemporaryName)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: chattr +a";
    }
    scratch_dir probe;
    if (!append_only(probe.path, true)) {
        GTEST_SKIP() << "no append-only directories on this file system";
    }
    // Cleared again at once, since nothing could be removed from the probe directory as long as
    // the flag is set, and the directory itself must go at the end.
    append_only(probe.path, false);
    // With `unreadable`, for nobody in a directory of mode 0333, which may
    // be written and searched but not read: its flags are still seen.
    const auto case_in = [](bool earlier, bool unreadable = false) {
        return [earlier, unreadable](const scratch_dir &d) {
            fs::create_directory(d / "log");
            write_file(d / "log/pic.raw", test_picture(7, 5));
            if (earlier) {
                old_output(d, "log/pic.bmp");
            }
            if (unreadable) {
                if (earlier) {
                    // Needed for the run as nobody, who could otherwise not write into the file
                    // that root has just created.
                    ASSERT_EQ(chown((d / "log/pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
                }
                ASSERT_EQ(chmod((d / "log").c_str(), 0333), 0);
            }
            // Set last: Linux refuses to change the mode of an append-only directory, so the chmod
            // above has to come first. From here on, names can be added but neither removed nor
            // renamed.
            ASSERT_TRUE(append_only(d / "log", true));
        };
    };
    const auto then_clear = [](std::function<void(const scratch_dir &, std::map<std::string, facts> &)> check) {
        return [check](const scratch_dir &d, std::map<std::string, facts> &before) {
            // The flag is cleared before the actual check, so that it is gone even if the check
            // fails, and the scratch directory can be deleted afterwards.
            append_only(d / "log", false);
            // Rows with nothing further to compare pass {}, an empty function, and calling that
            // would throw.
            if (check) {
                check(d, before);
            }
        };
    };
    run_cases({
        {"an earlier output is written in place", case_in(true), "log/pic.raw", "", {"log/pic.bmp"}, {},
         then_clear(kept_in_place("log/pic.bmp", true))},
        {"a new output is linked in", case_in(false), "log/pic.raw", "", {"log/pic.bmp"}, {"log/pic.bmp"},
         then_clear({})},
        {"0333, as nobody: an earlier output is written in place", case_in(true, true), "log/pic.raw", "",
         {"log/pic.bmp"}, {}, then_clear(kept_in_place("log/pic.bmp", true)), true},
        {"0333, as nobody: a new output is linked in", case_in(false, true), "log/pic.raw", "",
         {"log/pic.bmp"}, {"log/pic.bmp"}, then_clear({}), true},
    });
}

TEST(Replace, ANearlyFullDiskWithRoomInPlaceTakesTheOutputThere)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    scratch_dir dir;
    const std::string mount_point = dir / "small";
    fs::create_directory(mount_point);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    const bytes raw = test_picture(128, 128);
    write_file(mount_point + "/pic.raw", raw);
    // An earlier output of half the size, and 32 KiB free: room for the
    // picture in its place, not beside it (once a temporary file that
    // could not be filled has given its space back).
    write_file(mount_point + "/pic.bmp", bytes(reference_bmp(128, 128, raw).size() / 2, 0xEE));
    const ino_t inode = facts_of(mount_point + "/pic.bmp").inode;
    const int fd = open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const bytes block(4096, 0);
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    // Counted in 4 KiB pages, the picture of 49206 bytes takes 13. The earlier output of 24603
    // bytes holds 7 and the cut filler gives back 8. In place there are 7 + 8 = 15, which is
    // enough; beside the old file there are just 8.
    truncate((mount_point + "/filler").c_str(), static_cast<off_t>(fs::file_size(mount_point + "/filler") - 32768));
    run_options options;
    options.cwd = mount_point;
    const run_result r = run_tool({"128", "128", "pic.raw"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(mount_point + "/pic.bmp"), reference_bmp(128, 128, raw));
    // The same inode shows that the picture went into the old file after the attempt beside it had
    // no room.
    EXPECT_EQ(facts_of(mount_point + "/pic.bmp").inode, inode);
    EXPECT_EQ(tree(mount_point), (std::set<std::string>{"filler", "pic.bmp", "pic.raw"}));
    EXPECT_EQ(umount(mount_point.c_str()), 0);
}

TEST(Replace, WithoutProcTheOutputIsStillSavedWhole)
{
    if (!running_as_root() || under_emulator() || !have_program("unshare")) {
        GTEST_SKIP() << "needs root, unshare and a native build";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' leak checker itself needs /proc";
#endif
    // A trial run of the method used below. The empty tmpfs covers /proc inside a mount namespace
    // of its own, so the rest of the system keeps its /proc.
    if (run_command("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null").status != 0) {
        GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    }
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier output" : "a new output");
        scratch_dir dir;
        const bytes raw = test_picture(7, 5);
        write_file(dir / "pic.raw", raw);
        if (earlier) {
            old_output(dir);
        }
        // For a new output the path does not exist yet and this is 0; it is used in the other turn
        // alone.
        const ino_t inode = facts_of(dir / "pic.bmp").inode;
        // The tool's path is handed to the inner shell as $0 and executed from there, so no
        // quoting inside the quoted script is needed. Both output streams are captured together
        // and must be empty.
        const command_output r = run_command("cd '" + dir.path + "' && unshare -m sh -c "
                                             "'mount -t tmpfs none /proc && exec \"$0\" 7 5 pic.raw' '" + tool_path() + "' 2>&1");
        EXPECT_EQ(r.status, 0) << std::string(r.out.begin(), r.out.end());
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(7, 5, raw));
        if (earlier) {
            EXPECT_NE(facts_of(dir / "pic.bmp").inode, inode);  // replaced, not rewritten in place
        }
        EXPECT_EQ(tree(dir.path), (std::set<std::string>{"pic.bmp", "pic.raw"}));
    }
    // Without /proc, fs.protected_symlinks cannot be read: it counts as on,
    // the systems' default, for root too, whatever this machine's setting.
    scratch_dir dir;
    fs::create_directory(dir / "tmp");
    write_file(dir / "tmp/pic.raw", test_picture(7, 5));
    sticky_tmp(dir);
    // Root runs the tool, and the link belongs to nobody in root's sticky directory: the
    // arrangement that is refused with the protection on and followed with it off, so the result
    // shows which one is assumed.
    link_of(nobody(), "../secret.bmp", dir / "tmp/pic.bmp");
    const command_output r = run_command("cd '" + dir.path + "' && unshare -m sh -c "
                                         "'mount -t tmpfs none /proc && exec \"$0\" 7 5 tmp/pic.raw' '" + tool_path() + "' 2>&1");
    EXPECT_EQ(r.status, 1);
    // The message begins with the tool's full path here, because that is the name it was started
    // under.
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), std::string(tool_path()) + ": tmp/pic.bmp: Permission denied\n");
    EXPECT_EQ(read_file(dir / "secret.bmp"), bytes(300, 0xEE));
    EXPECT_EQ(tree(dir.path), (std::set<std::string>{"secret.bmp", "tmp", "tmp/pic.bmp", "tmp/pic.raw"}));
}

TEST(Replace, NamesOnAFileSystemThatCountsCharactersAndFoldsCase)
{
    // exFAT through FUSE: names of up to 255 UTF-16 units, matched
    // regardless of case, no unnamed files.
    if (!running_as_root() || !have_program("mkfs.exfat") || !have_program("mount.exfat-fuse")) {
        GTEST_SKIP() << "needs root, mkfs.exfat and mount.exfat-fuse (Debian: exfatprogs, exfat-fuse)";
    }
    scratch_dir dir;
    const std::string image = dir / "exfat.img", mount_point = dir / "stick";
    fs::create_directory(mount_point);
    // The steps are joined by &&, and the device name is printed after the mount has worked.
    // Status 0 therefore means that the output holds exactly one line with the device.
    const command_output made = run_command("truncate -s 16M '" + image + "' && mkfs.exfat '" + image +
                                            "' >/dev/null 2>&1 && device=$(losetup -f --show '" + image +
                                            "') && mount.exfat-fuse \"$device\" '" + mount_point +
                                            "' >/dev/null 2>&1 && echo \"$device\"");
    if (made.status != 0) {
        GTEST_SKIP() << "cannot mount an exFAT image here (loop devices, FUSE)";
    }
    // Drops the newline at the end. The status was checked above, so the output is not empty.
    const std::string device(made.out.begin(), made.out.end() - 1);
    run_options options;
    options.cwd = mount_point;
    const bytes raw = test_picture(7, 5);
    std::string long_name;
    for (int i = 0; i < 250; ++i) {
        // With ".raw" the name has 254 units, within the limit of 255, but 504 bytes. A limit
        // counted in bytes would refuse a name that this file system takes.
        long_name += "\xC3\xA9";  // é: 250 characters, 500 bytes
    }
    // The order matters: the .bmp written in the first turn is the earlier output that the second
    // turn replaces.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "a long name, replaced" : "a long name, new");
        write_file(mount_point + "/" + long_name + ".raw", raw);
        const run_result r = run_tool({"7", "5", long_name + ".raw"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(mount_point + "/" + long_name + ".bmp"), reference_bmp(7, 5, raw));
        EXPECT_EQ(tree(mount_point).size(), 2u);
    }
    // Both names are removed because the steps below compare the complete list of names on this
    // file system.
    fs::remove(mount_point + "/" + long_name + ".raw");
    fs::remove(mount_point + "/" + long_name + ".bmp");

    // SHOT.BMP's output SHOT.bmp is the input under another spelling.
    write_file(mount_point + "/SHOT.BMP", raw);
    run_result r = run_tool({"7", "5", "SHOT.BMP"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: SHOT.BMP: the output name SHOT.bmp would replace the input\n");
    EXPECT_EQ(read_file(mount_point + "/SHOT.BMP"), raw);
    fs::remove(mount_point + "/SHOT.BMP");

    // An earlier output stored as FRAME.BMP keeps that spelling.
    write_file(mount_point + "/frame.raw", raw);
    write_file(mount_point + "/FRAME.BMP", bytes(300, 0xEE));
    r = run_tool({"7", "5", "frame.raw"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Had the tool renamed a new file to the spelling it derived, the list would show frame.bmp.
    // The old spelling must stay while the content below is the new picture.
    EXPECT_EQ(tree(mount_point), (std::set<std::string>{"FRAME.BMP", "frame.raw"}));
    EXPECT_EQ(read_file(mount_point + "/FRAME.BMP"), reference_bmp(7, 5, raw));

    // The loop device can be released properly only once the file system on it is unmounted, and
    // both must be done before the scratch directory with the image is deleted.
    EXPECT_EQ(run_command("umount '" + mount_point + "' && losetup -d '" + device + "'").status, 0);
}
