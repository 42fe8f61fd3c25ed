// Every line that okaygate-ready writes to say why okaygate waits (the
// REASON of "pid N is waiting: REASON"), as a pattern: "%" where a value of
// the case stands (a path, a name, an error), "#" where a number does. The
// table of reasons (ReadyKnowsWhy) holds each of its cases to exactly one of
// these, and each of these to a case; the documentation's lines
// (docs/probe.md, the manual) are held to them as well.
#pragma once

#include <array>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

namespace gate {

struct ReasonLine {
    const char* name;
    std::string_view pattern;
    // Where its case is: in the table of reasons; among the cases against a
    // file system that stops answering, which run alone (ReadyStalled,
    // which holds its line to this one); none, for an error of the
    // kernel's that no test can make at will.
    enum Case { in_the_table, stalled, none } where = in_the_table;
};

inline constexpr std::array reason_lines{
    ReasonLine{"missing", "/etc/i_am_okay is missing"},
    ReasonLine{"missing_on_the_way", "/etc/i_am_okay is missing: % is missing"},
    ReasonLine{"not_a_folder_on_the_way", "/etc/i_am_okay is missing: % is not a folder"},
    ReasonLine{"a_link_to_a_missing_file", "/etc/i_am_okay is a symbolic link to %, which is missing"},
    ReasonLine{"links_to_a_missing_file", "/etc/i_am_okay leads through symbolic links to %, which is missing"},
    ReasonLine{"a_loop_of_links", "/etc/i_am_okay is a loop of symbolic links, or a chain of more than 40"},
    ReasonLine{"a_name_too_long", "/etc/i_am_okay leads to a name longer than the kernel allows"},
    ReasonLine{"another_error", "/etc/i_am_okay cannot be reached: %", ReasonLine::none},
    ReasonLine{"a_folder_not_searched", "okaygate's user (uid #) may not search % (owner #:#, mode 0#)"},
    ReasonLine{"not_readable",
               "/etc/i_am_okay is there, but okaygate's user (uid #, gid #) may not read it (owner #:#, mode 0#)"},
    ReasonLine{"a_named_pipe", "/etc/i_am_okay is a named pipe: okaygate's check waits until a process opens it for writing"},
    ReasonLine{"a_socket", "/etc/i_am_okay is a socket, which no open can pass: every check fails until it is replaced"},
    ReasonLine{"a_device_on_nodev",
               "/etc/i_am_okay is a device (% #:#) on a file system mounted nodev, which no open can "
               "pass: every check fails until it is replaced"},
    ReasonLine{"a_device_without_a_driver",
               "/etc/i_am_okay is a device (% #:#) that no driver serves, which no open can "
               "pass: every check fails until it is replaced"},
    ReasonLine{"a_device", "/etc/i_am_okay is a device (% #:#): whether its open passes cannot be seen from here"},
    ReasonLine{"no_descriptor_free",
               "okaygate holds a descriptor at every number below its open-files limit (#), so no check can pass"},
    ReasonLine{"cannot_be_seen", "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here"},
    ReasonLine{"cannot_be_seen_and_why",
               "/etc/i_am_okay is there; whether okaygate may open it cannot be seen from here: "
               "this probe may not take on okaygate's %"},
    ReasonLine{"no_answer_in_time",
               "the kernel gave no answer within # ms on where /etc/i_am_okay leads (a file system that has stopped "
               "answering?)",
               ReasonLine::stalled},
    ReasonLine{"should_pass", "/etc/i_am_okay is there now: okaygate's next check, at most # seconds away, should pass the gate"},
};

// Whether `line` is one of `pattern`'s, whole.
inline bool is_of(std::string_view pattern, const std::string& line) {
    std::string expression;
    for (const char c : pattern) {
        if (c == '%')
            expression += ".+";
        else if (c == '#')
            expression += "[0-9]+";
        else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            expression += std::string("\\") + c;
        else
            expression += c;
    }
    return std::regex_match(line, std::regex(expression));
}

// How many of the lines `line` is one of: exactly one where it is the
// probe's.
inline std::size_t lines_matched(const std::string& line) {
    std::size_t count = 0;
    for (const ReasonLine& reason : reason_lines) count += is_of(reason.pattern, line) ? 1 : 0;
    return count;
}

}  // namespace gate
