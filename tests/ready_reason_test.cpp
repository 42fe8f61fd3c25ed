// Why okaygate still waits, as okaygate-ready says it: only what the kernel
// would answer okaygate's own check (its rights, its root, its limits), and
// "should pass" only where that check will pass; markers that no open can
// pass named as such; the path walked as the kernel walks it.
#include "fuse.hpp"
#include "gate.hpp"
#include "ready.hpp"
#include "reason_lines.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace gate;

namespace {

namespace fs = std::filesystem;

void file(const Etc& etc, const fs::path& name, fs::perms mode, uid_t owner = 0, std::optional<gid_t> group = {}) {
    std::ofstream(etc.dir() / name) << "x";
    fs::permissions(etc.dir() / name, mode);
    ASSERT_EQ(chown((etc.dir() / name).c_str(), owner, group.value_or(owner)), 0);
}

// An access list that gives every user read but `denied` (as setfacl -m
// u:65534:--- would): the file's mode alone looks readable.
void deny_by_acl(const fs::path& path, uid_t denied) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t undefined = ~0U;
    const std::array<Entry, 5> entries{{{0x01, 6, undefined},    // owner: read, write
                                        {0x02, 0, denied},       // the named user: nothing
                                        {0x04, 4, undefined},    // owning group: read
                                        {0x10, 4, undefined},    // mask: read
                                        {0x20, 4, undefined}}};  // others: read
    std::string bytes(4, '\0');
    bytes[0] = 2;  // the format's version
    bytes.append(reinterpret_cast<const char*>(entries.data()), sizeof entries);
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0) << std::strerror(errno);
}

// A character device major that no driver of this machine serves.
unsigned unserved_major() {
    std::ifstream devices("/proc/devices");
    std::set<unsigned> served;
    for (std::string line; std::getline(devices, line) && !line.starts_with("Block");) {
        std::istringstream fields(line);
        unsigned major = 0;
        if (fields >> major) served.insert(major);
    }
    unsigned major = 234;
    while (served.contains(major)) ++major;
    return major;
}

// A path whose links, joined, are longer than PATH_MAX, though each link is
// short enough: hop is followed in the middle of the marker's link.
void links_past_path_max(const Etc& etc) {
    std::string dots;
    for (int i = 0; i < 1500; ++i) dots += "./";
    fs::create_directory(etc.dir() / "d");
    fs::create_symlink(dots + "d", etc.dir() / "hop");
    fs::create_symlink("hop/" + dots + "missing", etc.marker());
}

// The marker a chain of `links` symbolic links, the last to a file.
void link_chain(const Etc& etc, int links) {
    fs::create_symlink("c1", etc.marker());
    for (int i = 1; i < links; ++i)
        fs::create_symlink(i + 1 < links ? "c" + std::to_string(i + 1) : "real", etc.dir() / ("c" + std::to_string(i)));
    file(etc, "real", fs::perms(0644));
}

// A file named by `size` bytes, and the marker a link to it from /etc.
void link_to_a_name_of(const Etc& etc, std::size_t size, bool made) {
    const std::string name(size, 'n');
    if (made) file(etc, name, fs::perms(0644));
    fs::create_symlink("/etc/" + name, etc.marker());
}

// The marker a link, as an image's, to a file in a folder of this mode.
void link_into_a_folder(const Etc& etc, fs::perms mode) {
    fs::create_directory(etc.dir() / "marker");
    fs::permissions(etc.dir() / "marker", mode);
    file(etc, "marker/i_am_okay", fs::perms(0644));
    fs::create_symlink("/etc/marker/i_am_okay", etc.marker());
}

// The marker a symbolic link to `target`.
std::function<void(const Etc&)> link_to(const std::string& target) {
    return [target](const Etc& etc) { fs::create_symlink(target, etc.marker()); };
}

// A socket bound at the marker, whose holder listens on it through the
// answer, as a service's socket stays.
std::shared_ptr<void> a_listening_socket(const Etc& etc) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{AF_UNIX, {}};
    etc.marker().string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(s, 1), 0);
    return {new int(s), [](int* fd) {
                close(*fd);
                delete fd;
            }};
}

// A process that opens the marker for writing as soon as it is there (its
// open waits for a reader), ended after the answer.
std::shared_ptr<void> a_pipes_writer(const Etc& etc) {
    const std::string marker = etc.marker().string();  // (no allocation after the fork)
    const pid_t writer = fork();
    if (writer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const timespec tick{0, 10'000'000};; nanosleep(&tick, nullptr))
            if (open(marker.c_str(), O_WRONLY | O_CLOEXEC) >= 0) pause();
    }
    return {new pid_t(writer), [](pid_t* pid) {
                if (*pid > 0 && signal_child(*pid, SIGKILL)) waitpid(*pid, nullptr, 0);
                delete pid;
            }};
}

// A FUSE file system that a thread of the test serves, its one file at
// /etc/fuse/file: /etc/fuse is a link to where it is mounted.
std::shared_ptr<void> a_fuse_server(const Etc& etc) {
    auto server = std::make_shared<HeldFlush>();
    EXPECT_TRUE(server->mounted()) << "no FUSE file system of the test's own";
    fs::create_symlink(server->root(), etc.dir() / "fuse");
    return server;
}

// What lives through the probe's answer (a FUSE server, a pipe's writer,
// a socket's holder): made before okaygate starts, so that what it mounts
// is in okaygate's view too, and ended after the answer.
using Fixture = std::shared_ptr<void>;

struct Reason {
    const char* name;
    std::function<void(const Etc&)> make;
    Options options;
    std::string says;
    // Made after okaygate's first check, which the next one then passes.
    bool passes_next_check = false;
    Probe probe{};  // how the probe runs: its ids, capabilities, calls refused by a seccomp filter
    std::function<Fixture(const Etc&)> fixture{};
    // okaygate blocks in its check's open (a named pipe that no process
    // writes to): no line comes after it has started.
    bool blocks_in_its_check = false;
};
void PrintTo(const Reason& c, std::ostream* out) { *out << c.name; }

class ReadyKnowsWhy : public ::testing::TestWithParam<Reason> {};

TEST_P(ReadyKnowsWhy, SaysOnlyWhatTheKernelWouldAnswer) {
    const Reason& c = GetParam();
    // qemu-user opens the program by its path as okaygate's user, and the
    // build folder need not be open to that user.
    if (c.options.uid != 0 && !emulator().empty()) GTEST_SKIP() << "another user's okaygate under emulation";
    if (c.options.open_files && !emulator().empty()) GTEST_SKIP() << "qemu-user needs descriptors of its own";
    if (c.options.user_namespace && !emulator().empty()) GTEST_SKIP() << "qemu-user reads the build folder as another user";
    if (!c.probe.refused_syscalls.empty() && !emulator_of(ready_path()).empty())
        GTEST_SKIP() << "qemu-user makes more of the probe's calls with the call refused";
    // Where the marker is made while okaygate sleeps, the run counts only
    // if okaygate made no check between its first and the answer: none
    // written since the first line (every check writes one), none under way
    // (it is asleep). On a loaded machine its next check may come first,
    // since the interval runs from the check before, and that run is made
    // again.
    constexpr int runs = 3;
    for (int run = 0; run < runs; ++run) {
        Etc etc;
        const Fixture fixture = c.fixture ? c.fixture(etc) : nullptr;
        if (!c.passes_next_check) c.make(etc);
        Gate g(etc, c.options);
        if (c.blocks_in_its_check) {
            std::this_thread::sleep_for(300ms);
        } else {
            ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
            ASSERT_TRUE(g.wait_until_asleep());
        }
        if (c.passes_next_check) c.make(etc);
        Probe probe = c.probe;
        probe.arguments = {"--pid", std::to_string(g.pid())};
        const Answer answer = ask(probe);
        if (c.passes_next_check && (!g.wait_until_asleep(Millis{1}) || std::ranges::count(g.read_lines(2, Millis{1}), '\n') > 1))
            continue;
        EXPECT_EQ(answer.status, waiting) << answer.error;
        EXPECT_EQ(answer.error, line("pid " + std::to_string(g.pid()) + " is waiting: " + c.says));
        if (c.passes_next_check) {
            EXPECT_TRUE(is_log(g.read_lines(3, 12s), {wait_message, first_announcement, second_announcement}));
        }
        return;
    }
    FAIL() << "okaygate woke before the answer came, " << runs << " times: the machine is too loaded";
}

const std::string never = ", which no open can pass: every check fails until it is replaced";
const std::string should_pass =
    "/etc/i_am_okay is there now: okaygate's next check, at most 10 seconds away, should pass the gate";

const std::vector<Reason> reasons{
    // The marker inside okaygate's own root (an absolute symbolic link
    // resolves there, not in the probe's), checked against okaygate's
    // own user and groups.
    Reason{"missing", [](const Etc&) {}, {}, "/etc/i_am_okay is missing"},
    Reason{"dangling_link", link_to("/etc/nowhere"), {}, "/etc/i_am_okay is a symbolic link to /etc/nowhere, which is missing"},
    Reason{"link_loop", link_to("i_am_okay"), {}, "/etc/i_am_okay is a loop of symbolic links, or a chain of more than 40"},
    Reason{"unreadable_to_its_user",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600)); },
           {.uid = unprivileged},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 0:0, mode 0600)"},
    // /etc/guarded exists only in okaygate's root, not in the probe's.
    Reason{"link_in_its_own_root_to_an_unreadable_file",
           [](const Etc& e) {
               file(e, "guarded", fs::perms(0640));
               fs::create_symlink("/etc/guarded", e.marker());
           },
           {.uid = unprivileged},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 0:0, mode 0640)"},
    Reason{"folder_closed_to_its_user",
           [](const Etc& e) {
               e.create_marker();
               fs::permissions(e.dir(), fs::perms(0700));
           },
           {.uid = unprivileged},
           "okaygate's user (uid 65534) may not search /etc (owner 0:0, mode 0700)"},
    // Bytes of the container's own, escaped: a line feed would forge a
    // second line, an escape sequence would reach a terminal.
    Reason{"link_target_with_a_line_feed",
           link_to("/x\nokaygate-ready: pid 1 has passed its gate"),
           {},
           "/etc/i_am_okay is a symbolic link to /x\\x0aokaygate-ready: pid 1 has passed its gate, which is missing"},
    Reason{"link_target_with_escapes_a_backslash_and_utf8",
           link_to("/\x1b[2J\\\xc3\xbc\x7f"),
           {},
           "/etc/i_am_okay is a symbolic link to /\\x1b[2J\\\\\\xc3\\xbc\\x7f, which is missing"},
    Reason{"named_pipe_without_a_writer",
           [](const Etc& e) { ASSERT_EQ(mkfifo(e.marker().c_str(), 0644), 0); },
           {},
           "/etc/i_am_okay is a named pipe: okaygate's check waits until a process opens it for writing",
           false,
           {},
           {},
           true},
    // A writer that waits in its open for a reader: the next check
    // passes, and okaygate holds the pipe.
    Reason{"named_pipe_whose_writer_waits",
           [](const Etc& e) { ASSERT_EQ(mkfifo(e.marker().c_str(), 0644), 0); },
           {},
           "/etc/i_am_okay is a named pipe: okaygate's check waits until a process opens it for writing",
           true,
           {},
           a_pipes_writer},
    Reason{"a_socket_that_its_holder_listens_on",
           [](const Etc&) {},
           {},
           "/etc/i_am_okay is a socket" + never,
           false,
           {},
           a_listening_socket},
    // A file system that a server of the test's own answers (as sshfs
    // does while it is up): walked and asked like any other.
    Reason{"a_link_into_a_fuse_file_system_that_answers", link_to("/etc/fuse/file"), {}, should_pass, true, {}, a_fuse_server},
    Reason{"root_without_capabilities_and_another_users_marker",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600), unprivileged); },
           {.no_capabilities = true},
           "/etc/i_am_okay is there, but okaygate's user (uid 0, gid 0) may not read it (owner 65534:65534, mode 0600)"},
    Reason{"an_access_list_denies_its_user",
           [](const Etc& e) {
               file(e, "i_am_okay", fs::perms(0644));
               deny_by_acl(e.marker(), unprivileged);
           },
           {.uid = unprivileged},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 0:0, mode 0644)"},
    Reason{"the_images_link_into_a_folder_closed_to_its_user",
           [](const Etc& e) { link_into_a_folder(e, fs::perms(0700)); },
           {.uid = unprivileged},
           "okaygate's user (uid 65534) may not search /etc/marker (owner 0:0, mode 0700)"},
    Reason{"named_pipe_closed_to_its_user",
           [](const Etc& e) { ASSERT_EQ(mkfifo(e.marker().c_str(), 0600), 0); },
           {.uid = unprivileged},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 0:0, mode 0600)"},
    Reason{"mode_printed_in_four_digits",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0044), unprivileged); },
           {.uid = unprivileged},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 65534:65534, "
           "mode 0044)"},
    // Set-id and sticky bits are part of the mode, printed whole.
    Reason{"mode_with_the_set_group_id_bit",
           [](const Etc& e) {
               file(e, "i_am_okay", fs::perms(0600));
               fs::permissions(e.marker(), fs::perms(02600));  // after chown, which may clear it
           },
           {.uid = unprivileged},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 0:0, mode 02600)"},
    Reason{"folder_with_the_sticky_bit_closed_to_its_user",
           [](const Etc& e) { link_into_a_folder(e, fs::perms(01700)); },
           {.uid = unprivileged},
           "okaygate's user (uid 65534) may not search /etc/marker (owner 0:0, mode 01700)"},
    Reason{"a_socket",
           [](const Etc& e) {
               const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
               sockaddr_un address{AF_UNIX, {}};
               e.marker().string().copy(address.sun_path, sizeof address.sun_path - 1);
               ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
               close(s);
           },
           {},
           "/etc/i_am_okay is a socket" + never},
    Reason{"a_device_on_a_nodev_mount",
           [](const Etc& e) { ASSERT_EQ(mknod(e.marker().c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
           {.etc_nodev = true},
           "/etc/i_am_okay is a device (character 1:3) on a file system mounted nodev" + never},
    // A device that a driver serves (/dev/null's), on a mount without
    // nodev: okaygate's open may pass, and its next check does.
    Reason{"a_device_that_a_driver_serves",
           [](const Etc& e) { ASSERT_EQ(mknod(e.marker().c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
           {},
           "/etc/i_am_okay is a device (character 1:3): whether its open passes cannot be seen from here",
           true},
    Reason{"a_device_that_no_driver_serves",
           [](const Etc& e) { ASSERT_EQ(mknod(e.marker().c_str(), S_IFCHR | 0666, makedev(unserved_major(), 0)), 0); },
           {},
           "/etc/i_am_okay is a device (character " + std::to_string(unserved_major()) + ":0) that no driver serves" + never},
    Reason{"no_descriptor_free_below_its_limit",
           [](const Etc& e) { e.create_marker(); },
           {.open_files = 3},
           "okaygate holds a descriptor at every number below its open-files limit (3), so no check can pass"},
    Reason{"a_link_with_a_trailing_slash_to_a_file",
           [](const Etc& e) {
               file(e, "file", fs::perms(0644));
               fs::create_symlink("/etc/file/", e.marker());
           },
           {},
           "/etc/i_am_okay is missing: /etc/file is not a folder"},
    Reason{"a_link_to_a_missing_absolute_path",
           link_to("/nowhere-okaygate-test"),
           {},
           "/etc/i_am_okay is a symbolic link to /nowhere-okaygate-test, which is missing"},
    Reason{"links_that_grow_past_path_max",
           links_past_path_max,
           {},
           "/etc/i_am_okay leads through symbolic links to /etc/d/missing, which is missing"},
    Reason{"its_user_reads_by_capability",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600)); },
           {.uid = unprivileged, .ambient_capabilities = {CAP_DAC_READ_SEARCH}},
           should_pass,
           true},
    Reason{"a_plain_marker", [](const Etc& e) { e.create_marker(); }, {}, should_pass, true},
    Reason{"root_reads_by_capability",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600), unprivileged); },
           {},
           should_pass,
           true},
    // Whose rights: the file-system ids, not the real ones; a group
    // that it holds only as a supplementary one.
    Reason{"its_file_system_ids_not_its_real_ones",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600)); },
           {.uid = unprivileged, .real_ids_root = true},
           "/etc/i_am_okay is there, but okaygate's user (uid 65534, gid 65534) may not read it (owner 0:0, mode 0600)"},
    Reason{"read_through_a_supplementary_group",
           [](const Etc& e) {
               file(e, "i_am_okay", fs::perms(0640));
               ASSERT_EQ(chown(e.marker().c_str(), 0, 4242), 0);
           },
           {.uid = unprivileged, .groups = {4242}},
           should_pass,
           true},
    // The walk inside its root: links absolute and relative (from the
    // link's own folder), ".." at the root, a link in the middle, a
    // file in the middle, a folder that may be searched but not
    // listed, and the kernel's 40 links.
    Reason{"relative_links_from_their_own_folder",
           [](const Etc& e) {
               fs::create_directory(e.dir() / "sub");
               fs::create_symlink("../real", e.dir() / "sub/inner");
               fs::create_symlink("sub/inner", e.marker());
               file(e, "real", fs::perms(0644));
           },
           {},
           should_pass,
           true},
    Reason{"dot_dot_at_the_root_stays_there",
           [](const Etc& e) {
               fs::create_symlink("/../../etc/../../etc/real", e.marker());
               file(e, "real", fs::perms(0644));
           },
           {},
           should_pass,
           true},
    Reason{"a_link_to_a_folder_in_the_middle",
           [](const Etc& e) {
               fs::create_directory(e.dir() / "sub");
               fs::create_symlink("/etc/sub", e.dir() / "folder");
               fs::create_symlink("folder/real", e.marker());
               file(e, "sub/real", fs::perms(0644));
           },
           {},
           should_pass,
           true},
    Reason{"a_file_in_the_middle",
           [](const Etc& e) {
               file(e, "file", fs::perms(0644));
               fs::create_symlink("file/real", e.marker());
           },
           {},
           "/etc/i_am_okay is missing: /etc/file is not a folder"},
    Reason{"a_folder_to_search_but_not_to_list",
           [](const Etc& e) {
               fs::create_directory(e.dir() / "closed");
               file(e, "closed/real", fs::perms(0644));
               fs::permissions(e.dir() / "closed", fs::perms(0711));
               fs::create_symlink("/etc/closed/real", e.marker());
           },
           {.uid = unprivileged},
           should_pass,
           true},
    // A name of 255 bytes is one, 256 are too many: the kernel's NAME_MAX.
    Reason{"a_name_of_255_bytes", [](const Etc& e) { link_to_a_name_of(e, 255, true); }, {}, should_pass, true},
    Reason{"a_name_of_256_bytes",
           [](const Etc& e) { link_to_a_name_of(e, 256, false); },
           {},
           "/etc/i_am_okay leads to a name longer than the kernel allows"},
    // A trailing slash after a link asks for a folder where the link
    // leads: a file there is not one.
    Reason{"a_trailing_slash_after_a_link_to_a_file",
           [](const Etc& e) {
               file(e, "file", fs::perms(0644));
               fs::create_symlink("file", e.dir() / "hop");
               fs::create_symlink("/etc/hop/", e.marker());
           },
           {},
           "/etc/i_am_okay is missing: /etc/file is not a folder"},
    // ".." after a link leaves the folder that the link leads to, and
    // the place named is the folder walked to.
    Reason{"dot_dot_after_a_link_names_the_folder_walked_to",
           [](const Etc& e) {
               fs::create_directories(e.dir() / "sub/deep");
               fs::create_symlink("sub/deep", e.dir() / "away");
               fs::create_directory(e.dir() / "missing");  // where ".." would lead as mere text
               file(e, "missing/real", fs::perms(0644));
               fs::create_symlink("away/../missing/real", e.marker());
           },
           {},
           "/etc/i_am_okay leads through symbolic links to /etc/sub/missing, which is missing"},
    Reason{"forty_links", [](const Etc& e) { link_chain(e, 40); }, {}, should_pass, true},
    Reason{"forty_one_links",
           [](const Etc& e) { link_chain(e, 41); },
           {},
           "/etc/i_am_okay is a loop of symbolic links, or a chain of more than 40"},
    // Behind an /etc that is itself a link: the marker's own name is
    // found through it, and only then is the marker a link or missing.
    Reason{"behind_an_etc_link_a_marker_that_is_a_link",
           link_to("/nowhere-okaygate-test"),
           {.etc_through_link = true},
           "/etc/i_am_okay is a symbolic link to /nowhere-okaygate-test, which is missing"},
    Reason{"behind_an_etc_link_a_missing_marker",
           [](const Etc&) {},
           {.etc_through_link = true},
           "/etc/i_am_okay is missing: /private/etc/i_am_okay is missing"},
    Reason{"behind_an_etc_link_a_plain_marker",
           [](const Etc& e) { e.create_marker(); },
           {.etc_through_link = true},
           should_pass,
           true},
    // okaygate as root of a user namespace of its own (a rootless
    // container): its ids and capabilities count there. The machine's
    // root is no one there, and its files are not root's.
    Reason{"root_of_its_user_namespace_and_the_machines_roots_file",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600)); },
           {.user_namespace = true},
           "/etc/i_am_okay is there, but okaygate's user (uid 0, gid 0) may not read it (owner 65534:65534, mode 0600)"},
    Reason{"root_of_its_user_namespace_and_its_own_file",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600), mapped_root); },
           {.user_namespace = true},
           should_pass,
           true},
    Reason{"root_of_its_user_namespace_reads_its_users_file_by_capability",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0600), mapped_root + 1000); },
           {.user_namespace = true},
           should_pass,
           true},
    // A plain file on a nodev mount, as container volumes are mounted,
    // is no device.
    Reason{"a_plain_marker_on_a_nodev_mount", [](const Etc& e) { e.create_marker(); }, {.etc_nodev = true}, should_pass, true},
    // A question that a filter keeps from the kernel is not asked; its
    // error is no answer that okaygate may not read.
    Reason{"the_question_refused_as_unknown",
           [](const Etc& e) { e.create_marker(); },
           {},
           "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here",
           true,
           {.refused_syscalls = {{SYS_faccessat2, ENOSYS}}}},
    Reason{"the_question_refused_as_invalid",
           [](const Etc& e) { e.create_marker(); },
           {},
           "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here",
           true,
           {.refused_syscalls = {{SYS_faccessat2, EINVAL}}}},
    // Rights where one id differs. A supplementary group that is its
    // own group adds nothing: podman's run gives it, its exec does not.
    Reason{"its_own_group_also_supplementary",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0640), 0, unprivileged); },
           {.uid = unprivileged, .groups = {unprivileged}},
           should_pass,
           true,
           {.uid = unprivileged}},
    Reason{"a_supplementary_group_that_the_probe_may_not_take_on",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0640), 0, 4242); },
           {.uid = unprivileged, .groups = {4242}},
           "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here: this probe may not take "
           "on okaygate's supplementary groups",
           true,
           {.uid = unprivileged}},
    Reason{"a_supplementary_group_that_okaygate_lacks",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0640), 0, 4242); },
           {.uid = unprivileged},
           "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here: this probe may not take "
           "on okaygate's supplementary groups",
           false,
           {.uid = unprivileged, .groups = {4242}}},
    // Its group differs from the probe's, its user does not: the
    // group's bits count, not the probe's own group's, either way.
    Reason{"its_group_alone_may_read",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0040), 1, 4242); },
           {.no_capabilities = true, .gid = 4242},
           should_pass,
           true},
    Reason{"its_group_alone_may_not_read",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0604), 1, 4242); },
           {.no_capabilities = true, .gid = 4242},
           "/etc/i_am_okay is there, but okaygate's user (uid 0, gid 4242) may not read it (owner 1:4242, mode 0604)"},
    Reason{"its_group_that_the_probe_may_not_take_on",
           [](const Etc& e) { file(e, "i_am_okay", fs::perms(0040), 1, 4242); },
           {.no_capabilities = true, .gid = 4242},
           "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here: this probe may not take "
           "on okaygate's group (gid 4242)",
           true,
           {.dropped_capabilities = {CAP_SETGID}}}};

INSTANTIATE_TEST_SUITE_P(Ready, ReadyKnowsWhy, ::testing::ValuesIn(reasons),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case's line is one of the probe's reason lines (reason_lines.hpp),
// which the documentation is held to, and each of those is some case's.
TEST(ReadyReasonLines, EachCaseIsOneLineAndEachLineACase) {
    for (const Reason& c : reasons)
        EXPECT_EQ(lines_matched(c.says), 1u) << "the case " << c.name << " says \"" << c.says
                                             << "\": write its line once in tests/reason_lines.hpp (and in docs/probe.md "
                                                "and okaygate-ready.8.in), or the case's as that line";
    for (const ReasonLine& line : reason_lines)
        EXPECT_EQ(std::ranges::any_of(reasons, [&](const Reason& c) { return is_of(line.pattern, c.says); }),
                  line.where == ReasonLine::in_the_table)
            << "the reason line " << line.name << " (\"" << line.pattern << "\") of tests/reason_lines.hpp: "
            << (line.where == ReasonLine::in_the_table ? "no case of ReadyKnowsWhy says it; add one, or take the line out"
                                                       : "a case of ReadyKnowsWhy says it now; say so in its row");
}

}  // namespace
