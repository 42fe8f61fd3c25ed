// Which process is okaygate (identity.hpp).

#include "identity.hpp"

#include "records.hpp"
#include "resolve.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace probe {

namespace {

constexpr std::size_t max_below = 1024;  // processes below the one asked about that it follows
constexpr std::size_t longest_pid = 8;   // "4194304 ": the kernel's largest pid, in a list of children
constexpr std::size_t max_mapped = 64;   // files mapped at their start that it looks at, per process
// What is read of one file, whatever it declares: okaygate's executables
// have six to twelve program headers and their note in the first or the
// second note segment. So a file costs at most three small reads and
// four of its notes, and a process its executable and `max_mapped` files.
constexpr std::size_t max_headers = 16;
constexpr int max_note_segments = 4;
constexpr std::size_t max_header_size = 64;  // an ELF64 program header is 56 bytes

}  // namespace

std::optional<Executable> executable_in(int fd) {
    std::array<unsigned char, 64> header{};
    if (pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        std::string_view(reinterpret_cast<const char*>(header.data()), 4) !=
            "\x7f"
            "ELF")
        return std::nullopt;
    const bool wide = header[4] == 2, big = header[5] == 2;
    const auto field = [big](const unsigned char* p, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{p[big ? bytes - 1 - i : i]} << (8 * i);
        return value;
    };
    Executable executable{static_cast<std::uint16_t>(field(header.data() + 18, 2))};
    const std::uint64_t table = field(header.data() + (wide ? 32 : 28), wide ? 8 : 4);
    const std::uint64_t entry_size = field(header.data() + (wide ? 54 : 42), 2);
    const std::uint64_t entries = field(header.data() + (wide ? 56 : 44), 2);
    constexpr std::uint32_t note_segment = 4;
    Text needle;
    needle << "\"name\":\"" << okaygate::program_name << "\"";
    const std::string_view note_name(okaygate::package_note_name.data(), okaygate::package_note_name.size());
    static std::array<unsigned char, 4096> notes;
    static std::array<unsigned char, max_headers * max_header_size> headers;
    const std::uint64_t count = std::min<std::uint64_t>(entries, max_headers);
    if (entry_size < (wide ? 56u : 32u) || entry_size > max_header_size ||
        pread(fd, headers.data(), count * entry_size, static_cast<off_t>(table)) != static_cast<ssize_t>(count * entry_size))
        return executable;
    int note_segments = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* segment = headers.data() + i * entry_size;
        if (field(segment, 4) != note_segment || ++note_segments > max_note_segments) continue;
        const std::uint64_t offset = field(segment + (wide ? 8 : 4), wide ? 8 : 4);
        const std::uint64_t size = std::min<std::uint64_t>(field(segment + (wide ? 32 : 16), wide ? 8 : 4), notes.size());
        if (pread(fd, notes.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) continue;
        for (std::uint64_t at = 0; at + 12 <= size;) {
            const std::uint64_t name_size = field(notes.data() + at, 4), description_size = field(notes.data() + at + 4, 4);
            const std::uint64_t name_at = at + 12, description_at = name_at + (name_size + 3) / 4 * 4;
            const std::uint64_t next = description_at + (description_size + 3) / 4 * 4;
            if (next > size) break;
            const std::string_view name(reinterpret_cast<const char*>(notes.data() + name_at), name_size);
            const std::string_view description(reinterpret_cast<const char*>(notes.data() + description_at), description_size);
            if (field(notes.data() + at + 8, 4) == okaygate::package_note_type && name == note_name &&
                description.find(needle.view()) != std::string_view::npos) {
                executable.okaygate = true;
                return executable;
            }
            at = next;
        }
    }
    return executable;
}

namespace {

// Reads an open regular file's executable facts, and closes it.
std::optional<Executable> executable_of(int fd) {
    if (fd < 0) return std::nullopt;
    const auto executable = executable_in(fd);
    close(fd);
    return executable;
}

bool is_file_of(const struct stat& file, const Mapping& mapping) {
    return S_ISREG(file.st_mode) && file.st_ino == mapping.inode && major(file.st_dev) == mapping.major &&
           minor(file.st_dev) == mapping.minor;
}

// Opens the very file of a mapping for reading, and only a regular file:
// through /proc/PID/map_files, where the kernel allows it (CAP_SYS_ADMIN);
// else by the name that it shows, in the process's root or in this one's,
// where that name leads to that very file (its device and inode), walked
// without following any link.
int open_mapped(pid_t pid, const Mapping& mapping) {
    Text link = proc_path(pid, "map_files/");
    const std::size_t dash = mapping.range.find('-');
    for (std::string_view address : {part_of(mapping.range, 0, dash), part_of(mapping.range, dash + 1)}) {
        while (address.size() > 1 && address.starts_with('0')) address.remove_prefix(1);
        link << (link.view().ends_with('/') ? "" : "-") << address;
    }
    struct stat file {};
    if (const int look = open(link.c_str(), O_PATH | O_CLOEXEC); look >= 0) {
        const int fd = fstat(look, &file) == 0 && is_file_of(file, mapping) ? reopen_regular(look) : -1;
        close(look);
        return fd;
    }
    const Text its_root = proc_path(pid, "root");
    for (const char* root_path : {its_root.c_str(), "/"}) {
        const int root = open(root_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) continue;
        const Walk walk = walk_in_root(root, mapping.path, false);
        close(root);
        const int fd = walk.fd >= 0 && is_file_of(walk.seen, mapping) ? reopen_regular(walk.fd) : -1;
        if (walk.fd >= 0) close(walk.fd);
        if (fd >= 0) return fd;
    }
    return -1;
}

// Whether the process, whose own executable is for `machine`, has an
// okaygate for another machine mapped from its start: qemu-user maps the
// program that it runs, and nothing else runs another machine's code.
Identity emulates_okaygate(pid_t pid, const struct stat& exe, std::uint16_t machine) {
    const int maps = open(proc_path(pid, "maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (maps < 0) return errno == EACCES || errno == EPERM ? Identity::denied : Identity::other;
    std::array<std::pair<dev_t, ino_t>, max_mapped> seen{};
    std::size_t seen_count = 0;
    Identity identity = Identity::other;
    constexpr std::size_t longest_line = 8192;  // longer: a path that no open could take, skipped whole
    const auto read_maps = [maps](char* into, std::size_t room) { return read(maps, into, room); };
    each_line<longest_line>(read_maps, [&](std::string_view line) {
        const auto mapping = mapping_from(line);
        if (!mapping) return true;
        const std::pair<dev_t, ino_t> id{makedev(mapping->major, mapping->minor), mapping->inode};
        const auto seen_end = seen.begin() + static_cast<std::ptrdiff_t>(seen_count);
        if ((id.first == exe.st_dev && id.second == exe.st_ino) || std::find(seen.begin(), seen_end, id) != seen_end ||
            seen_count == seen.size())
            return true;
        seen[seen_count++] = id;
        const auto mapped = executable_of(open_mapped(pid, *mapping));
        if (mapped && mapped->okaygate && mapped->machine != machine) identity = Identity::okaygate;
        return identity == Identity::other;
    });
    close(maps);
    return identity;
}

// Whether the kernel lists each thread's children (CONFIG_PROC_CHILDREN).
bool has_children_files() {
    Text own;
    own << "/proc/self/task/";
    own.number(static_cast<std::uint64_t>(getpid())) << "/children";
    return access(own.c_str(), F_OK) == 0;
}

}  // namespace

Identity identify(pid_t pid) {
    const int look = open(proc_path(pid, "exe").c_str(), O_PATH | O_CLOEXEC);
    if (look < 0) return errno == EACCES || errno == EPERM ? Identity::denied : Identity::other;
    struct stat exe {};
    const bool seen = fstat(look, &exe) == 0;
    const auto executable = executable_of(reopen_regular(look));
    close(look);
    if (!seen || !executable) return Identity::other;
    if (executable->okaygate) return Identity::okaygate;
    return emulates_okaygate(pid, exe, executable->machine);
}

// A mount namespace is one inode of the kernel's nsfs, the same for every
// process in it. errno is left 0 where the kernel shows it.
bool in_own_mount_namespace(pid_t pid) {
    struct stat own {};
    struct stat its {};
    errno = 0;
    return stat("/proc/self/ns/mnt", &own) == 0 && stat(proc_path(pid, "ns/mnt").c_str(), &its) == 0 &&
           own.st_dev == its.st_dev && own.st_ino == its.st_ino;
}

Below okaygates_below(pid_t asked) {
    std::array<pid_t, max_below> family{asked};
    std::size_t size = 1;
    const auto too_many = [asked] {
        Text limit;
        limit.number(max_below - 1);
        cannot({"more than ", limit.view(), " processes run below pid ", pid_text(asked).view()});
    };
    const auto add = [&](pid_t pid) {
        if (size == family.size()) too_many();
        family[size++] = pid;
    };
    if (has_children_files()) {
        // Down from the one asked about: the cost follows the processes
        // below it, not the machine's.
        for (std::size_t next = 0; next < size; ++next) {
            Folder tasks(proc_path(family[next], "task").c_str());  // none: ended meanwhile
            while (const auto task = tasks.next()) {
                if (!pid_of(*task)) continue;
                Text children_path = proc_path(family[next], "task/");
                children_path << *task << "/children";
                // Read whole: a list cut short would drop children and
                // take a pid cut in two for another process. One that
                // fills the buffer holds more than `max_below` pids.
                static std::array<char, max_below * longest_pid> buffer;
                const auto children = read_small(children_path.c_str(), buffer.data(), buffer.size());
                if (children && children->size() == buffer.size()) too_many();
                for (std::string_view list = children.value_or(""); !list.empty();) {
                    const std::size_t end = std::min(list.size(), list.find(' '));
                    if (const auto child = pid_of(part_of(list, 0, end))) add(*child);
                    list.remove_prefix(std::min(list.size(), end + 1));
                }
            }
        }
    } else {
        // Rounds over /proc until no new one turns up: a child may be
        // listed before its parent.
        const auto in_family = [&](pid_t pid) {
            const auto end = family.begin() + static_cast<std::ptrdiff_t>(size);
            return std::find(family.begin(), end, pid) != end;
        };
        for (bool grew = true; grew;) {
            grew = false;
            Folder all("/proc");
            if (!all.open()) cannot({"cannot list /proc: ", strerror(errno)});
            while (const auto name = all.next()) {
                const auto pid = pid_of(*name);
                if (!pid || in_family(*pid)) continue;
                const auto stat = stat_of(*pid);
                if (!stat || !in_family(stat->parent)) continue;
                add(*pid);
                grew = true;
            }
        }
    }
    Below below;
    for (std::size_t i = 1; i < size; ++i) {
        // Listed as a child, yet not in /proc: hidden from this user (hidepid),
        // which tells nothing of what it is.
        if (access(proc_path(family[i]).c_str(), F_OK) != 0 && errno == ENOENT && (kill(family[i], 0) == 0 || errno == EPERM))
            cannot({"pid ", pid_text(family[i]).view(), " below pid ", pid_text(asked).view(),
                    " is hidden by the kernel (hidepid)"});
        const Identity identity = identify(family[i]);
        if (identity == Identity::denied) denied("the executable", family[i]);
        if (identity == Identity::okaygate && below.count++ < below.pids.size()) below.pids[below.count - 1] = family[i];
    }
    return below;
}

Below okaygates_beside() {
    Below beside;
    std::optional<pid_t> hidden;
    int hidden_error = 0;
    Folder all("/proc");
    if (!all.open()) cannot({"cannot list /proc: ", strerror(errno)});
    while (const auto name = all.next()) {
        const auto pid = pid_of(*name);
        if (!pid || *pid == getpid()) continue;
        if (!in_own_mount_namespace(*pid)) {
            if ((errno == EACCES || errno == EPERM) && !hidden) {
                hidden = *pid;
                hidden_error = errno;
            }
            continue;
        }
        const Identity identity = identify(*pid);
        if (identity == Identity::denied) denied("the executable", *pid);
        if (identity == Identity::okaygate && beside.count++ < beside.pids.size()) beside.pids[beside.count - 1] = *pid;
    }
    if (beside.count == 0 && hidden) {
        errno = hidden_error;
        denied("the mount namespace", *hidden);
    }
    return beside;
}

}  // namespace probe
