// What the parts of okaygate-ready share (probe.hpp).

#include "probe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace probe {

std::string_view part_of(std::string_view text, std::size_t from, std::size_t count) {
    from = std::min(from, text.size());
    return {text.data() + from, std::min(count, text.size() - from)};
}

Text proc_path(pid_t pid, std::string_view rest) {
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

void say(std::initializer_list<std::string_view> parts) {
    Text line;
    line << "okaygate-ready: ";
    for (const std::string_view part : parts) line << part;
    line << "\n";
    if (write(STDERR_FILENO, line.c_str(), line.view().size()) < 0) {
        // nothing more can be said
    }
}

void cannot(std::initializer_list<std::string_view> why) {
    Text line;
    line << "cannot tell: ";
    for (const std::string_view part : why) line << part;
    say({line.view()});
    _exit(cannot_tell);
}

// The kernel lets a process look at another's executable, memory map and
// descriptors as it would let it trace it.
void denied(std::string_view what, pid_t pid) {
    cannot({"the kernel denies a look at ", what, " of pid ", pid_text(pid).view(), ": ", strerror(errno),
            " (another user, or one with capabilities that this probe lacks, and no CAP_SYS_PTRACE here)"});
}

std::optional<std::string_view> read_small(const char* path, char* buffer, std::size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t size = 0;
    for (ssize_t got; size < capacity && (got = read(fd, buffer + size, capacity - size)) != 0;) {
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
    return std::string_view(buffer, size);
}

int reopen_regular(int path_fd) {
    struct stat file {};
    if (fstat(path_fd, &file) != 0) return -1;
    if (!S_ISREG(file.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The descriptor's own magic link: the very file, not a name again.
    Text self;
    self << "/proc/self/fd/";
    self.number(static_cast<std::uint64_t>(path_fd));
    return open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int open_regular(int folder, const char* path, int path_flags) {
    const int look = openat(folder, path, O_PATH | O_CLOEXEC | path_flags);
    if (look < 0) return -1;
    const int fd = reopen_regular(look);
    const int error = errno;
    close(look);
    errno = error;
    return fd;
}

std::optional<Stat> stat_of(pid_t pid) {
    std::array<char, 1024> buffer{};
    const auto text = read_small(proc_path(pid, "stat").c_str(), buffer.data(), buffer.size());
    if (!text) return std::nullopt;
    // pid (name) state parent ... : the name may hold anything, ")" and
    // spaces too, so the fields are counted from the last ")".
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

}  // namespace probe
