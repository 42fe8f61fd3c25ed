// libFuzzer target: a value of $NOTIFY_SOCKET (probe::notify_address).
// Never a write outside the socket's address. Taken exactly when it is a
// path or an abstract name ("@") that fits, with no NUL in a path; then the
// address holds its bytes (an abstract name's first one a NUL, a path's end
// a NUL) and its length counts them.
#include "notify.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto to = probe::notify_address(value);
    const bool path = value.starts_with('/'), abstract = value.starts_with('@');
    const bool fits = value.size() < sizeof(sockaddr_un::sun_path);
    const bool expected = fits && (abstract || (path && value.find('\0') == std::string_view::npos));
    if (to.has_value() != expected) abort();
    if (!to) return 0;
    const std::string_view held(to->address.sun_path, value.size());
    if (to->address.sun_family != AF_UNIX || held.substr(1) != value.substr(1) || (held[0] == '\0') != abstract ||
        to->length != offsetof(sockaddr_un, sun_path) + value.size() + (path ? 1 : 0) || to->length > sizeof(sockaddr_un) ||
        (path && to->address.sun_path[value.size()] != '\0'))
        abort();
    return 0;
}
