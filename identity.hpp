// Which process is okaygate: by what the kernel shows of a process (its
// executable, the files mapped into its memory, its children), never by a
// name or an argument.
#pragma once

#include "probe.hpp"

#include <array>
#include <cstddef>

#include <sys/types.h>

namespace probe {

enum class Identity {
    okaygate,  // it runs okaygate: natively, or emulated by qemu-user
    other,
    denied,    // the kernel refuses the look (errno says how)
};

// okaygate is a process whose executable carries okaygate's note; or,
// under qemu-user, one that has an executable carrying the note mapped at
// its start while its own executable is for another machine: the program
// that the emulator runs.
Identity identify(pid_t pid);

// The okaygates among the processes below `asked` (its children, and
// theirs, through shells and inits), walked down from it. More than fit are
// counted; the first ones are named.
inline constexpr std::size_t max_named = 8;
struct Below {
    std::size_t count = 0;
    std::array<pid_t, max_named> pids{};
};
Below okaygates_below(pid_t asked);

}  // namespace probe
