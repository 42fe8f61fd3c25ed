// Which process is okaygate: by what the kernel shows of a process (its
// executable, the files mapped into its memory, its children), never by a
// name or an argument.
#pragma once

#include "probe.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace probe {

enum class Identity {
    okaygate,  // it runs okaygate: natively, or emulated by qemu-user
    other,
    denied,  // the kernel refuses the look (errno says how)
};

// What an executable says of itself: its machine, and whether its package
// note names okaygate. The headers are read as the file's own class and
// byte order say, for every architecture, from an open file (`fd`), of
// which at most three small parts are read; nullopt where it is no ELF
// file.
struct Executable {
    std::uint16_t machine = 0;
    bool okaygate = false;
};
std::optional<Executable> executable_in(int fd);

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

// Whether the kernel shows the process in this one's mount namespace, its
// container (the same namespace file); false where it does not show it.
bool in_own_mount_namespace(pid_t pid);

// The okaygates in this process's own mount namespace, its container, from
// the whole of /proc: for a pod whose containers share one PID namespace,
// where PID 1 is the pod's infrastructure process, or a container that
// shares the machine's, where okaygate runs below none of PID 1's own. A
// process whose namespace the kernel does not show may be one: where none
// is found, that is said (denied) rather than "none".
Below okaygates_beside();

}  // namespace probe
