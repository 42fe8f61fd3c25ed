// okaygate-ready's command line, read: values in, values out, nothing
// printed (ready.cpp says what it finds).
//
//   okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]
//   okaygate-ready --notify -- PROGRAM [ARGUMENTS]
//   okaygate-ready --help | --version
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace probe {

using Millis = std::int64_t;

inline constexpr pid_t default_pid = 1;  // okaygate, or the init in front of it, in its container
inline constexpr std::int64_t max_pid = 0x3fffffff;
inline constexpr std::int64_t max_timeout_seconds = 1'000'000'000;

struct Options {
    pid_t pid = default_pid;
    bool pid_given = false;  // --pid: that process, and what runs below it, only
    bool wait = false;
    std::optional<Millis> timeout;
    char** program = nullptr;  // --notify -- PROGRAM [ARGUMENTS]: a part of argv
};

// What the command line asks for. `help` and `version` as soon as they are
// met; `usage` at the first argument that is wrong: `problem` says what, of
// `argument` where there is one (a part of argv).
struct Command {
    enum class Kind { answer, notify, help, version, usage } kind = Kind::answer;
    Options options;
    std::string_view problem, argument;
};
Command parse_options(int argc, char** argv);

}  // namespace probe
