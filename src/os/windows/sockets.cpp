// Winsock 2 implementation of the web server's socket calls.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <vector>

#include "os/process.h"
#include "os/sockets.h"

namespace {

SOCKET sock(os_socket s) { return SOCKET(s.value); }
os_socket wrap(SOCKET s) { return s == INVALID_SOCKET ? os_no_socket : os_socket{std::uintptr_t(s)}; }

bool started = false;

}  // namespace

bool os_net_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

os_socket os_tcp_socket() {
    if (!os_net_start()) return os_no_socket;
    // Not inherited by programs this one starts. Overlapped, as socket() makes them: Winsock honours
    // SO_RCVTIMEO and SO_SNDTIMEO only on overlapped sockets (without the flag a blocked recv or send
    // waits for ever, under Wine too), and a connection accepted from a listener is made like it.
    return wrap(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

bool os_set_reuse_address(os_socket s) {
    // SO_REUSEADDR on Windows lets another program steal a port in use; exclusive use is what POSIX's
    // reuse gives a listener (a port in TIME_WAIT can still be bound on Windows).
    BOOL one = TRUE;
    return ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool os_bind(os_socket s, bool loopback_only, int port, std::string* why) {
    if (port < 0 || port > 65535) {
        if (why) *why = "is out of range (0 to 65535)";
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    const int e = WSAGetLastError();
    if (why) {
        os_port_holder holder;
        if (e == WSAEADDRINUSE) {
            *why = os_port_taken_words(os_find_port_holder(port, holder) ? &holder : nullptr);
        } else if (e == WSAEACCES) {
            // Windows lets anyone listen below 1024. It refuses a port that another program holds for
            // itself alone, or one it has reserved: Hyper-V, WSL and Docker reserve ranges of them.
            if (os_find_port_holder(port, holder))
                *why = os_port_taken_words(&holder);
            else
                *why = "is reserved on this PC (Hyper-V, WSL or Docker keep ranges of ports; "
                       "\"netsh int ipv4 show excludedportrange protocol=tcp\" lists them): start Morvel with "
                       "--port and a port outside them";
        } else {
            *why = "cannot be used: Winsock error " + std::to_string(e);
        }
    }
    return false;
}

bool os_listen(os_socket s, int backlog) { return ::listen(sock(s), backlog) == 0; }

int os_local_port(os_socket s) {
    sockaddr_in a{};
    int n = sizeof a;
    if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}

int os_wait_readable(os_socket s, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = sock(s);
    p.events = POLLRDNORM;
    const int r = WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) return -1;
    return r == 0 ? 0 : 1;
}

int os_wait_any(const os_socket* s, size_t n, int timeout_ms, unsigned char* ready) {
    std::vector<WSAPOLLFD> p(n);
    for (size_t i = 0; i < n; ++i) {
        p[i].fd = sock(s[i]);
        p[i].events = POLLRDNORM;
    }
    const int r = WSAPoll(p.data(), ULONG(n), timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) return -1;
    for (size_t i = 0; i < n; ++i) ready[i] = p[i].revents != 0;
    return r;
}

os_socket os_accept(os_socket listener, os_peer& peer) {
    sockaddr_storage a{};
    int n = sizeof a;
    const SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&a), &n);
    if (s == INVALID_SOCKET) return os_no_socket;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    peer = os_peer{};
    if (a.ss_family == AF_INET && n >= int(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        const uint32_t h = ntohl(in->sin_addr.s_addr);
        peer.ipv4 = true;
        peer.octet[0] = uint8_t(h >> 24);
        peer.octet[1] = uint8_t(h >> 16);
        peer.octet[2] = uint8_t(h >> 8);
        peer.octet[3] = uint8_t(h);
    }
    return wrap(s);
}

void os_tune_connection(os_socket s, int timeout_ms) {
    BOOL one = TRUE;
    ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    const DWORD ms = DWORD(timeout_ms);
    ::setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

long os_send(os_socket s, const void* data, size_t size) {
    // Winsock never raises a signal for a closed peer; one call takes at most INT_MAX bytes.
    const int n = size > 0x7fffffff ? 0x7fffffff : int(size);
    const int r = ::send(sock(s), static_cast<const char*>(data), n, 0);
    return r == SOCKET_ERROR ? -1 : long(r);
}

long os_recv(os_socket s, void* data, size_t size) {
    const int n = size > 0x7fffffff ? 0x7fffffff : int(size);
    const int r = ::recv(sock(s), static_cast<char*>(data), n, 0);
    return r == SOCKET_ERROR ? -1 : long(r);
}

bool os_peer_closed(os_socket s) {
    // Readable with nothing to peek at means the peer's end of the stream (or a failed connection).
    WSAPOLLFD p{};
    p.fd = sock(s);
    p.events = POLLRDNORM;
    if (WSAPoll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char c;
    const int r = ::recv(sock(s), &c, 1, MSG_PEEK);
    return r == 0 || (r == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void os_shutdown_send(os_socket s) { ::shutdown(sock(s), SD_SEND); }
void os_shutdown_both(os_socket s) {
    ::shutdown(sock(s), SD_BOTH);
    // A send blocked in another thread on a peer that does not read is not woken by the shutdown on
    // Windows: its pending I/O is cancelled too, so the sending thread returns with a failure.
    CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

void os_close(os_socket s) {
    if (s != os_no_socket) ::closesocket(sock(s));
}

os_socket os_connect_loopback(int port, int from) {
    os_socket s = os_tcp_socket();
    if (s == os_no_socket) return s;
    if (from != 1) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(from & 0xff));
        if (::bind(sock(s), reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
            os_close(s);
            return os_no_socket;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        os_close(s);
        return os_no_socket;
    }
    return s;
}

void os_set_receive_buffer(os_socket s, int bytes) {
    ::setsockopt(sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}
