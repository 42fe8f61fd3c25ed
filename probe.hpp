// What the parts of okaygate-ready share: its answers and its lines, and
// its reads of /proc, within bounds. What it reads there is parsed by
// records.hpp, below this: a record goes up one way, read here, parsed
// there, decided on by the parts above (identity, access, ready).
#pragma once

#include "okaygate.hpp"
#include "records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace probe {

using Text = okaygate::Text<4096>;

// The exit statuses. Never 2, which Docker reserves in health checks.
inline constexpr int passed = 0;
inline constexpr int waiting = 1;
inline constexpr int cannot_tell = 3;

// Bytes that someone else chose (a name in okaygate's root, a link's
// target, an argument), written so that the line stays one clean line of
// printable ASCII: every other byte as \xHH, and the backslash as \\.
struct Foreign {
    std::string_view bytes;
};
Text& operator<<(Text& text, Foreign foreign);

Text pid_text(pid_t pid);

// One line on standard error, "okaygate-ready: " and these parts.
void say(std::initializer_list<std::string_view> parts);
// "cannot tell: WHY", then exit status 3.
[[noreturn]] void cannot(std::initializer_list<std::string_view> why);
// The kernel refused a look at `what` of the process (errno says how).
[[noreturn]] void denied(std::string_view what, pid_t pid);

// ---------------------------------------------------------------------------
// Reading /proc

Text proc_path(pid_t pid, std::string_view rest = {});  // /proc/PID/<rest>

// A folder's names but "." and "..", read with getdents64 into a buffer of
// its own: no allocation, as opendir() would need (and the C library's
// allocator with it). Open fails with errno set.
class Folder {
public:
    explicit Folder(const char* path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool open() const { return fd_ >= 0; }
    // The next name, or nullopt at the end (or on an error).
    std::optional<std::string_view> next();

private:
    int fd_;
    std::array<char, 4096> buffer_{};
    std::size_t size_ = 0, at_ = 0;
};

// Reads a small file whole, up to `size` bytes; nullopt with errno set.
std::optional<std::string_view> read_small(const char* path, char* buffer, std::size_t size);

// Opens for reading what an O_PATH descriptor (which opened nothing) holds,
// and only when it is a regular file, so that no device's driver and no
// named pipe is ever opened; the descriptor stays open. -1 with errno set
// otherwise (EINVAL: not a regular file).
int reopen_regular(int path_fd);

// The state, parent and start time of a process (records.hpp's Stat), from
// /proc/PID/stat; nullopt when it is gone.
std::optional<Stat> stat_of(pid_t pid);

}  // namespace probe
