// okaygate-ready: tells from outside whether okaygate has passed its gate,
// for the health checks and readiness probes of the engines that run it.
//
//   okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]
//
// Exit status 0: the gate has passed; 1: okaygate is still waiting (with
// --wait: the timeout ran out), with one line that says what can be seen of
// why; 3: it cannot tell, with one line on standard error that says why.
// Never 2, which Docker reserves in health checks.
//
// Which process: PID (1 by default) when it is okaygate; otherwise, as
// behind an init (docker-init, catatonit, tini, a shell script, timeout),
// the one okaygate that runs below it, named in a line. okaygate is known by
// the note in its own executable, or, under qemu-user, in the executable of
// the program that the emulator runs; never by a name or an argument alone.
//
// How it tells: by the descriptor rule of okaygate.hpp. The marker's path
// is looked at only to say why okaygate still waits.

#include "okaygate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

using Millis = std::int64_t;

constexpr pid_t default_pid = 1;  // okaygate, or the init in front of it, in its container
constexpr int passed = 0;
constexpr int waiting = 1;
constexpr int cannot_tell = 3;
constexpr Millis poll_interval = 250;  // with --wait: "passed" at most this late
constexpr std::size_t max_below = 1024;  // processes below the one asked about that it follows
constexpr std::size_t max_named = 8;     // okaygates named when several run below it
constexpr long proc_magic = 0x9fa0;      // PROC_SUPER_MAGIC: /proc is the kernel's

// Text built in a fixed buffer: a line, a path.
class Text {
public:
    Text& operator<<(std::string_view part) {
        for (const char c : part)
            if (size_ + 1 < bytes_.size()) bytes_[size_++] = c;
        bytes_[size_] = '\0';
        return *this;
    }
    Text& number(std::uint64_t value, int base = 10) {
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }
    const char* c_str() const { return bytes_.data(); }
    std::string_view view() const { return {bytes_.data(), size_}; }
    bool empty() const { return size_ == 0; }

private:
    std::array<char, 4096> bytes_{};
    std::size_t size_ = 0;
};

// Parts of a text, clamped to it (substr would throw, and this program has
// no exceptions).
std::string_view part_of(std::string_view text, std::size_t from, std::size_t count = std::string_view::npos) {
    from = std::min(from, text.size());
    return {text.data() + from, std::min(count, text.size() - from)};
}

// /proc/PID/<rest>.
Text proc_path(pid_t pid, std::string_view rest = {}) {
    Text path;
    path << "/proc/";
    path.number(static_cast<std::uint64_t>(pid)) << "/" << rest;
    return path;
}

Text pid_text(pid_t pid) {
    Text text;
    text.number(static_cast<std::uint64_t>(pid));
    return text;
}

// One line on standard error, made of these parts.
void say(std::initializer_list<std::string_view> parts) {
    Text line;
    line << "okaygate-ready: ";
    for (const std::string_view part : parts) line << part;
    line << "\n";
    if (write(STDERR_FILENO, line.c_str(), line.view().size()) < 0) {
        // nothing more can be said
    }
}

[[noreturn]] void cannot(std::initializer_list<std::string_view> why) {
    Text line;
    line << "cannot tell: ";
    for (const std::string_view part : why) line << part;
    say({line.view()});
    _exit(cannot_tell);
}

[[noreturn]] void usage(std::string_view problem) {
    say({problem, "; usage: okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]"});
    _exit(cannot_tell);
}

// Reads a small file whole (up to the buffer); nullopt with errno set.
template <std::size_t N>
std::optional<std::string_view> read_small(const char* path, std::array<char, N>& buffer) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t size = 0;
    for (ssize_t got; size < buffer.size() && (got = read(fd, buffer.data() + size, buffer.size() - size)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return std::nullopt;
        }
        size += static_cast<std::size_t>(got);
    }
    close(fd);
    return std::string_view(buffer.data(), size);
}

// Opens `path` as the process sees it: inside its own root, where its
// absolute symbolic links and ".." resolve too, never in this one's (as
// openat2's RESOLVE_IN_ROOT, which qemu-user lacks, would). Each part is
// opened without following, and a link's target walked in its place.
int open_in_root(pid_t pid, std::string_view path, int flags) {
    constexpr int max_links = 40;   // the kernel's own limit
    std::array<int, 64> folders{};  // the walk so far, [0] where it started
    std::size_t depth = 0;
    const int root = open(proc_path(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto fail = [&](int error) {
        while (depth > 0) close(folders[--depth]);
        if (root >= 0) close(root);
        errno = error;
        return -1;
    };
    struct stat root_id {};
    if (root < 0 || fstat(root, &root_id) != 0) return fail(errno);
    const auto start_at = [&](int fd) {
        while (depth > 0) close(folders[--depth]);
        if (fd >= 0) folders[depth++] = fd;
        return fd >= 0;
    };
    if (!start_at(path.starts_with('/') ? fcntl(root, F_DUPFD_CLOEXEC, 0)
                                        : open(proc_path(pid, "cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)))
        return fail(errno);

    Text pending;
    pending << path;
    for (int links = 0;;) {
        std::string_view rest = pending.view();
        if (rest.starts_with('/') && !start_at(fcntl(root, F_DUPFD_CLOEXEC, 0))) return fail(errno);
        while (rest.starts_with('/')) rest.remove_prefix(1);
        Text part;
        part << part_of(rest, 0, rest.find('/'));
        rest = part_of(rest, part.view().size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const bool last = rest.empty();
        const int here = folders[depth - 1];
        Text next;  // what is left to walk after this part
        next << rest;

        if (part.empty() || part.view() == ".") {
            if (last) {
                const int fd = openat(here, ".", flags | O_CLOEXEC);
                fail(errno);
                return fd;
            }
        } else if (part.view() == "..") {
            struct stat id {};
            if (depth > 1) {
                close(folders[--depth]);
            } else if (fstat(here, &id) == 0 && (id.st_dev != root_id.st_dev || id.st_ino != root_id.st_ino)) {
                // Above the folder that a relative path started in.
                const int up = openat(here, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (!start_at(up)) return fail(errno);
            }
            if (last) {
                const int fd = openat(folders[depth - 1], ".", flags | O_CLOEXEC);
                fail(errno);
                return fd;
            }
        } else {
            const int fd = openat(here, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat file {};
            if (fd < 0) return fail(errno);
            if (fstat(fd, &file) != 0) {
                close(fd);
                return fail(errno);
            }
            if (S_ISLNK(file.st_mode) && (!last || (flags & O_NOFOLLOW) == 0)) {
                std::array<char, 4096> target{};
                const ssize_t size = readlinkat(fd, "", target.data(), target.size() - 1);
                const int error = errno;
                close(fd);
                if (size <= 0) return fail(error);
                if (++links > max_links) return fail(ELOOP);
                Text followed;
                followed << std::string_view(target.data(), static_cast<std::size_t>(size));
                if (!last) followed << "/" << rest;
                pending = followed;
                continue;
            }
            if (last) {
                const int opened = (flags & O_PATH) != 0 ? fd : openat(here, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
                const int error = errno;
                if (opened != fd) close(fd);
                fail(error);
                return opened;
            }
            if (!S_ISDIR(file.st_mode) || depth == folders.size()) {
                close(fd);
                return fail(S_ISDIR(file.st_mode) ? ENAMETOOLONG : ENOTDIR);
            }
            folders[depth++] = fd;
        }
        pending = next;
    }
}

// ---------------------------------------------------------------------------
// Is a process okaygate?

// Whether the open file is an ELF executable whose package note names
// okaygate. The program headers are read as the file's own class and byte
// order say, for every architecture.
bool holds_okaygate(int fd) {
    std::array<unsigned char, 64> header{};
    if (pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        std::string_view(reinterpret_cast<const char*>(header.data()), 4) != "\x7f" "ELF")
        return false;
    const bool wide = header[4] == 2, big = header[5] == 2;
    const auto field = [big](const unsigned char* p, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{p[big ? bytes - 1 - i : i]} << (8 * i);
        return value;
    };
    const std::uint64_t table = field(header.data() + (wide ? 32 : 28), wide ? 8 : 4);
    const std::uint64_t entry_size = field(header.data() + (wide ? 54 : 42), 2);
    const std::uint64_t entries = field(header.data() + (wide ? 56 : 44), 2);
    constexpr std::uint32_t note_segment = 4;
    Text needle;
    needle << "\"name\":\"" << okaygate::program_name << "\"";
    const std::string_view note_name(okaygate::package_note_name.data(), okaygate::package_note_name.size());
    static std::array<unsigned char, 4096> notes;
    for (std::uint64_t i = 0; i < entries && entry_size <= 64; ++i) {
        std::array<unsigned char, 64> segment{};
        if (pread(fd, segment.data(), entry_size, static_cast<off_t>(table + i * entry_size)) !=
            static_cast<ssize_t>(entry_size))
            return false;
        if (field(segment.data(), 4) != note_segment) continue;
        const std::uint64_t offset = field(segment.data() + (wide ? 8 : 4), wide ? 8 : 4);
        const std::uint64_t size = std::min<std::uint64_t>(field(segment.data() + (wide ? 32 : 16), wide ? 8 : 4), notes.size());
        if (pread(fd, notes.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) continue;
        for (std::uint64_t at = 0; at + 12 <= size;) {
            const std::uint64_t name_size = field(notes.data() + at, 4), description_size = field(notes.data() + at + 4, 4);
            const std::uint64_t name_at = at + 12, description_at = name_at + (name_size + 3) / 4 * 4;
            const std::uint64_t next = description_at + (description_size + 3) / 4 * 4;
            if (next > size) break;
            const std::string_view name(reinterpret_cast<const char*>(notes.data() + name_at), name_size);
            const std::string_view description(reinterpret_cast<const char*>(notes.data() + description_at), description_size);
            if (field(notes.data() + at + 8, 4) == okaygate::package_note_type && name == note_name &&
                description.find(needle.view()) != std::string_view::npos)
                return true;
            at = next;
        }
    }
    return false;
}

bool file_is_okaygate(int fd) {
    if (fd < 0) return false;
    const bool found = holds_okaygate(fd);
    close(fd);
    return found;
}

// qemu-user, the emulator that runs another architecture's executable: by
// the name of its own executable ("qemu-aarch64-static", or as binfmt_misc
// registers it), which a wrapper such as an init does not have.
bool is_emulator(pid_t pid) {
    std::array<char, 4096> target{};
    const ssize_t size = readlink(proc_path(pid, "exe").c_str(), target.data(), target.size() - 1);
    if (size <= 0) return false;
    std::string_view name(target.data(), static_cast<std::size_t>(size));
    name.remove_prefix(name.rfind('/') + 1);
    return name.starts_with("qemu-");
}

// The program that qemu-user runs: its first argument that is not an
// option, after the options and their values.
std::optional<std::string_view> emulated_program(std::string_view arguments) {
    constexpr std::array<std::string_view, 6> without_value{"-h", "-help", "-version", "-strace", "-singlestep",
                                                            "-one-insn-per-tb"};
    bool skip_value = false;
    for (std::size_t at = arguments.find('\0'); at != std::string_view::npos && at + 1 < arguments.size();) {
        const std::size_t end = std::min(arguments.find('\0', at + 1), arguments.size());
        const std::string_view argument = part_of(arguments, at + 1, end - at - 1);
        at = end;
        if (skip_value) {
            skip_value = false;
        } else if (argument.starts_with('-')) {
            skip_value = std::find(without_value.begin(), without_value.end(), argument) == without_value.end();
        } else {
            return argument;
        }
    }
    return std::nullopt;
}

enum class Identity { okaygate, other, denied };

// Is the process okaygate? Its executable, or under qemu-user the program
// it runs, carries okaygate's note. `denied` with errno set where the
// kernel refuses the look.
Identity identify(pid_t pid) {
    const int exe = open(proc_path(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (exe < 0) return errno == EACCES || errno == EPERM ? Identity::denied : Identity::other;
    if (file_is_okaygate(exe)) return Identity::okaygate;
    if (!is_emulator(pid)) return Identity::other;
    std::array<char, 4096> buffer{};
    const auto arguments = read_small(proc_path(pid, "cmdline").c_str(), buffer);
    const auto program = arguments ? emulated_program(*arguments) : std::nullopt;
    if (!program) return Identity::other;
    return file_is_okaygate(open_in_root(pid, *program, O_RDONLY | O_NOCTTY | O_NONBLOCK)) ? Identity::okaygate
                                                                                         : Identity::other;
}

// The kernel lets a process look at another's executable and descriptors
// as it would let it trace it.
[[noreturn]] void denied(std::string_view what, pid_t pid) {
    cannot({"the kernel denies a look at ", what, " of pid ", pid_text(pid).view(), ": ", strerror(errno),
            " (another user, or one with capabilities that this probe lacks, and no CAP_SYS_PTRACE here)"});
}

// The parent and start time of a process, from /proc/PID/stat; nullopt
// when it is gone.
struct Stat {
    pid_t parent;
    std::uint64_t started;  // in clock ticks since boot: tells a reused pid
};

std::optional<Stat> stat_of(pid_t pid) {
    std::array<char, 1024> buffer{};
    const auto text = read_small(proc_path(pid, "stat").c_str(), buffer);
    if (!text) return std::nullopt;
    // pid (name) state parent ... : the name may hold anything, ")" too.
    const std::size_t name_end = text->rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = part_of(*text, name_end + 1);
    Stat stat{};
    for (int field = 3; field <= 22; ++field) {
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
        const std::size_t end = std::min(rest.size(), rest.find(' '));
        std::uint64_t value = 0;
        std::from_chars(rest.data(), rest.data() + end, value);
        if (field == 4) stat.parent = static_cast<pid_t>(value);
        if (field == 22) stat.started = value;
        rest.remove_prefix(end);
    }
    return stat;
}

std::optional<pid_t> pid_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The process to answer for: the one asked about when it is okaygate, else
// the single okaygate below it (its child, or deeper through a shell).
struct Target {
    pid_t pid;
    bool below;  // found below the one asked about
};

Target find_okaygate(pid_t asked) {
    switch (identify(asked)) {
    case Identity::okaygate: return {asked, false};
    case Identity::denied: denied("the executable", asked);
    case Identity::other: break;
    }
    // Every process below it: rounds over /proc until no new one turns up.
    std::array<pid_t, max_below> family{asked};
    std::size_t size = 1;
    const auto in_family = [&](pid_t pid) {
        const auto end = family.begin() + static_cast<std::ptrdiff_t>(size);
        return std::find(family.begin(), end, pid) != end;
    };
    for (bool grew = true; grew;) {
        grew = false;
        DIR* all = opendir("/proc");
        if (all == nullptr) cannot({"cannot list /proc: ", strerror(errno)});
        while (const dirent* entry = readdir(all)) {
            const auto pid = pid_of(entry->d_name);
            if (!pid || in_family(*pid)) continue;
            const auto stat = stat_of(*pid);
            if (!stat || !in_family(stat->parent)) continue;
            if (size == family.size()) {
                Text limit;
                limit.number(max_below - 1);
                cannot({"more than ", limit.view(), " processes run below pid ", pid_text(asked).view()});
            }
            family[size++] = *pid;
            grew = true;
        }
        closedir(all);
    }
    std::array<pid_t, max_named> found{};
    std::size_t count = 0;
    for (std::size_t i = 1; i < size; ++i) {
        const Identity identity = identify(family[i]);
        if (identity == Identity::denied) denied("the executable", family[i]);
        if (identity == Identity::okaygate && count++ < found.size()) found[count - 1] = family[i];
    }
    if (count == 1) return {found[0], true};
    if (count == 0) cannot({"pid ", pid_text(asked).view(), " is not okaygate, and none runs below it"});
    Text pids;
    for (std::size_t i = 0; i < std::min(count, found.size()); ++i) (i == 0 ? pids : pids << ", ").number(static_cast<std::uint64_t>(found[i]));
    if (count > found.size()) pids << ", ...";
    cannot({"pid ", pid_text(asked).view(), " is not okaygate, and several run below it: pids ", pids.view()});
}

// ---------------------------------------------------------------------------
// Has it passed its gate?

// The flags of one descriptor, from /proc/PID/fdinfo/FD; nullopt if it
// closed meanwhile. A look that the kernel refuses otherwise (a limit on
// descriptors, a denial) is no answer: it cannot tell.
std::optional<int> descriptor_flags(pid_t pid, std::string_view fd) {
    std::array<char, 512> buffer{};
    Text path = proc_path(pid, "fdinfo/");
    const auto text = read_small((path << fd).c_str(), buffer);
    if (!text) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == EACCES || errno == EPERM) denied("the descriptors", pid);
        cannot({"cannot read the flags of descriptor ", fd, " of pid ", pid_text(pid).view(), ": ", strerror(errno)});
    }
    const auto at = text->find("flags:");
    if (at == std::string_view::npos) cannot({"no flags in the fdinfo of pid ", pid_text(pid).view()});
    std::size_t from = at + 6;
    while (from < text->size() && ((*text)[from] == ' ' || (*text)[from] == '\t')) ++from;
    int flags = 0;
    if (std::from_chars(text->data() + from, text->data() + text->size(), flags, 8).ec != std::errc{})
        cannot({"unreadable flags in the fdinfo of pid ", pid_text(pid).view()});
    return flags;
}

enum class Look { passed, waiting, gone };

// One look at the process's descriptors.
Look look(pid_t pid) {
    DIR* fds = opendir(proc_path(pid, "fd").c_str());
    if (fds == nullptr) {
        if (errno == ENOENT) return Look::gone;
        if (errno == EACCES || errno == EPERM) denied("the descriptors", pid);
        cannot({"cannot list the descriptors of pid ", pid_text(pid).view(), ": ", strerror(errno)});
    }
    bool gate_passed = false, any = false;
    while (const dirent* entry = readdir(fds)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        any = true;
        const std::optional<int> flags = descriptor_flags(pid, name);
        if (flags && okaygate::is_marker_descriptor(*flags)) gate_passed = true;
    }
    closedir(fds);
    // okaygate always holds its standard descriptors: none at all is a
    // process that has ended (a zombie not yet reaped).
    if (!any) return Look::gone;
    return gate_passed ? Look::passed : Look::waiting;
}

// ---------------------------------------------------------------------------
// Why it waits: the marker as okaygate sees it, inside its own root, with
// its own user and groups. Only what can be seen; an empty text otherwise.

struct Ids {
    std::uint64_t uid = 0, gid = 0;
    std::array<std::uint64_t, 64> groups{};
    std::size_t group_count = 0;
};

// The ids that the kernel checks okaygate's opens with (its file-system
// ids), from /proc/PID/status.
std::optional<Ids> ids_of(pid_t pid) {
    std::array<char, 4096> buffer{};
    const auto text = read_small(proc_path(pid, "status").c_str(), buffer);
    if (!text) return std::nullopt;
    const auto numbers = [&](std::string_view key, const auto& each) {
        const std::size_t at = text->find(key);
        if (at == std::string_view::npos) return false;
        const char* p = text->data() + at + key.size();
        const char* const end = text->data() + text->size();
        for (int index = 0; p < end && *p != '\n'; ++index) {
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            std::uint64_t value = 0;
            const auto [next, error] = std::from_chars(p, end, value);
            if (error != std::errc{}) break;
            each(index, value);
            p = next;
        }
        return true;
    };
    Ids ids;
    constexpr int fs_id = 3;  // real, effective, saved, file system
    if (!numbers("\nUid:", [&](int i, std::uint64_t v) { if (i == fs_id) ids.uid = v; }) ||
        !numbers("\nGid:", [&](int i, std::uint64_t v) { if (i == fs_id) ids.gid = v; }))
        return std::nullopt;
    numbers("\nGroups:", [&](int, std::uint64_t v) {
        if (ids.group_count < ids.groups.size()) ids.groups[ids.group_count++] = v;
    });
    return ids;
}

// Whether these ids may read (4) or search (1) the file, by its mode.
bool may(const Ids& ids, const struct stat& file, unsigned what) {
    if (ids.uid == 0) return true;
    if (file.st_uid == ids.uid) return (file.st_mode >> 6 & what) == what;
    const bool member = file.st_gid == ids.gid ||
                        std::find(ids.groups.begin(), ids.groups.begin() + static_cast<std::ptrdiff_t>(ids.group_count),
                                  file.st_gid) != ids.groups.begin() + static_cast<std::ptrdiff_t>(ids.group_count);
    if (member) return (file.st_mode >> 3 & what) == what;
    return (file.st_mode & what) == what;
}

void owner_and_mode(Text& reason, const struct stat& file) {
    reason << "owner ";
    reason.number(file.st_uid) << ":";
    reason.number(file.st_gid) << ", mode 0";
    reason.number(file.st_mode & 07777, 8);
}

Text why_waiting(pid_t pid) {
    Text reason;
    const std::string_view marker = okaygate::marker_path;
    const std::string_view folder = part_of(marker, 0, marker.rfind('/'));
    const int link = open_in_root(pid, marker, O_PATH | O_NOFOLLOW);
    if (link < 0) {
        if (errno == ENOENT) reason << marker << " is missing";
        if (errno == ENOTDIR) reason << marker << " is missing: " << folder << " is not a folder";
        return reason;
    }
    struct stat file {};
    const bool is_link = fstat(link, &file) == 0 && S_ISLNK(file.st_mode);
    std::array<char, 1024> target{};
    const ssize_t target_size = is_link ? readlinkat(link, "", target.data(), target.size() - 1) : 0;
    close(link);
    const int fd = open_in_root(pid, marker, O_PATH);
    if (fd < 0) {
        if (is_link && target_size > 0 && (errno == ENOENT || errno == ENOTDIR))
            reason << marker << " is a symbolic link to " << std::string_view(target.data(), static_cast<std::size_t>(target_size))
                   << ", which is missing";
        else if (errno == ELOOP)
            reason << marker << " is a loop of symbolic links";
        return reason;
    }
    const bool seen = fstat(fd, &file) == 0;
    close(fd);
    const auto ids = ids_of(pid);
    if (!seen || !ids) return reason;
    if (S_ISFIFO(file.st_mode)) {
        reason << marker << " is a named pipe: okaygate's check waits until a process opens it for writing";
        return reason;
    }
    struct stat parent {};
    const int above = open_in_root(pid, folder, O_PATH);
    if (above >= 0 && fstat(above, &parent) == 0 && !may(*ids, parent, 1)) {
        reason << "okaygate's user (uid ";
        reason.number(ids->uid) << ") may not search " << folder << " (";
        owner_and_mode(reason, parent);
        reason << ")";
    } else if (!may(*ids, file, 4)) {
        reason << marker << " is there, but okaygate's user (uid ";
        reason.number(ids->uid) << ", gid ";
        reason.number(ids->gid) << ") may not read it (";
        owner_and_mode(reason, file);
        reason << ")";
    } else {
        reason << marker << " is there now: okaygate's next check, at most ";
        reason.number(okaygate::retry_seconds) << " seconds away, should pass the gate";
    }
    if (above >= 0) close(above);
    return reason;
}

// ---------------------------------------------------------------------------

// Is there such a process, and may this one look at it?
void check_visible(pid_t pid) {
    struct statfs proc {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != proc_magic) cannot({"/proc is not mounted"});
    if (access(proc_path(pid).c_str(), F_OK) == 0) return;
    // Not in /proc: gone, or hidden from this user by the kernel (hidepid).
    if (kill(pid, 0) == 0 || errno == EPERM) cannot({"pid ", pid_text(pid).view(), " is hidden by the kernel (hidepid)"});
    cannot({"no such process: pid ", pid_text(pid).view()});
}

Millis now_millis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * Millis{1000} + now.tv_nsec / 1'000'000;
}

struct Options {
    pid_t pid = default_pid;
    bool wait = false;
    std::optional<Millis> timeout;
};

std::optional<std::int64_t> number(const char* text) {
    const std::string_view s = text == nullptr ? "" : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error != std::errc{} || end != s.data() + s.size() || value < 0) return std::nullopt;
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--pid") {
            const auto pid = i + 1 < argc ? number(argv[++i]) : std::nullopt;
            if (!pid || *pid < 1 || *pid > 0x3fffffff) usage("--pid takes a process id");
            options.pid = static_cast<pid_t>(*pid);
        } else if (argument == "--wait") {
            options.wait = true;
        } else if (argument == "--timeout") {
            const auto seconds = i + 1 < argc ? number(argv[++i]) : std::nullopt;
            if (!seconds || *seconds > 1'000'000'000) usage("--timeout takes whole seconds");
            options.timeout = *seconds * 1000;
        } else {
            usage("unknown argument");
        }
    }
    if (options.timeout && !options.wait) usage("--timeout goes with --wait");
    return options;
}

// "pid 7 (okaygate below pid 1)" where it was found below, else "pid 1".
Text who(const Target& target, pid_t asked) {
    Text text;
    text << "pid ";
    text.number(static_cast<std::uint64_t>(target.pid));
    if (target.below) {
        text << " (okaygate below pid ";
        text.number(static_cast<std::uint64_t>(asked)) << ")";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    check_visible(options.pid);
    // A zombie: it has ended, not yet reaped by its parent.
    if (look(options.pid) == Look::gone) cannot({"pid ", pid_text(options.pid).view(), " has ended"});
    const Target target = find_okaygate(options.pid);
    // Its start time, read again at every look: a pid that a new process
    // has taken since is never answered for.
    const std::optional<Stat> first = stat_of(target.pid);
    if (!first || identify(target.pid) != Identity::okaygate) cannot({"pid ", pid_text(target.pid).view(), " has ended"});

    // While waiting: one look per interval, and at once when the process
    // ends (its pidfd becomes readable), where the kernel offers pidfds.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, target.pid, 0));
    const Millis deadline = options.timeout ? now_millis() + *options.timeout : 0;
    for (;;) {
        const Look seen = look(target.pid);
        const std::optional<Stat> now = stat_of(target.pid);
        if (seen == Look::gone || !now || now->started != first->started)
            cannot({"pid ", pid_text(target.pid).view(), " has ended"});
        if (seen == Look::passed) {
            if (target.below) say({who(target, options.pid).view(), " has passed its gate"});
            return passed;
        }
        Millis pause = poll_interval;
        if (options.timeout) pause = std::min(pause, deadline - now_millis());
        if (!options.wait || pause <= 0) {
            const Text reason = why_waiting(target.pid);
            say({who(target, options.pid).view(), " is waiting", reason.empty() ? "" : ": ", reason.view()});
            return waiting;
        }
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            if (poll(&ended, 1, static_cast<int>(pause)) > 0) cannot({"pid ", pid_text(target.pid).view(), " has ended"});
        } else {
            const timespec span{static_cast<time_t>(pause / 1000), static_cast<long>(pause % 1000 * 1'000'000)};
            nanosleep(&span, nullptr);
        }
    }
}
