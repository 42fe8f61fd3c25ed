// What the parts of okaygate-ready share (probe.hpp).

#include "probe.hpp"

#include "records.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace probe {

Text& operator<<(Text& text, Foreign foreign) {
    for (const char c : foreign.bytes) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed, and
        // number() would print it as a huge 64-bit value instead of two digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
            text << "\\\\";
        else if (byte >= 0x20 && byte < 0x7f)
            text << std::string_view(&c, 1);
        else
            (text << "\\x").number(byte, 2, 16);
    }
    return text;
}

// An empty `rest` leaves a trailing slash, as in "/proc/7/", which check_visible() passes to
// access(); descriptor_flags() appends the descriptor's name to "/proc/7/fdinfo/".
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

// The line is put together first and handed over in a single write(), with no stdio buffer that
// _exit() would leave unflushed.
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
    // In the child that answer_in_time() forks, this line goes into the pipe and the status below
    // ends only that child; the parent passes both on.
    say({line.view()});
    _exit(cannot_tell);
}

// The kernel lets a process look at another's executable, memory map and
// descriptors as it would let it trace it.
void denied(std::string_view what, pid_t pid) {
    cannot({"the kernel denies a look at ", what, " of pid ", pid_text(pid).view(), ": ", strerror(errno),
            " (another user, or one with capabilities that this probe lacks, and no CAP_SYS_PTRACE here)"});
}

Folder::Folder(const char* path) : fd_(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Folder::~Folder() {
    if (fd_ >= 0) close(fd_);
}

// One system call fetches a batch of records, and later calls step through it. The returned name
// points into buffer_, so it must be used before the next call, which may refill it.
std::optional<std::string_view> Folder::next() {
    for (;;) {
        if (at_ >= size_) {
            const long got = fd_ < 0 ? -1 : syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
            if (got <= 0) return std::nullopt;
            size_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
        // struct linux_dirent64: inode (8 bytes), offset (8), record length
        // (2), type (1), then the name with its NUL.
        constexpr std::size_t length_at = 16, name_at = 19;
        std::uint16_t length = 0;
        // Copied byte by byte, so the buffer needs no particular alignment.
        std::copy_n(buffer_.data() + at_ + length_at, sizeof length, reinterpret_cast<char*>(&length));
        const std::string_view name(buffer_.data() + at_ + name_at);
        at_ += length;
        if (name != "." && name != "..") return name;
    }
}

std::optional<std::string_view> read_small(const char* path, char* buffer, std::size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t size = 0;
    // One read() may return only part of the file, so it goes on until 0 or a full buffer. What
    // lies beyond `capacity` is cut off without an error, and no NUL is added.
    for (ssize_t got; size < capacity && (got = read(fd, buffer + size, capacity - size)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close() may change errno, by which descriptor_flags() tells a closed descriptor
            // (ENOENT) from a refusal.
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
        // fstat() succeeded here, so errno has to be set by hand.
        errno = EINVAL;
        return -1;
    }
    // The descriptor's own magic link: the very file, not a name again.
    Text self;
    self << "/proc/self/fd/";
    self.number(static_cast<std::uint64_t>(path_fd));
    return open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Read afresh at each call: Followed compares a later start time with its first to notice a reused
// pid.
std::optional<Stat> stat_of(pid_t pid) {
    std::array<char, 1024> buffer{};
    const auto text = read_small(proc_path(pid, "stat").c_str(), buffer.data(), buffer.size());
    if (!text) return std::nullopt;
    return stat_from(*text);
}

}  // namespace probe
