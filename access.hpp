// Why okaygate still waits: where its marker leads inside its root, and
// whether its next check can open it, asked of the kernel as it would be
// asked for okaygate (its user namespace, its file-system ids and groups,
// its capabilities) by a short-lived child of the probe that takes them on.
// Where the kernel cannot be asked so, only what was seen is said.
#pragma once

#include "probe.hpp"

#include <sys/types.h>

namespace probe {

// The reason, for the line "pid N is waiting: REASON"; empty where nothing
// can be seen. The look through okaygate's files gets `limit_ms`; a look
// that the kernel has not answered by then is said to be so.
Text why_waiting(pid_t pid, int limit_ms);

}  // namespace probe
