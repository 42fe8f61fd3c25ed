// okaygate-ready's command line (options.hpp).

#include "options.hpp"

#include "probe.hpp"

namespace probe {

namespace {

// A null or empty text has no digit, so whole_number refuses it, as it does a sign: "-5" gives
// nullopt. The upper check comes before the cast, so a result is never negative.
std::optional<std::int64_t> number(const char* text) {
    const auto value = whole_number(text == nullptr ? "" : text);
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// The two views are stored, not copied text, so what they point at must outlive the Command: a
// literal, or a part of argv.
Command wrong(std::string_view problem, std::string_view argument = {}) {
    Command command;
    command.kind = Command::Kind::usage;
    command.problem = problem;
    command.argument = argument;
    return command;
}

}  // namespace

Command parse_options(int argc, char** argv) {
    Command command;
    Options& options = command.options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--pid") {
            // The index moves on only when an argument follows, so a trailing --pid gives nullopt
            // and is refused instead of reading past argv.
            const auto pid = i + 1 < argc ? number(argv[++i]) : std::nullopt;
            if (!pid || *pid < 1 || *pid > max_pid) return wrong("--pid takes a process id");
            options.pid = static_cast<pid_t>(*pid);
            options.pid_given = true;
        } else if (argument == "--wait") {
            options.wait = true;
        } else if (argument == "--timeout") {
            const auto seconds = i + 1 < argc ? number(argv[++i]) : std::nullopt;
            if (!seconds || *seconds > max_timeout_seconds) return wrong("--timeout takes whole seconds");
            // Kept in milliseconds: 5 becomes 5000. The limit on seconds keeps the product far
            // within 64 bits, and 0 is accepted.
            options.timeout = *seconds * 1000;
        } else if (argument == "--notify") {
            if (i + 2 >= argc || std::string_view(argv[i + 1]) != "--" || i != 1)
                return wrong("--notify takes -- and the program to run, and no other option");
            // argv's own terminating null pointer ends this list too, so it can go to execv as it
            // is.
            options.program = argv + i + 2;
            command.kind = Command::Kind::notify;
            return command;
        } else if (argument == "--help") {
            command.kind = Command::Kind::help;
            return command;
        } else if (argument == "--version") {
            command.kind = Command::Kind::version;
            return command;
        } else {
            return wrong("unknown argument", argument);
        }
    }
    // Checked after the loop, so that "--timeout 5 --wait" is as good as the other order.
    if (options.timeout && !options.wait) return wrong("--timeout goes with --wait");
    return command;
}

}  // namespace probe
