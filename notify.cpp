// The service manager's notification socket (notify.hpp).

#include "notify.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace probe {

std::optional<Notifier> Notifier::from_environment() {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr) return std::nullopt;
    const std::string_view path = name;
    Notifier notifier;
    if ((!path.starts_with('/') && !path.starts_with('@')) || path.size() >= sizeof notifier.address_.sun_path)
        return std::nullopt;
    notifier.address_.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), notifier.address_.sun_path);
    if (path.starts_with('@')) notifier.address_.sun_path[0] = '\0';  // abstract: no NUL at the end
    notifier.length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.starts_with('/') ? 1 : 0));
    // Non-blocking and close-on-exec, so that it never stands in for the
    // marker in okaygate's descriptor rule, wherever it is held.
    notifier.fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notifier.fd_ < 0) return std::nullopt;
    return notifier;
}

void Notifier::send(std::string_view message) const {
    if (sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address_), length_) < 0) {
        // ignored, as sd_notify's callers do
    }
}

}  // namespace probe
