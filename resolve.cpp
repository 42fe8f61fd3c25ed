// Where a path leads inside another process's root (resolve.hpp).

#include "resolve.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace probe {

namespace {

constexpr int max_links = 40;           // the kernel's MAXSYMLINKS
constexpr std::size_t path_max = 4096;  // PATH_MAX: every link's target is shorter
constexpr std::size_t max_depth = 256;  // folders deep that this walk follows
constexpr std::size_t name_max = 255;   // NAME_MAX

// What is left to walk: the path, with each followed link's target put in
// front of what remained. The kernel keeps them apart on a stack instead;
// joined, they can never be longer than this, so nothing is ever cut.
constexpr std::size_t pending_max = (max_links + 1) * (path_max + 1);
std::array<char, pending_max> pending_bytes[2];

// The walk's place, from the root: a name per folder deep.
std::array<char, max_depth*(name_max + 1) + 1> where_bytes;

}  // namespace

Walk walk_in_root(int root, std::string_view path, bool follow_last) {
    Walk walk;
    std::array<int, max_depth> folders{};
    std::array<std::size_t, max_depth> where_at{};  // the place's length in each folder
    std::size_t depth = 0, where_size = 0;
    const auto place = [&](std::string_view name) {
        walk.where << (where_size == 0 && name.empty() ? "/" : std::string_view(where_bytes.data(), where_size));
        if (!name.empty()) walk.where << "/" << name;
    };
    const auto stop = [&](int error, std::string_view name) {
        walk.error = error;
        place(name);
        while (depth > 0) close(folders[--depth]);
        return walk;
    };
    const auto back_to_root = [&] {
        while (depth > 1) close(folders[--depth]);
        where_size = 0;
    };

    folders[depth++] = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (folders[0] < 0) {
        depth = 0;
        return stop(errno, {});
    }
    if (path.empty()) return stop(ENOENT, {});
    if (path.size() >= path_max) return stop(ENAMETOOLONG, {});
    int which = 0;
    std::copy(path.begin(), path.end(), pending_bytes[which].begin());
    std::string_view pending(pending_bytes[which].data(), path.size());

    for (;;) {
        if (pending.starts_with('/')) back_to_root();
        while (pending.starts_with('/')) pending.remove_prefix(1);
        const int here = folders[depth - 1];
        const std::size_t name_size = std::min(pending.size(), pending.find('/'));
        const std::string_view name = part_of(pending, 0, name_size);
        std::string_view after = part_of(pending, name_size);
        const bool trailing_slash = after.starts_with('/');
        while (after.starts_with('/')) after.remove_prefix(1);
        const bool last = after.empty();
        const bool wants_folder = last && trailing_slash;

        if (name.empty() || name == "." || name == "..") {
            // Looked up in `here`, which must be searchable: asked of the
            // kernel with ".", since ".." would leave the root at its top.
            const int check = openat(here, ".", O_PATH | O_CLOEXEC);
            if (check < 0) {
                if (errno == EACCES) fstat(here, &walk.seen);
                return stop(errno, {});
            }
            close(check);
            if (name == ".." && depth > 1) {
                close(folders[--depth]);
                where_size = where_at[depth];
            }
            if (last) {
                walk.fd = fcntl(folders[depth - 1], F_DUPFD_CLOEXEC, 0);
                if (walk.fd < 0 || fstat(walk.fd, &walk.seen) != 0) return stop(errno, {});
                return stop(0, {});
            }
            pending = after;
            continue;
        }

        std::array<char, name_max + 2> name_text{};
        if (name.size() > name_max) return stop(ENAMETOOLONG, name);
        std::copy(name.begin(), name.end(), name_text.begin());
        const int fd = openat(here, name_text.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EACCES) {
                fstat(here, &walk.seen);
                return stop(error, {});
            }
            return stop(error, name);
        }
        struct stat file {};
        if (fstat(fd, &file) != 0) {
            const int error = errno;
            close(fd);
            return stop(error, name);
        }

        if (S_ISLNK(file.st_mode) && (!last || follow_last || wants_folder)) {
            std::array<char, path_max> target{};
            const ssize_t size = readlinkat(fd, "", target.data(), target.size());
            const int error = size < 0 ? errno : ENOENT;  // an empty link leads nowhere
            close(fd);
            if (++walk.links > max_links) return stop(ELOOP, name);
            if (size <= 0) return stop(error, name);
            // The target, then what was left after the link, in the other buffer.
            which = 1 - which;
            auto at = std::copy(target.begin(), target.begin() + size, pending_bytes[which].begin());
            if (!last || trailing_slash) *at++ = '/';
            at = std::copy(after.begin(), after.end(), at);
            pending = std::string_view(pending_bytes[which].data(), static_cast<std::size_t>(at - pending_bytes[which].begin()));
            continue;
        }
        if (last && (!wants_folder || S_ISDIR(file.st_mode))) {
            walk.fd = fd;
            walk.seen = file;
            return stop(0, name);
        }
        if (!S_ISDIR(file.st_mode) || depth == max_depth) {
            close(fd);
            walk.beyond = S_ISDIR(file.st_mode);
            return stop(walk.beyond ? ENAMETOOLONG : ENOTDIR, name);
        }
        // The folder as it was looked at: walked on from its descriptor.
        folders[depth] = fd;
        where_at[depth++] = where_size;
        where_bytes[where_size++] = '/';
        where_size = static_cast<std::size_t>(
            std::copy(name.begin(), name.end(), where_bytes.begin() + static_cast<std::ptrdiff_t>(where_size)) -
            where_bytes.begin());
        pending = after;
    }
}

}  // namespace probe
