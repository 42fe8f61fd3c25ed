// The service manager's notification socket (notify.hpp).

#include "notify.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace probe {

std::optional<SocketAddress> notify_address(std::string_view value) {
    SocketAddress to;
    const bool path = value.starts_with('/'), abstract = value.starts_with('@');
    // An empty value starts with neither character and is refused here too. The size must stay
    // below that of sun_path, which leaves a path room for its closing NUL.
    if ((!path && !abstract) || value.size() >= sizeof to.address.sun_path ||
        (path && value.find('\0') != std::string_view::npos))
        return std::nullopt;
    to.address.sun_family = AF_UNIX;
    std::copy(value.begin(), value.end(), to.address.sun_path);
    if (abstract) to.address.sun_path[0] = '\0';  // no NUL at its end: every byte is the name's
    // The length is what delimits an abstract name, so it counts no terminator. With sun_path at
    // offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@n" gives 2 + 2 = 4.
    to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (path ? 1 : 0));
    return to;
}

std::optional<Notifier> Notifier::from_environment() {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr) return std::nullopt;
    const auto to = notify_address(name);
    if (!to) return std::nullopt;
    Notifier notifier;
    notifier.to_ = *to;
    // Non-blocking and close-on-exec, so that it never stands in for the
    // marker in okaygate's descriptor rule, wherever it is held.
    notifier.fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notifier.fd_ < 0) return std::nullopt;
    // No destructor closes fd_, so the descriptor outlives this local and stays valid in the
    // returned copy.
    return notifier;
}

namespace {

bool full(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

}  // namespace

bool Notifier::send(std::string_view message) const {
    // errno is looked at only once sendto has failed; a failure other than a full queue still
    // yields true.
    return sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to_.address), to_.length) >= 0 ||
           !full(errno);
}

bool Notifier::barrier(int timeout_ms) const {
    int ends[2];
    // Without a pipe there is nothing to wait on, and true keeps the caller from trying again.
    if (pipe2(ends, O_CLOEXEC) != 0) return true;
    char text[] = "BARRIER=1";
    iovec part{text, sizeof text - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&to_.address);
    message.msg_namelen = to_.length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::copy_n(reinterpret_cast<const char*>(&ends[1]), sizeof(int), reinterpret_cast<char*>(CMSG_DATA(rights)));
    const bool sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
    // Worked out before the close calls, which may overwrite errno.
    const bool taken = sent || !full(errno);
    // The message in flight holds its own reference to the write end. Ours has to go first, or the
    // read end would never hang up and poll would run to its timeout.
    close(ends[1]);
    pollfd done{ends[0], POLLHUP, 0};
    // The result is dropped: a timeout also returns true, since the message was taken.
    if (sent) poll(&done, 1, timeout_ms);
    close(ends[0]);
    return taken;
}

}  // namespace probe
