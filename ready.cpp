// okaygate-ready: tells from outside whether okaygate has passed its gate,
// for the health checks and readiness probes of the engines that run it.
//
//   okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]
//
// Exit status 0: the gate has passed; 1: okaygate is still waiting (with
// --wait: the timeout ran out); 3: it cannot tell, with one line on
// standard error that says why. Never 2, which Docker reserves in health
// checks.
//
// How it tells: okaygate opens the marker close-on-exec and keeps it open,
// and nothing else it holds while it runs is close-on-exec (a descriptor
// inherited across its exec cannot be, and its time zone is read
// non-blocking and closed before the first check). So the gate has passed
// exactly when okaygate holds a close-on-exec descriptor that is not
// non-blocking. The marker's path is never looked at: a marker removed,
// replaced or reached through a symbolic link changes nothing.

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
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

using Millis = std::int64_t;

constexpr pid_t default_pid = 1;  // okaygate in its container
constexpr int passed = 0;
constexpr int waiting = 1;
constexpr int cannot_tell = 3;
constexpr Millis poll_interval = 250;  // with --wait: "passed" at most this late
constexpr std::string_view program_note = "\"name\":\"okaygate\"";  // in okaygate's ELF package note
constexpr int cloexec_flag = 02000000;                              // O_CLOEXEC as /proc shows it
constexpr int nonblock_flag = 04000;                                // O_NONBLOCK as /proc shows it

// A pid as text, for paths and messages.
struct PidText {
    explicit PidText(pid_t pid)
        : size(static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), pid).ptr - digits.data())) {}
    operator std::string_view() const { return {digits.data(), size}; }
    std::array<char, 16> digits{};
    std::size_t size;
};

// A path under /proc for the process: /proc/PID/<rest>.
class ProcPath {
public:
    ProcPath(pid_t pid, std::string_view rest) { append("/proc/").append(PidText(pid)).append("/").append(rest); }
    ProcPath& append(std::string_view part) {
        for (const char c : part)
            if (size_ + 1 < text_.size()) text_[size_++] = c;
        text_[size_] = '\0';
        return *this;
    }
    const char* c_str() const { return text_.data(); }

private:
    std::array<char, 4096> text_{};
    std::size_t size_ = 0;
};

// One line on standard error, made of these parts.
void say(std::initializer_list<std::string_view> parts) {
    std::array<char, 512> line{};
    std::size_t size = 0;
    for (const std::string_view part : parts)
        for (const char ch : part)
            if (size + 1 < line.size()) line[size++] = ch;
    line[size++] = '\n';
    if (write(STDERR_FILENO, line.data(), size) < 0) {
        // nothing more can be said
    }
}

[[noreturn]] void cannot(std::string_view why, std::string_view detail = {}, std::string_view more = {}) {
    say({"okaygate-ready: cannot tell: ", why, detail, more});
    _exit(cannot_tell);
}

[[noreturn]] void usage(std::string_view problem) {
    say({"okaygate-ready: ", problem, "; usage: okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]"});
    _exit(cannot_tell);
}

// Whether the open file is an ELF executable whose package note (the FDO
// note that okaygate carries) names okaygate. The program headers are read
// as the file's own class and byte order say, for every architecture.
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
    constexpr std::uint32_t note_segment = 4, package_note_type = 0xcafe1a7e;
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
            if (field(notes.data() + at + 8, 4) == package_note_type && name == std::string_view("FDO", 4) &&
                description.find(program_note) != std::string_view::npos)
                return true;
            at = next;
        }
    }
    return false;
}

bool file_is_okaygate(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool found = holds_okaygate(fd);
    close(fd);
    return found;
}

// Is the process okaygate? Its executable, or, under an emulator such as
// qemu-user, the program it runs (an argument that names okaygate's
// executable, seen from the process's own root).
bool is_okaygate(pid_t pid) {
    if (file_is_okaygate(ProcPath(pid, "exe").c_str())) return true;
    const int fd = open(ProcPath(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, 4096> arguments{};
    const ssize_t got = read(fd, arguments.data(), arguments.size() - 1);
    close(fd);
    if (got <= 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const std::string_view argument(arguments.data() + at);
        if (at > 0 && argument.starts_with('/') && file_is_okaygate(ProcPath(pid, "root").append(argument).c_str()))
            return true;
        at += argument.size() + 1;
    }
    return false;
}

// The flags of one descriptor, from /proc/PID/fdinfo/FD; nullopt if it
// closed meanwhile.
std::optional<int> descriptor_flags(pid_t pid, std::string_view fd) {
    const int info = open(ProcPath(pid, "fdinfo/").append(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) return std::nullopt;
    std::array<char, 512> text{};
    const ssize_t got = read(info, text.data(), text.size() - 1);
    close(info);
    if (got <= 0) return std::nullopt;
    const std::string_view lines(text.data(), static_cast<std::size_t>(got));
    const auto at = lines.find("flags:");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t from = at + 6;
    while (from < lines.size() && (lines[from] == ' ' || lines[from] == '\t')) ++from;
    int flags = 0;
    if (std::from_chars(lines.data() + from, lines.data() + lines.size(), flags, 8).ec != std::errc{})
        return std::nullopt;
    return flags;
}

enum class Look { passed, waiting, gone };

// One look at the process's descriptors.
Look look(pid_t pid) {
    DIR* fds = opendir(ProcPath(pid, "fd").c_str());
    if (fds == nullptr) {
        if (errno == ENOENT) return Look::gone;
        cannot("no right to look at the descriptors of pid ", PidText(pid), " (another user, or hidepid)");
    }
    bool gate_passed = false, any = false;
    while (const dirent* entry = readdir(fds)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        any = true;
        const std::optional<int> flags = descriptor_flags(pid, name);
        if (flags && (*flags & cloexec_flag) != 0 && (*flags & nonblock_flag) == 0) gate_passed = true;
    }
    closedir(fds);
    // okaygate always holds its standard descriptors: none at all is a
    // process that has ended (a zombie not yet reaped).
    if (!any) return Look::gone;
    return gate_passed ? Look::passed : Look::waiting;
}

// Is there such a process, and may this one look at it?
void check_visible(pid_t pid) {
    if (access(ProcPath(pid, "").c_str(), F_OK) == 0) return;
    // Not in /proc: gone, or hidden from this user by the kernel (hidepid).
    if (kill(pid, 0) == 0 || errno == EPERM) cannot("pid ", PidText(pid), " is hidden by the kernel (hidepid)");
    cannot("no such process: pid ", PidText(pid));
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

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    check_visible(options.pid);
    if (look(options.pid) == Look::gone) cannot("no such process: pid ", PidText(options.pid));
    if (!is_okaygate(options.pid)) cannot("pid ", PidText(options.pid), " is not okaygate");

    // While waiting: one look per interval, and at once when the process
    // ends (its pidfd becomes readable), where the kernel offers pidfds.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, options.pid, 0));
    const Millis deadline = options.timeout ? now_millis() + *options.timeout : 0;
    for (;;) {
        switch (look(options.pid)) {
        case Look::passed: return passed;
        case Look::gone: cannot("pid ", PidText(options.pid), " has ended");
        case Look::waiting: break;
        }
        if (!options.wait) return waiting;
        Millis pause = poll_interval;
        if (options.timeout) {
            const Millis left = deadline - now_millis();
            if (left <= 0) return waiting;
            pause = std::min(pause, left);
        }
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            if (poll(&ended, 1, static_cast<int>(pause)) > 0) cannot("pid ", PidText(options.pid), " has ended");
        } else {
            const long milliseconds = static_cast<long>(pause);  // at most the poll interval
            const timespec span{milliseconds / 1000, milliseconds % 1000 * 1'000'000};
            nanosleep(&span, nullptr);
        }
    }
}
