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
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Everything about a directory entry but its content.
struct facts {
    // Stays '?' when lstat fails, so a path that has vanished differs in type from the one
    // recorded before the run.
    char type = '?';  // f regular, l link, p FIFO, c device, s socket, d directory
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    ino_t inode = 0;
    std::string link_target;
    // ACLs show up here too: Linux lists an access ACL under the name system.posix_acl_access.
    std::map<std::string, std::string> attributes;
};

// Uses lstat, llistxattr and lgetxattr, so a symbolic link is described itself and not what it
// points to. That is how a link replaced by a regular file shows up.
facts facts_of(const std::string &path)
{
    struct stat info {};
    facts f;
    if (lstat(path.c_str(), &info) != 0) {
        return f;
    }
    f.type = S_ISREG(info.st_mode) ? 'f' : S_ISLNK(info.st_mode) ? 'l' : S_ISFIFO(info.st_mode) ? 'p'
           : S_ISCHR(info.st_mode) ? 'c' : S_ISSOCK(info.st_mode) ? 's' : S_ISDIR(info.st_mode) ? 'd' : '?';
    // Keeps setuid, setgid and sticky along with the permissions and drops the file type bits:
    // 0100640 becomes 0640.
    f.mode = info.st_mode & 07777;
    f.uid = info.st_uid;
    f.gid = info.st_gid;
    f.links = info.st_nlink;
    f.inode = info.st_ino;
    if (f.type == 'l') {
        f.link_target = fs::read_symlink(path).string();
    }
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    // The names lie back to back, each ended by a NUL. "user.origin" takes 12 bytes, so the next
    // name starts at 12. A failed listing returns -1 and the loop doesn't run.
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        // An unreadable value gives -1 and is stored as an empty string, so the attribute's name
        // still counts in the comparison.
        f.attributes[names + at] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    }
    return f;
}

// Every path under `dir`, relative to it, without following links.
std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // Directories are listed as well as what they hold: "www" and "www/pic.bmp" are two names.
        names.insert(it->path().lexically_relative(dir).string());
    }
    return names;
}

struct nobody_user {
    uid_t pw_uid;
    gid_t pw_gid;
};
const nobody_user &nobody()
{
    // Set up at the first call and kept for the whole process, so callers may hold the reference.
    static const nobody_user user{nobody_ids().uid, nobody_ids().gid};
    return user;
}

void make_fifo(const std::string &path)
{
    // ASSERT_EQ leaves the function with a plain return, which is why the helpers using it return
    // void. A failure ends this helper, not the test that called it.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

void set_attribute(const std::string &path, const char *name, const std::string &value)
{
    ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << std::strerror(errno);
}

// A FIFO's reader: a child that copies what arrives at `fifo` into `copy`.
pid_t fifo_reader = -1;
// Opening a FIFO to read blocks until someone opens it to write, so this has to happen in a child.
// The pid stays in fifo_reader, where run_cases finds it and reaps the child.
void start_fifo_reader(const std::string &fifo, const std::string &copy)
{
    fifo_reader = fork();
    if (fifo_reader == 0) {
        const int in = open(fifo.c_str(), O_RDONLY);
        // Opened after the FIFO, so `copy` doesn't exist until a writer has come. The listing
        // taken before the run therefore lacks it, and the case names it in `created`.
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char chunk[4096];
        ssize_t n = 0;
        // read gives 0 once the last writer has closed the FIFO; that is the end of the data.
        while (in >= 0 && (n = read(in, chunk, sizeof chunk)) > 0) {
            if (write(out, chunk, static_cast<std::size_t>(n)) != n) {
                _exit(1);
            }
        }
        // _exit skips the exit handlers and the stdio buffers that the child inherited from the
        // test process. Status 0 needs a proper end of data and a clean close of the copy.
        _exit(in >= 0 && n == 0 && close(out) == 0 ? 0 : 1);
    }
}

// One row of a table, filled in by position. The last three fields have defaults, so a row may
// stop early; a row ending in "false, true" runs as the current user but needs root.
struct replace_case {
    const char *label;
    std::function<void(const scratch_dir &)> prepare;
    std::string input;                  // a 7x5 picture, written before prepare
    // Otherwise the text after "rgbx2bmp: ", without the newline; run_cases adds both.
    std::string message;                // empty: success, status 0, nothing printed
    std::vector<std::string> pictures;  // files that must hold the BMP afterwards
    std::vector<std::string> created;   // names that may be new afterwards
    // Compares what must be kept; `before` holds the facts of every path.
    std::function<void(const scratch_dir &, std::map<std::string, facts> &before)> check = {};
    // The rows that set this set needs_root too, since taking on another user's id needs
    // privileges.
    bool as_nobody = false;
    bool needs_root = false;
};

// The order matters: the input is written, `prepare` sets the scene, the facts are recorded, and
// then the tool runs. Content, tree and metadata are compared after any FIFO reader has been
// reaped, so that its copy is complete.
void run_cases(const std::vector<replace_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && !running_as_root()) {
            std::printf("skipped %s: needs root\n", c.label);
            // Goes on with the next row; GTEST_SKIP would give up the rest of the table.
            continue;
        }
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);  // for the runs as nobody
        const bytes raw = test_picture(7, 5);
        // Makes "in" for "in/pic.raw". For a plain "pic.raw" the parent is the scratch directory,
        // which exists, and nothing happens.
        fs::create_directories(fs::path(dir / c.input).parent_path());
        write_file(dir / c.input, raw);
        // Forgets the reader of an earlier row, which has been reaped already.
        fifo_reader = -1;
        if (c.prepare) {
            c.prepare(dir);
        }
        std::map<std::string, facts> before;
        for (const auto &name : tree(dir.path)) {
            before[name] = facts_of(dir / name);
        }
        run_options options;
        // Running inside the scratch directory lets the input be named relatively, so the expected
        // messages hold "pic.bmp" and no scratch path.
        options.cwd = dir.path;
        options.as_nobody = c.as_nobody;
        const run_result r = run_tool({"7", "5", c.input}, options);
        if (fifo_reader > 0) {
            // A reader still waiting after a few seconds got nothing.
            int status = 0;
            // Up to 50 waits of 100 ms, about 5 seconds. waitpid with WNOHANG gives 0 while the
            // child still runs and its pid once it is reaped, which also fills `status`.
            for (int tries = 0; tries < 50 && waitpid(fifo_reader, &status, WNOHANG) == 0; ++tries) {
                usleep(100000);
            }
            // If the loop has reaped the child, this call fails with -1 and the earlier `status`
            // stands. A result of 0 means the child is still running; it is killed so that the
            // test can't hang.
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
            // The whole of standard error is compared, so a second line would fail the case as
            // well.
            EXPECT_EQ(r.err, "rgbx2bmp: " + c.message + "\n");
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
        // Equality works both ways: a leftover temporary file fails, and so does a missing old
        // name or a name in `created` that did not appear.
        EXPECT_EQ(tree(dir.path), expected);
        if (c.check) {
            c.check(dir, before);
        }
    }
}

// The facts that must be kept, the content aside.
void expect_kept(const facts &before, const facts &after, const std::string &name)
{
    // The inode is left out, as a replaced file gets a new one; kept_in_place compares it where it
    // matters.
    EXPECT_EQ(after.type, before.type) << name;
    EXPECT_EQ(after.mode, before.mode) << name;
    EXPECT_EQ(after.uid, before.uid) << name;
    EXPECT_EQ(after.gid, before.gid) << name;
    EXPECT_EQ(after.links, before.links) << name;
    EXPECT_EQ(after.link_target, before.link_target) << name;
    // Comparing the whole maps finds attributes that were added as well as those that were lost or
    // changed.
    EXPECT_EQ(after.attributes, before.attributes) << name;
}

// Checks that every listed path kept its facts.
auto kept(std::vector<std::string> names)
{
    // Captures the names by value because the lambda is stored in the row and outlives this call.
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
        // A new file made beside the old one and renamed over it has another inode, since both
        // exist at the same time. Writing into the old file keeps the inode.
        EXPECT_EQ(after.inode == before[name].inode, in_place) << name;
    };
}

void old_output(const scratch_dir &dir, const std::string &name = "pic.bmp")
{
    // Longer than the new picture, whose 5 rows of 7 pixels take 24 bytes each, 120 in all, plus
    // the headers. A file written in place but not cut to length would keep 0xEE bytes at its end
    // and fail the content check.
    write_file(dir / name, bytes(300, 0xEE));
}

} // namespace

// These rows use `kept`, which leaves open whether the target is replaced or written in place.
// What counts is that each link stays a link with the same text.
TEST(Replace, SymbolicLinksAreFollowedAndStay)
{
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
             // Each link's text counts from the directory holding that link: in/pic.bmp leads to
             // www/second.bmp, and "real.bmp" there means www/real.bmp. The tool runs in the
             // scratch directory, so resolving either text from the working directory would miss.
             fs::create_symlink("../www/second.bmp", d / "in/pic.bmp");
         },
         "in/pic.raw", "", {"www/real.bmp"}, {}, kept({"in/pic.bmp", "www/second.bmp", "www/real.bmp"})},
        {"dangling link: its target is created",
         [](const scratch_dir &d) { fs::create_symlink("new.bmp", d / "pic.bmp"); },
         "pic.raw", "", {"new.bmp"}, {"new.bmp"},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             expect_kept(before["pic.bmp"], facts_of(d / "pic.bmp"), "pic.bmp");
             // umask can't be read without setting it, so it is set to 0 and put back at once.
             const mode_t mask = umask(0);
             umask(mask);
             // With a umask of 022 this is 0644, the mode a plain open with 0666 would give.
             EXPECT_EQ(facts_of(d / "new.bmp").mode, 0666 & ~mask);
         }},
        {"a loop is refused",
         [](const scratch_dir &d) {
             // The two links point at each other. Both must still be there after the refusal, with
             // no file in the place of either.
             fs::create_symlink("loop.bmp", d / "pic.bmp");
             fs::create_symlink("pic.bmp", d / "loop.bmp");
         },
         "pic.raw", "pic.bmp: Too many levels of symbolic links", {}, {}, kept({"pic.bmp", "loop.bmp"})},
    });
}

// The type in `kept` is the main check here: a regular file renamed over the FIFO, device or
// socket would change it.
TEST(Replace, WhatIsNotARegularFileIsWrittenIntoAsItIs)
{
    run_cases({
        {"FIFO with a reader",
         [](const scratch_dir &d) { make_fifo(d / "pic.bmp"); start_fifo_reader(d / "pic.bmp", d / "received"); },
         "pic.raw", "", {"received"}, {"received"}, kept({"pic.bmp"})},
        {"a null device, through a link",
         // A node of its own, not /dev/null: a faulty build must not replace that.
         [](const scratch_dir &d) {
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
             // Strictly less, to leave room for the terminating NUL that the memcpy below copies
             // along.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
             // Closing the socket leaves the name that bind made in the directory, and opening
             // that name fails with ENXIO, the error expected below.
             close(s);
         },
         "pic.raw", "pic.bmp: No such device or address", {}, {}, kept({"pic.bmp"})},
    });
}

TEST(Replace, AReplacedFileKeepsOwnerGroupModeAndAttributes)
{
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
             // Must follow the chown, because Linux clears setuid and setgid on an executable file
             // when its owner changes.
             ASSERT_EQ(chmod((d / "pic.bmp").c_str(), 06755), 0);
         },
         "pic.raw", "", {"pic.bmp"}, {},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             facts expected = before["pic.bmp"];
             // The sole difference allowed: 06755 loses its 06000 and becomes 0755. Owner, group
             // and attributes must match as before.
             expected.mode = 0755;
             expect_kept(expected, facts_of(d / "pic.bmp"), "pic.bmp");
         },
         false, true},
        {"setgid directory: the old group stays",
         [&](const scratch_dir &d) {
             // run_cases has already made this directory for the input; create_directory accepts
             // that and returns false.
             fs::create_directory(d / "shared");
             ASSERT_EQ(chown((d / "shared").c_str(), 0, user.pw_gid), 0);
             // Files made in a setgid directory take the directory's group, here nobody's, so a
             // replacement starts out with the wrong group.
             ASSERT_EQ(chmod((d / "shared").c_str(), 02775), 0);
             write_file(d / "shared/pic.raw", test_picture(7, 5));
             old_output(d, "shared/pic.bmp");
             // The old output got the directory's group too when it was created, so it is set to
             // group 0 to make the two differ.
             ASSERT_EQ(chown((d / "shared/pic.bmp").c_str(), 0, 0), 0);
             ASSERT_EQ(chmod((d / "shared/pic.bmp").c_str(), 0664), 0);
         },
         "shared/pic.raw", "", {"shared/pic.bmp"}, {}, kept_in_place("shared/pic.bmp", false), false, true},
        {"an access ACL",
         [](const scratch_dir &d) {
             old_output(d);
             // With a mask in the ACL, the group bits of the mode show the mask, rw, although the
             // owning group has no rights. Copying the mode alone would thus give the group
             // access.
             ASSERT_EQ(run_command("setfacl -m u:nobody:rw,g::---,m::rw '" + (d / "pic.bmp") + "'").status, 0)
                 << "setfacl (Debian: acl)";
         },
         "pic.raw", "", {"pic.bmp"}, {},
         [](const scratch_dir &d, std::map<std::string, facts> &before) {
             // Without this, a file that never got its ACL would compare equal to one without an
             // ACL, and the case would prove nothing.
             ASSERT_EQ(before["pic.bmp"].attributes.count("system.posix_acl_access"), 1u);
             kept_in_place("pic.bmp", false)(d, before);
         }},
        {"a default ACL in the directory is not added",
         [](const scratch_dir &d) {
             fs::create_directory(d / "acl");
             write_file(d / "acl/pic.raw", test_picture(7, 5));
             // Set before the old output is created, which therefore inherits an access ACL, as a
             // replacement made here would. The setfacl -b below strips it from the old file, so
             // an inherited one on the new file shows as an added attribute.
             ASSERT_EQ(run_command("setfacl -d -m u:nobody:rw '" + (d / "acl") + "'").status, 0);
             old_output(d, "acl/pic.bmp");
             ASSERT_EQ(run_command("setfacl -b '" + (d / "acl/pic.bmp") + "'").status, 0);
         },
         "acl/pic.raw", "", {"acl/pic.bmp"}, {}, kept_in_place("acl/pic.bmp", false)},
        {"a user attribute",
         [](const scratch_dir &d) {
             old_output(d);
             set_attribute(d / "pic.bmp", "user.origin", "camera 3");
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", false)},
        {"an attribute that cannot be set: written in place",
         [](const scratch_dir &d) {
             old_output(d);
             // Setting a security.* attribute needs a privilege that nobody lacks, so a new file
             // could not carry this label. Writing into the old file keeps it.
             set_attribute(d / "pic.bmp", "security.rgbx2bmp-test", "label");
             // Makes the file nobody's own, so that the run as nobody may write into it.
             ASSERT_EQ(chown((d / "pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
         },
         "pic.raw", "", {"pic.bmp"}, {}, kept_in_place("pic.bmp", true), true, true},
        {"a hard-linked file is updated in place, both names",
         [](const scratch_dir &d) {
             old_output(d);
             // A rename over pic.bmp would part the two names and leave the old content in
             // other.bmp. The link count of 2 and the content under both names are checked.
             ASSERT_EQ(link((d / "pic.bmp").c_str(), (d / "other.bmp").c_str()), 0);
         },
         "pic.raw", "", {"pic.bmp", "other.bmp"}, {}, kept_in_place("pic.bmp", true)},
    });
}

// These rows run as nobody because root is not held back by the mode bits or the sticky bit.
TEST(Replace, DirectoriesThatRefuseATemporaryFileGetTheOutputInPlace)
{
    run_cases({
        {"unwritable directory, own writable file",
         [](const scratch_dir &d) {
             fs::create_directory(d / "ro");
             write_file(d / "ro/pic.raw", test_picture(7, 5));
             old_output(d, "ro/pic.bmp");
             ASSERT_EQ(chown((d / "ro/pic.bmp").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
             ASSERT_EQ(chmod((d / "ro").c_str(), 0555), 0);
         },
         "ro/pic.raw", "", {"ro/pic.bmp"}, {}, kept_in_place("ro/pic.bmp", true), true, true},
        {"sticky directory, another user's 0666 file",
         [](const scratch_dir &d) {
             fs::create_directory(d / "tmp");
             // In a sticky directory nobody may create files but may not rename one over a file of
             // another owner. A temporary file can thus be made here and still not take the
             // output's place.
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
             // With no old file to write into, there is no way in place either, and the user must
             // see why the file can't be created.
             ASSERT_EQ(chmod((d / "ro").c_str(), 0555), 0);
         },
         "ro/pic.raw", "ro/pic.bmp: Permission denied", {}, {}, {},
         true, true},
    });
}

TEST(Replace, LongNamesThatAPlainToolCouldOpenWork)
{
    // 251 + 4 is 255, the longest name common Linux file systems take. A temporary name made by
    // adding to the output's name would be too long.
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
    // Each round adds 201 characters and stops with at most 250 left, but at least 50. That leaves
    // a last name that is neither empty nor above 255 bytes.
    while (PATH_MAX - 1 - path.size() > 250) {
        path += '/';
        path.append(200, 'd');
        fs::create_directory(path);
    }
    const std::string parent = path;
    path += '/';
    // The 4 is kept free for ".raw" or ".bmp". With 200 characters left before the slash, 199
    // remain after it and 195 are filled with 'f'.
    path.append(PATH_MAX - 1 - path.size() - 4, 'f');
    // PATH_MAX counts the terminating NUL, so 4096 allows 4095 characters.
    ASSERT_EQ(path.size() + 4, std::size_t{PATH_MAX} - 1);
    const bytes raw = test_picture(7, 5);
    write_file(path + ".raw", raw);
    const run_result r = run_tool({"7", "5", path + ".raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path + ".bmp"), reference_bmp(7, 5, raw));
    // The input and the output, and no temporary file beside them.
    EXPECT_EQ(tree(parent).size(), 2u);
}

TEST(Replace, AFullFileSystemLeavesEverythingAsItWas)
{
    if (!running_as_root()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    // The three states of the output's name before the run: absent, a file of its own, or a file
    // with a second name.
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
            // Ends when write returns -1 because the file system is full.
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        };
        fill();
        // Free a little, far less than the output needs.
        truncate((mount_point + "/filler").c_str(), static_cast<off_t>(fs::file_size(mount_point + "/filler") - 8192));
        const auto before = snapshot(mount_point);
        run_options options;
        options.cwd = mount_point;
        const run_result r = run_tool({"128", "128", "pic.raw"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rgbx2bmp: pic.bmp: No space left on device\n");
        // Taken before the run and again after it: the old "earlier" must survive even where the
        // file is hard-linked, and nothing partial may stay.
        EXPECT_EQ(snapshot(mount_point), before);
        // Unmounted in each round, before `dir` goes out of scope, so the next round starts with
        // an empty file system.
        EXPECT_EQ(umount(mount_point.c_str()), 0);
    }
}

TEST(Replace, AnInputWhoseReportedSizeIsTooSmallIsStillRead)
{
    // /proc files report a size of 0; this one holds "Linux\n".
    scratch_dir dir;
    // The output is named after the link, not its target, so os.bmp lands in the scratch directory
    // and not under /proc.
    fs::create_symlink("/proc/sys/kernel/ostype", dir / "os.raw");
    run_options options;
    options.cwd = dir.path;
    const run_result r = run_tool({"1", "1", "os.raw"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // One pixel takes 4 bytes, "Linu"; the remaining "x\n" is ignored.
    EXPECT_EQ(read_file(dir / "os.bmp"), reference_bmp(1, 1, bytes{'L', 'i', 'n', 'u'}));

    const run_result short_run = run_tool({"2", "1", "os.raw"}, options);
    EXPECT_EQ(short_run.status, 1);
    // Two pixels need 8 bytes. The 6 in the message has to come from reading the file, as its
    // reported size is 0.
    EXPECT_EQ(short_run.err, "rgbx2bmp: os.raw: too short: needs 8 bytes for a 2x1 image, has 6\n");
}
