// The save on the mounts people use beside local disks: rclone, sshfs
// logged in as another user, and a container's layers (overlayfs with a
// small writable layer). Each comes up in the test and goes with it; where
// this machine lacks what it needs (root, FUSE, the program, an SSH
// server), the test skips with the reason. Each case is held beside what a
// plain open(O_WRONLY | O_CREAT | O_TRUNC) and write does in the same
// place. What FUSE answers while other runs replace the output is met
// with the other reasons to give way (save_ladder_test.cpp).
#include "mounted_fs.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A container's file system: overlayfs over a lower directory (the image's
// layer), with its upper layer on a tmpfs of `upper_mib` MiB, mounted for
// one test and gone with it. Needs root and overlayfs; `skip_reason` says
// why not otherwise.
struct layered_dir {
    explicit layered_dir(unsigned upper_mib)
    {
        if (!running_as_root()) {
            skip_reason = "mounting overlayfs needs root";
            return;
        }
        scratch = make_temp_dir("rgbx2bmp-layers");
        lower = scratch + "/lower";
        path = scratch + "/merged";
        upper_fs = scratch + "/upper";
        for (const auto &d : {lower, path, upper_fs}) {
            fs::create_directory(d);
        }
        const std::string size = "size=" + std::to_string(upper_mib) + "m";
        if (mount("tmpfs", upper_fs.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            skip_reason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return;
        }
        upper_mounted = true;
        fs::create_directory(upper_fs + "/upper");
        fs::create_directory(upper_fs + "/work");
        const std::string options = "lowerdir=" + lower + ",upperdir=" + upper_fs + "/upper,workdir=" + upper_fs + "/work";
        if (mount("overlay", path.c_str(), "overlay", 0, options.c_str()) != 0) {
            skip_reason = std::string("cannot mount overlayfs here: ") + std::strerror(errno) +
                          " (a container, or no overlay in this kernel?)";
            return;
        }
        mounted = true;
    }
    ~layered_dir()
    {
        if (mounted) {
            unmount_when_idle(path);
        }
        if (upper_mounted) {
            unmount_when_idle(upper_fs);
        }
        if (!scratch.empty() && !mounted_below(path, scratch) && !mounted_below(upper_fs, scratch)) {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
        }
    }
    layered_dir(const layered_dir &) = delete;
    layered_dir &operator=(const layered_dir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }

    std::string scratch, lower, path, upper_fs, skip_reason;
    bool upper_mounted = false, mounted = false;
};

// A free TCP port on 127.0.0.1 (free when asked), or 0.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return connected;
}

// A directory shown through sshfs, logged in as nobody: an SSH server of
// the test's own (its host key, its configuration, 127.0.0.1 only, nobody
// its one user, by a key made here) is started, the directory `remote`
// (nobody's) mounted at `path`, and both stopped and removed when the
// object goes. The server runs in a mount namespace of its own, on a /run
// of its own that holds the directory it insists on (/run/sshd): nothing
// of the machine changes. Needs root, sshd (openssh-server), sshfs and
// FUSE; `skip_reason` says why not otherwise.
struct sshfs_dir {
    sshfs_dir()
    {
        if (!running_as_root()) {
            skip_reason = "sshfs against an SSH server of the test's own, logged in as nobody, needs root";
            return;
        }
        if (access("/usr/sbin/sshd", X_OK) != 0) {
            skip_reason = "no SSH server here (Debian: openssh-server, which .ci/run installs; "
                          "installing it starts an SSH service)";
            return;
        }
        for (const auto &[program, package] : {std::pair{"sshfs", "sshfs"}, std::pair{"ssh-keygen", "openssh-client"},
                                               std::pair{"unshare", "util-linux"}}) {
            if (!have_program(program)) {
                skip_reason = std::string("no ") + program + " here (Debian: " + package + ")";
                return;
            }
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            skip_reason = "no FUSE here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
            return;
        }
        const user_ids nobody = nobody_ids();
        scratch = make_temp_dir("rgbx2bmp-sshfs");
        remote = scratch + "/remote";
        path = scratch + "/mnt";
        fs::create_directory(remote);
        fs::create_directory(path);
        fs::create_directory(scratch + "/keys");
        // The server reads the authorized keys as nobody.
        if (::chmod(scratch.c_str(), 0755) != 0 || ::chmod((scratch + "/keys").c_str(), 0755) != 0 ||
            ::chown(remote.c_str(), nobody.uid, nobody.gid) != 0) {
            skip_reason = "cannot open the test's directories to nobody";
            return;
        }
        const std::string q = "'" + scratch + "'";
        if (run_command("ssh-keygen -q -t ed25519 -N '' -f " + q + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " +
                        q + "/client_key && cp " + q + "/client_key.pub " + q + "/keys/nobody && chmod 644 " + q +
                        "/keys/nobody")
                .status != 0) {
            skip_reason = "ssh-keygen failed";
            return;
        }
        const int port = free_port();
        std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + scratch +
                             "/host_key\nPidFile none\nAuthorizedKeysFile " + scratch +
                             "/keys/%u\nStrictModes no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nUsePAM no\nAllowUsers nobody\n"
                             "Subsystem sftp internal-sftp\n";
        write_file(scratch + "/sshd_config", bytes(config.begin(), config.end()));
        const std::string start = "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && exec "
                                  "/usr/sbin/sshd -D -e -f " + q + "/sshd_config";
        const std::string log = scratch + "/sshd.log";
        server = fork();
        if (server == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGTERM); // the server ends with the test, however it ends
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
            }
            execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", start.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        bool listening = false;
        for (int tries = 0; server > 0 && tries < 100 && !listening; ++tries) {
            int status = 0;
            if (waitpid(server, &status, WNOHANG) == server) {
                server = -1;
                break;
            }
            listening = accepts_connections(port);
            if (!listening) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!listening) {
            const auto text = read_file(log);
            skip_reason = "the SSH server did not start: " + (text ? std::string(text->begin(), text->end()) : "");
            return;
        }
        const std::string options = "IdentityFile=" + scratch + "/client_key,UserKnownHostsFile=/dev/null," +
                                    "StrictHostKeyChecking=no,BatchMode=yes,port=" + std::to_string(port);
        mounted = run_command("sshfs -F /dev/null -o '" + options + "' 'nobody@127.0.0.1:" + remote + "' '" + path +
                              "' >/dev/null 2>&1")
                      .status == 0;
        if (!mounted) {
            skip_reason = "sshfs could not log in to the test's SSH server as nobody";
        }
    }
    ~sshfs_dir()
    {
        if (mounted) {
            unmount_when_idle(path);
        }
        if (server > 0) {
            (void)kill(server, SIGTERM);
            (void)waitpid(server, nullptr, 0);
        }
        if (!scratch.empty() && !mounted_below(path, scratch)) {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
        }
    }
    sshfs_dir(const sshfs_dir &) = delete;
    sshfs_dir &operator=(const sshfs_dir &) = delete;

    std::string scratch, remote, path, skip_reason;
    pid_t server = -1;
    bool mounted = false;
};

} // namespace

// ---- rclone --------------------------------------------------------------------

TEST(Rclone, WithoutItsFileCacheTheOutputIsSavedAsAPlainWriteSavesIt)
{
    // Without its file cache (off, or minimal) rclone refuses ftruncate and
    // the attributes' listing, but takes an open with O_TRUNC and then tells
    // the size from before; it uploads a file at its close, which FUSE sends
    // after a name made and removed is gone, and so brings the name back;
    // an open for writing closed unwritten may empty the file after another
    // has written it (SaveOnFuse). A plain write succeeds there: so does
    // the tool, and nothing else is left, at the mount point or in the
    // directory behind it.
    SKIP_UNLESS_INSTALLED("rclone", "rclone");
    if (under_emulator()) {
        GTEST_SKIP() << "the file system is rclone's, tested natively";
    }
    const bytes input = test_picture(16, 16);
    const bytes made = reference_bmp(16, 16, input);
    for (const char *mode : {"off", "minimal"}) {
        for (const int old_side : {0, 4, 32}) { // 0: a new output
            SCOPED_TRACE(testing::Message() << "--vfs-cache-mode " << mode << ", earlier output "
                                            << old_side << "x" << old_side);
            const bytes old = old_side == 0 ? bytes{} : earlier_bmp(old_side, old_side);
            const std::map<std::string, std::string> expected{{"a.raw", "the raw input"}, {"a.bmp", "the picture"}};
            mounted_fs m(fs_type::rclone, 0, std::string("--vfs-cache-mode ") + mode);
            if (!m.mounted()) {
                GTEST_SKIP() << m.skip_reason;
            }
            write_file(m / "a.raw", input);
            if (old_side != 0) {
                write_file(m / "p.bmp", old);
                ASSERT_EQ(plain_write(m / "p.bmp", made), 0) << "a plain write, for comparison";
                fs::remove(m / "p.bmp");
                write_file(m / "a.bmp", old);
            }
            run_options options;
            options.cwd = m.path;
            const run_result r = run_tool({"16", "16", "a.raw"}, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(contents(m.path, input, made, old), expected);
            m.unmount(); // every upload done
            EXPECT_EQ(contents(m.source, input, made, old), expected) << "behind the mount";
        }
    }
}

// ---- overlayfs ------------------------------------------------------------------

TEST(Overlayfs, AnEarlierOutputOfTheImageLayerIsSavedWhereOnlyThePictureFits)
{
    // A container whose writable layer is nearly full: an open for writing
    // of a file of the image's layer copies it up whole, which does not fit,
    // where a plain open with O_TRUNC copies none of its data and the new
    // picture fits. The earlier output is replaced there, its mode kept; one
    // with a second name is written in place, the other name left as the
    // plain write leaves it (overlayfs copies up the name written to only).
    // The image's layer is left as it was.
    if (under_emulator()) {
        GTEST_SKIP() << "the file system is the kernel's, tested natively";
    }
    const bytes input = test_picture(256, 256);
    const bytes made = reference_bmp(256, 256, input);
    const bytes old(6 << 20, 'o'); // larger than the writable layer
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "with a second name" : "one name");
        layered_dir layers(3);
        if (!layers.mounted) {
            GTEST_SKIP() << layers.skip_reason;
        }
        write_file(layers.lower + "/a.raw", input);
        for (const char *file : {"/a.bmp", "/p.bmp"}) {
            write_file(layers.lower + file, old);
            ASSERT_EQ(chmod((layers.lower + file).c_str(), 0640), 0);
        }
        std::map<std::string, std::string> expected{{"a.raw", "the raw input"}, {"a.bmp", "the picture"}};
        if (linked) {
            ASSERT_EQ(link((layers.lower + "/a.bmp").c_str(), (layers.lower + "/b.bmp").c_str()), 0);
            ASSERT_EQ(link((layers.lower + "/p.bmp").c_str(), (layers.lower + "/q.bmp").c_str()), 0);
        }
        ASSERT_EQ(plain_write(layers / "p.bmp", made), 0) << "a plain write, for comparison";
        if (linked) {
            const auto other = contents(layers.path, input, made, old)["q.bmp"];
            expected["b.bmp"] = other;
            fs::remove(layers / "q.bmp");
        }
        fs::remove(layers / "p.bmp");

        run_options options;
        options.cwd = layers.path;
        const run_result r = run_tool({"256", "256", "a.raw"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(contents(layers.path, input, made, old), expected);
        struct stat info {};
        ASSERT_EQ(stat((layers / "a.bmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(read_file(layers.lower + "/a.bmp"), old) << "the image's layer changed";
    }
}

TEST(Overlayfs, AWriteProtectedFileOfTheImageLayerIsRefusedAsThePlainOpenIs)
{
    // Looked at only as a path, the old file is still only written or
    // replaced where this user may write it: in a directory anyone may
    // write, nobody's own write-protected earlier output is refused to
    // nobody, as a plain write by nobody is refused, though a rename over it
    // would be allowed and all of it could be carried over.
    if (under_emulator()) {
        GTEST_SKIP() << "the file system is the kernel's, tested natively";
    }
    SKIP_UNLESS_INSTALLED("setpriv", "util-linux");
    layered_dir layers(3);
    if (!layers.mounted) {
        GTEST_SKIP() << layers.skip_reason;
    }
    const bytes input = test_picture(8, 8);
    const bytes old = earlier_bmp(8, 8);
    ASSERT_EQ(chmod(layers.path.c_str(), 0777), 0);
    write_file(layers.lower + "/a.raw", input);
    write_file(layers.lower + "/a.bmp", old);
    write_file(layers.lower + "/p.bmp", old);
    const user_ids nobody = nobody_ids();
    for (const char *file : {"/a.bmp", "/p.bmp"}) {
        ASSERT_EQ(chown((layers.lower + file).c_str(), nobody.uid, nobody.gid), 0);
        ASSERT_EQ(chmod((layers.lower + file).c_str(), 0444), 0);
    }
    const command_output plain = run_command("cd '" + layers.path + "' && setpriv --reuid=" + std::to_string(nobody.uid) +
                                             " --regid=" + std::to_string(nobody.gid) +
                                             " --clear-groups sh -c 'printf x > p.bmp' 2>/dev/null");
    EXPECT_NE(plain.status, 0) << "a plain write by nobody, for comparison";
    fs::remove(layers / "p.bmp");

    run_options options;
    options.cwd = layers.path;
    options.as_nobody = true;
    const run_result r = run_tool({"8", "8", "a.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: a.bmp: Permission denied\n");
    EXPECT_EQ(r.out, "");
    const std::map<std::string, std::string> expected{{"a.raw", "the raw input"}, {"a.bmp", "the earlier output"}};
    EXPECT_EQ(contents(layers.path, input, reference_bmp(8, 8, input), old), expected);
}

// ---- sshfs -------------------------------------------------------------------------

TEST(Sshfs, LoggedInAsAnotherUserTheServerDecidesAndLinksAreNotSeen)
{
    // sshfs answers no access() itself, and the kernel then allows root
    // what the server refuses: a write-protected earlier output, or another
    // user's there, is refused as the plain open is refused, not replaced. SFTP carries no link
    // count: an earlier output with a second name is replaced under its
    // own name, as any other (see the README), the other name keeping the
    // earlier picture. Beside each, a plain write on a copy in the same
    // place.
    if (under_emulator()) {
        GTEST_SKIP() << "the file system is sshfs's, tested natively";
    }
    sshfs_dir sshfs;
    if (!sshfs.mounted) {
        GTEST_SKIP() << sshfs.skip_reason;
    }
    const user_ids nobody = nobody_ids();
    const bytes input = test_picture(6, 4);
    const bytes made = reference_bmp(6, 4, input);
    const bytes old = earlier_bmp(9, 9);
    struct sshfs_case {
        const char *label;
        mode_t old_mode;  // 0: a new output
        bool linked;      // the earlier output has a second name, b.bmp
        bool roots;       // the earlier output is another user's (root's) on the server
        int plain;        // what the plain write's open gets
        const char *message; // empty: saved
    };
    const sshfs_case cases[] = {
        {"a new output", 0, false, false, 0, ""},
        {"an earlier output", 0644, false, false, 0, ""},
        {"a write-protected earlier output", 0444, false, false, EACCES, "Permission denied"},
        {"another user's earlier output", 0644, false, true, EACCES, "Permission denied"},
        {"an earlier output with a second name", 0644, true, false, 0, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "case" + std::to_string(++n);
        const std::string there = sshfs.remote + "/" + name; // on the server's side
        fs::create_directory(there);
        ASSERT_EQ(chown(there.c_str(), nobody.uid, nobody.gid), 0);
        std::map<std::string, std::string> expected{{"a.raw", "the raw input"}};
        auto put = [&](const std::string &file, const bytes &content, mode_t mode, bool roots = false) {
            write_file(there + "/" + file, content);
            ASSERT_EQ(chown((there + "/" + file).c_str(), roots ? 0 : nobody.uid, roots ? 0 : nobody.gid), 0);
            ASSERT_EQ(chmod((there + "/" + file).c_str(), mode), 0);
        };
        put("a.raw", input, 0644);
        if (c.old_mode != 0) {
            for (const char *file : {"a.bmp", "p.bmp"}) {
                put(file, old, c.old_mode, c.roots);
            }
            if (c.linked) {
                ASSERT_EQ(link((there + "/p.bmp").c_str(), (there + "/q.bmp").c_str()), 0);
                ASSERT_EQ(link((there + "/a.bmp").c_str(), (there + "/b.bmp").c_str()), 0);
                expected["b.bmp"] = "the earlier output";
            }
            const std::string mounted_dir = sshfs.path + "/" + name;
            EXPECT_EQ(plain_write(mounted_dir + "/p.bmp", made), c.plain) << "the plain write";
            if (c.linked) {
                EXPECT_EQ(read_file(there + "/q.bmp"), made) << "the plain write, through the other name";
                fs::remove(there + "/q.bmp");
            }
            fs::remove(there + "/p.bmp");
        }
        expected["a.bmp"] = c.message[0] == '\0' ? "the picture" : "the earlier output";
        run_options options;
        options.cwd = sshfs.path + "/" + name;
        const run_result r = run_tool({"6", "4", "a.raw"}, options);
        EXPECT_EQ(r.status, c.message[0] == '\0' ? 0 : 1);
        EXPECT_EQ(r.err, c.message[0] == '\0' ? "" : std::string("rgbx2bmp: a.bmp: ") + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(contents(there, input, made, old), expected);
        struct stat info {};
        ASSERT_EQ(stat((there + "/a.bmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.old_mode != 0 ? c.old_mode : 0644u);
        EXPECT_EQ(info.st_uid, c.roots ? 0 : nobody.uid);
    }
}
