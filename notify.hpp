// The service manager's notification socket, $NOTIFY_SOCKET (systemd's
// Type=notify, podman's --sdnotify=container), spoken by okaygate-ready on
// okaygate's behalf: okaygate itself reads no variable but TZ and TZDIR.
// Datagrams of "VARIABLE=value" lines, as systemd's own sd_notify sends
// them: nothing blocks. A manager whose queue is full (the kernel keeps ten datagrams by
// default) is told so, for the caller to try again; any other error is
// ignored, as sd_notify's callers do.
#pragma once

#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

namespace probe {

// Where a value of $NOTIFY_SOCKET says to send: a path ("/run/...") or an
// abstract name ("@..."); nullopt for anything else, one too long for the
// socket's address, or a path with a NUL in it.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};
std::optional<SocketAddress> notify_address(std::string_view value);

class Notifier {
public:
    // The socket that $NOTIFY_SOCKET names (a path, or "@" for an abstract
    // one); nullopt where it is unset or cannot be used.
    static std::optional<Notifier> from_environment();
    // False where the manager's queue is full: the message was not taken.
    bool send(std::string_view message) const;
    // Waits, up to `timeout_ms`, until the manager has taken in every
    // message sent so far (BARRIER=1: it closes the descriptor sent with
    // it): one that a process sends just before it ends is otherwise lost
    // where the manager looks up the sender only after it has gone. False
    // where the queue is full.
    bool barrier(int timeout_ms) const;

private:
    int fd_ = -1;
    SocketAddress to_;
};

}  // namespace probe
