// Why okaygate still waits (access.hpp).

#include "access.hpp"

#include "records.hpp"
#include "resolve.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace probe {

namespace {

constexpr std::string_view marker = okaygate::marker_path;
constexpr unsigned long mounted_nodev = 4;  // ST_NODEV in statfs's f_flags

std::optional<Rights> rights_of(pid_t pid) {
    std::array<char, 8192> buffer{};
    const auto text = read_small(proc_path(pid, "status").c_str(), buffer.data(), buffer.size());
    if (!text) return std::nullopt;
    return rights_from(*text);
}

// capget's and capset's arguments as the kernel lays them out (version 3:
// two words of 32 capabilities), which musl has no header for.
struct CapabilityHeader {
    std::uint32_t version;
    int pid;  // cppcheck-suppress unusedStructMember ; read by the kernel: 0, this process
};
struct Capabilities {
    std::uint32_t effective, permitted, inheritable;
};
constexpr std::uint32_t capability_version_3 = 0x20080522;

// The calls that take 32-bit ids: on 32-bit ARM the plain ones take 16.
#ifdef SYS_setgroups32
constexpr long sys_setgroups = SYS_setgroups32, sys_setfsuid = SYS_setfsuid32, sys_setfsgid = SYS_setfsgid32;
#else
constexpr long sys_setgroups = SYS_setgroups, sys_setfsuid = SYS_setfsuid, sys_setfsgid = SYS_setfsgid;
#endif

bool same_object(const char* a, const char* b) {
    struct stat first {
    }, second{};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// What of okaygate's rights this process could not take on, for the line
// that says why it cannot tell.
enum class Missing : unsigned char { nothing, record, user_namespace, groups, group, user, capabilities };

// The groups whose files count as its own for a process of this group and
// these supplementary groups: the kernel looks at both (a group that is
// also supplementary adds nothing).
bool same_groups(const Rights& a, const Rights& b, std::uint64_t gid) {
    const auto within = [gid](const Rights& x, const Rights& y) {
        for (std::size_t i = 0; i < x.group_count; ++i) {
            bool found = x.groups[i] == gid;
            for (std::size_t j = 0; j < y.group_count; ++j) found = found || x.groups[i] == y.groups[j];
            if (!found) return false;
        }
        return true;
    };
    return within(a, b) && within(b, a);
}

// Takes on okaygate's rights for opens: its user namespace (where its
// capabilities hold), its file-system ids and groups, its effective
// capabilities, into `rights`. Only in a child of the probe that ends
// right after; says what this process may not take on.
Missing take_rights_of(pid_t pid, Rights& rights) {
    const Text its_namespace = proc_path(pid, "ns/user");
    if (!same_object("/proc/self/ns/user", its_namespace.c_str())) {
        const int space = open(its_namespace.c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0 || syscall(SYS_setns, space, CLONE_NEWUSER) != 0) return Missing::user_namespace;
        close(space);
    }
    // Read in its namespace: the ids as okaygate's own namespace numbers
    // them. Only what differs from this process's own is changed, so that
    // a probe that already has them (a health check run as okaygate's
    // user) needs no call that a filter may refuse, nor a capability.
    const auto its = rights_of(pid);
    const auto own = rights_of(getpid());
    if (!its || !own) return Missing::record;
    rights = *its;
    // Straight to the kernel: this process has one thread, and the C
    // library's wrappers would bring in its machinery for many.
    if (!same_groups(*own, rights, rights.gid) && syscall(sys_setgroups, rights.group_count, rights.groups.data()) != 0)
        return Missing::groups;
    if (own->gid != rights.gid) {
        syscall(sys_setfsgid, static_cast<gid_t>(rights.gid));
        if (static_cast<std::uint64_t>(syscall(sys_setfsgid, static_cast<gid_t>(-1))) != rights.gid) return Missing::group;
    }
    if (own->uid != rights.uid) {
        syscall(sys_setfsuid, static_cast<uid_t>(rights.uid));
        if (static_cast<std::uint64_t>(syscall(sys_setfsuid, static_cast<uid_t>(-1))) != rights.uid) return Missing::user;
    }
    // Its effective capabilities, which must be among this one's permitted
    // (a change of the file-system user may have dropped some).
    CapabilityHeader header{capability_version_3, 0};
    std::array<Capabilities, 2> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) return Missing::capabilities;
    const std::uint64_t permitted = data[0].permitted | std::uint64_t{data[1].permitted} << 32;
    const std::uint64_t effective = data[0].effective | std::uint64_t{data[1].effective} << 32;
    if (effective == rights.capabilities) return Missing::nothing;
    if ((rights.capabilities & ~permitted) != 0) return Missing::capabilities;
    data[0].effective = static_cast<std::uint32_t>(rights.capabilities);
    data[1].effective = static_cast<std::uint32_t>(rights.capabilities >> 32);
    if (syscall(SYS_capset, &header, data.data()) != 0) return Missing::capabilities;
    return Missing::nothing;
}

// What the child saw; it crosses a pipe to the probe.
struct Seen {
    bool asked = false;  // with okaygate's rights
    Missing missing = Missing::nothing;
    std::uint64_t uid = 0, gid = 0;
    bool marker_is_link = false;  // the marker's own name is a symbolic link
    int marker_links = 0;         // links followed to reach that name (an /etc that is one)
    int error = 0;                // the kernel's answer where the walk stopped
    bool beyond = false;
    int links = 0;
    struct stat found {};   // what it leads to, or (EACCES) the folder not searchable
    bool readable = false;  // okaygate may read what it leads to
    bool nodev = false;     // on a file system mounted nodev
    std::array<char, 1024> where{};
};

Seen look_as_okaygate(pid_t pid, int root) {
    Seen seen;
    Rights rights;
    seen.missing = take_rights_of(pid, rights);
    seen.asked = seen.missing == Missing::nothing;
    seen.uid = rights.uid;
    seen.gid = rights.gid;
    const Walk own_name = walk_in_root(root, marker, false);
    seen.marker_is_link = own_name.fd >= 0 && S_ISLNK(own_name.seen.st_mode);
    seen.marker_links = own_name.links;
    if (own_name.fd >= 0) close(own_name.fd);
    const Walk walk = walk_in_root(root, marker);
    seen.error = walk.error;
    seen.beyond = walk.beyond;
    seen.links = walk.links;
    seen.found = walk.seen;
    const std::string_view where = part_of(walk.where.view(), 0, seen.where.size() - 1);
    std::copy(where.begin(), where.end(), seen.where.begin());
    if (walk.fd >= 0) {
        // The permission check of an open for reading, on the very file.
        seen.readable = syscall(SYS_faccessat2, walk.fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
        if (!seen.readable && errno != EACCES && errno != EPERM) seen.asked = false;
        struct statfs mount {};
        seen.nodev = fstatfs(walk.fd, &mount) == 0 && (mount.f_flags & mounted_nodev) != 0;
        close(walk.fd);
    }
    return seen;
}

// The child's look: what it saw, or that it gave no answer in time.
struct Look {
    std::optional<Seen> seen;
    bool late = false;
};

// A look still under way in an earlier child that had no answer in time:
// another is not started while it lives, so that stuck children never pile
// up in a probe that keeps looking (--wait, --notify).
pid_t stuck_child = -1;

bool still_stuck() {
    if (stuck_child <= 0) return false;
    if (waitpid(stuck_child, nullptr, WNOHANG) == 0) return true;
    stuck_child = -1;
    return false;
}

// Runs the look in a child, which ends right after: the rights that it
// takes on never reach the probe itself. It walks through okaygate's files,
// which may be on a file system that has stopped answering (FUSE): it gets
// `why_limit`, then it is killed and left for its new parent to reap (a
// process blocked in such a look cannot be killed until the kernel lets go
// of it, and is not waited for).
Look look_in_a_child(pid_t pid, int limit_ms) {
    if (still_stuck()) return Look{std::nullopt, true};
    const int root = open(proc_path(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return {};
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        close(root);
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        const Seen seen = look_as_okaygate(pid, root);
        _exit(write(ends[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
    }
    close(ends[1]);
    close(root);
    Seen seen;
    std::size_t got = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const auto elapsed_ms = [&] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    };
    bool in_time = true;
    while (child > 0 && got < sizeof seen) {
        const long left = limit_ms - elapsed_ms();
        pollfd result{ends[0], POLLIN, 0};
        if (left <= 0 || (poll(&result, 1, static_cast<int>(left)) == 0)) {
            in_time = false;
            break;
        }
        const ssize_t n = read(ends[0], reinterpret_cast<char*>(&seen) + got, sizeof seen - got);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    close(ends[0]);
    if (!in_time) {
        kill(child, SIGKILL);
        stuck_child = child;
        return Look{std::nullopt, true};
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (got != sizeof seen) return {};
    return Look{seen, false};
}

// Whether every descriptor below okaygate's open-files limit is taken: then
// each open fails before it looks at any path.
std::optional<std::uint64_t> full_at_limit(pid_t pid) {
    std::array<char, 4096> buffer{};
    const auto limits = read_small(proc_path(pid, "limits").c_str(), buffer.data(), buffer.size());
    const auto soft_limit = limits ? open_files_limit_from(*limits) : std::nullopt;
    if (!soft_limit) return std::nullopt;  // unlimited, or not seen
    const std::uint64_t limit = *soft_limit;
    Folder fds(proc_path(pid, "fd").c_str());
    if (!fds.open()) return std::nullopt;
    std::uint64_t below = 0;
    while (const auto name = fds.next()) {
        const auto fd = whole_number(*name);
        if (fd && *fd < limit) ++below;
    }
    if (below < limit) return std::nullopt;
    return limit;
}

// Whether a driver is registered for the device's major number.
bool has_driver(const struct stat& device) {
    std::array<char, 16384> buffer{};
    const auto devices = read_small("/proc/devices", buffer.data(), buffer.size());
    // What cannot be seen is not said.
    return !devices || serves_major(*devices, S_ISCHR(device.st_mode), major(device.st_rdev)).value_or(true);
}

void owner_and_mode(Text& reason, const struct stat& file) {
    reason << "owner ";
    reason.number(file.st_uid) << ":";
    reason.number(file.st_gid) << ", mode 0";
    reason.number(file.st_mode & 07777, 3, 8);
}

constexpr std::string_view never = ", which no open can pass: every check fails until it is replaced";

}  // namespace

Text why_waiting(pid_t pid, int limit_ms) {
    Text reason;
    if (const auto limit = full_at_limit(pid)) {
        reason << "okaygate holds a descriptor at every number below its open-files limit (";
        reason.number(*limit) << "), so no check can pass";
        return reason;
    }
    const Look look = look_in_a_child(pid, limit_ms);
    if (look.late) {
        reason << "the kernel gave no answer within ";
        reason.number(static_cast<std::uint64_t>(limit_ms))
            << " ms on where " << marker << " leads (a file system that has stopped answering?)";
        return reason;
    }
    if (!look.seen) return reason;
    const Seen& seen = *look.seen;
    const Foreign where{seen.where.data()};
    if (seen.beyond) return reason;
    switch (seen.error) {
    case 0: break;
    case ENOENT: {
        // Only the links from the marker's own name on: an /etc that is a
        // link leads to where the marker is, not from it.
        const int from_marker = seen.links - seen.marker_links;
        if (from_marker == 0 && where.bytes == marker)
            reason << marker << " is missing";
        else if (from_marker == 0)
            reason << marker << " is missing: " << where << " is missing";
        else if (seen.marker_is_link && from_marker == 1)
            reason << marker << " is a symbolic link to " << where << ", which is missing";
        else
            reason << marker << " leads through symbolic links to " << where << ", which is missing";
        return reason;
    }
    case ENOTDIR: reason << marker << " is missing: " << where << " is not a folder"; return reason;
    case ELOOP: reason << marker << " is a loop of symbolic links, or a chain of more than 40"; return reason;
    case ENAMETOOLONG: reason << marker << " leads to a name longer than the kernel allows"; return reason;
    case EACCES:
        if (!seen.asked) return reason;
        reason << "okaygate's user (uid ";
        reason.number(seen.uid) << ") may not search " << where << " (";
        owner_and_mode(reason, seen.found);
        reason << ")";
        return reason;
    default: reason << marker << " cannot be reached: " << strerror(seen.error); return reason;
    }

    const struct stat& file = seen.found;
    // Whoever opens them: a socket, a device where devices may not be
    // opened, or one that no driver serves.
    if (S_ISSOCK(file.st_mode)) {
        reason << marker << " is a socket" << never;
        return reason;
    }
    const bool device = S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode);
    Text which;
    if (device) {
        which << (S_ISCHR(file.st_mode) ? "character " : "block ");
        which.number(major(file.st_rdev)) << ":";
        which.number(minor(file.st_rdev));
    }
    if (device && seen.nodev) {
        reason << marker << " is a device (" << which.view() << ") on a file system mounted nodev" << never;
        return reason;
    }
    if (device && !has_driver(file)) {
        reason << marker << " is a device (" << which.view() << ") that no driver serves" << never;
        return reason;
    }
    if (!seen.asked) {
        reason << marker << " is there; whether okaygate may open it cannot be seen from here";
        // What the kernel gives no way to ask with: this process may not
        // take it on (it lacks the capability, or a filter refuses).
        static constexpr std::array<std::string_view, 7> what{
            "", "", "user namespace", "supplementary groups", "group (gid ", "user (uid ", "effective capabilities"};
        const auto missing = static_cast<std::size_t>(seen.missing);
        if (seen.missing > Missing::record) reason << ": this probe may not take on okaygate's " << what[missing];
        if (seen.missing == Missing::group) reason.number(seen.gid) << ")";
        if (seen.missing == Missing::user) reason.number(seen.uid) << ")";
        return reason;
    }
    if (!seen.readable) {
        reason << marker << " is there, but okaygate's user (uid ";
        reason.number(seen.uid) << ", gid ";
        reason.number(seen.gid) << ") may not read it (";
        owner_and_mode(reason, file);
        reason << ")";
    } else if (S_ISFIFO(file.st_mode)) {
        reason << marker << " is a named pipe: okaygate's check waits until a process opens it for writing";
    } else if (device) {
        reason << marker << " is a device (" << which.view() << "): whether its open passes cannot be seen from here";
    } else {
        reason << marker << " is there now: okaygate's next check, at most ";
        reason.number(okaygate::retry_seconds) << " seconds away, should pass the gate";
    }
    return reason;
}

}  // namespace probe
