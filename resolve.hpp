// Where a path leads inside another process's root, walked one name at a
// time with the rights of whoever walks: each step is an O_PATH open, which
// the kernel answers as it answers that step of an open (a folder that may
// not be searched, a name that is missing, one that is not a folder), and
// which opens nothing. Symbolic links are read and followed here, so that
// absolute ones and ".." stay inside that root (openat2's RESOLVE_IN_ROOT
// would do the same, but qemu-user lacks it).
#pragma once

#include "probe.hpp"

#include <string_view>

#include <sys/stat.h>

namespace probe {

struct Walk {
    int fd = -1;          // O_PATH of where the path leads (error 0), else -1
    int error = 0;        // the kernel's answer at the step where the walk stopped
    bool beyond = false;  // deeper than this walk follows: no answer at all
    int links = 0;        // symbolic links followed
    Text where;           // from the root: what it leads to, or the name that is
                          // missing or not a folder, or the folder not searchable
    struct stat seen {};  // what it leads to, or (EACCES) the folder not searchable
};

// Walks `path` from `root`, as the kernel would for a process whose root
// that is: at most 40 symbolic links, a trailing slash asks for a folder,
// ".." never above the root. The last name is followed when it is a link
// unless `follow_last` is false (and no trailing slash asks for it).
Walk walk_in_root(int root, std::string_view path, bool follow_last = true);

}  // namespace probe
