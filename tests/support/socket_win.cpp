// Test sockets on Windows: Winsock, started once for the process. Handles are
// made non-inheritable, so a child process started by a test never holds one.
#include "tests/support/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>

namespace quiltarium::test_support {
namespace {

// Initialises Winsock once per process. The function-local static is set by a lambda, and C++ runs
// that initialisation only once, even across threads. If WSAStartup fails, the lambda throws, the
// static stays unset, and the next call tries again.
void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
        return true;
    }();
    (void)started;
}

// Converts the stored handle back to a SOCKET. The -1 that Socket keeps for "no handle" is the
// same bit pattern as INVALID_SOCKET.
SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

sockaddr_in address_of(const char* address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // inet_pton accepts only IPv4 dotted text here. It returns 0 for unreadable text and -1 on
    // error, and both throw.
    if (::inet_pton(AF_INET, address, &out.sin_addr) != 1) throw std::runtime_error(std::string("bad address ") + address);
    return out;
}

// WSAGetLastError holds only the latest failure, so call this straight after the failing call and
// before any other Winsock call. Example result: "connect: Winsock error 10061".
std::string error_text(const char* what) { return std::string(what) + ": Winsock error " + std::to_string(::WSAGetLastError()); }

// Returns -1 instead of throwing, so that connect can throw while listen can hand back an invalid
// Socket.
std::intptr_t new_socket() {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<std::intptr_t>(s);
}

}  // namespace

// Setting the handle to -1 makes a second close do nothing.
void Socket::close() {
    if (handle_ != -1) ::closesocket(native(handle_));
    handle_ = -1;
}

Socket Socket::connect(std::uint16_t port, const char* address) {
    Socket socket(new_socket());
    if (!socket.valid()) throw std::runtime_error(error_text("socket"));
    // Winsock takes these timeouts as a DWORD in milliseconds. They bound each later send and
    // recv; a recv that runs out fails with WSAETIMEDOUT, which read_until_closed turns into
    // false.
    const DWORD guard_ms = GUARD_SECONDS * 1000;
    ::setsockopt(native(socket.handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard_ms), sizeof guard_ms);
    ::setsockopt(native(socket.handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&guard_ms), sizeof guard_ms);
    const sockaddr_in to = address_of(address, port);
    if (::connect(native(socket.handle_), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error(error_text("connect"));
    }
    return socket;
}

Socket Socket::listen(std::uint16_t port) {
    Socket socket(new_socket());
    // A listener that cannot be made comes back invalid rather than throwing, so callers check
    // valid().
    if (!socket.valid()) return socket;
    // Without exclusive use another socket could share the port on Windows.
    BOOL on = TRUE;
    ::setsockopt(native(socket.handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Binds to loopback only. Port 0 lets the system pick a free port, which local_port reads
    // back.
    const sockaddr_in at = address_of("127.0.0.1", port);
    if (::bind(native(socket.handle_), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(native(socket.handle_), 16) != 0) {
        return Socket();
    }
    return socket;
}

// Gives 0 for an invalid socket or a failed getsockname. After a bind to port 0, it gives the port
// the system chose.
std::uint16_t Socket::local_port() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (!valid() || ::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// send may take fewer bytes than offered, so the loop sends until the view is empty. Each chunk is
// capped at 1 MiB so its size fits in an int; 3 MiB takes at least three sends. On failure, bytes
// already sent stay sent.
bool Socket::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const int sent = ::send(native(handle_), bytes.data(), chunk, 0);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Ends only the sending side: the peer sees end of stream, and this side can still read.
void Socket::shutdown_send() { ::shutdown(native(handle_), SD_SEND); }

bool Socket::wait_readable(int timeout_ms) const {
    WSAPOLLFD p{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
    // WSAPoll also reports a closed or failed connection as ready, so true can mean the next recv
    // returns 0 or fails.
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

// Appends to `all` without clearing it. A timeout returns false and keeps whatever was read so far
// in `all`.
bool Socket::read_until_closed(std::string& all) {
    char chunk[65536];
    for (;;) {
        const int got = ::recv(native(handle_), chunk, sizeof chunk, 0);
        if (got > 0) {
            all.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return true;
        const int error = ::WSAGetLastError();
        if (error == WSAETIMEDOUT) {
            return false;
        }
        // A reset or abort counts as closed, so a peer that drops the connection after answering
        // still yields the bytes collected.
        if (error == WSAECONNRESET || error == WSAECONNABORTED) return true;
        throw std::runtime_error("recv: Winsock error " + std::to_string(error));
    }
}

// Windows sets no per-process limit on sockets.
void raise_open_file_limit() {}

// Nor one that could be lowered: the guard stays inactive, and tests that need a
// full descriptor table check active() first.
NoFreeDescriptors::NoFreeDescriptors() = default;

// Nothing to restore, since the constructor lowered no limit.
void NoFreeDescriptors::restore() {}

}  // namespace quiltarium::test_support
