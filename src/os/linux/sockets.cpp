// POSIX implementation of the web server's socket calls.
#include "os/sockets.h"

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Wraps IPv4 TCP calls on Linux for a server and for loopback clients. A socket travels as an
// os_socket holding the descriptor, turned back by fd() at each system call. A listener goes
// through os_tcp_socket, os_bind and os_listen, then os_wait_readable or os_wait_any before
// os_accept. Waits, sends and receives start again when a signal interrupts them, so callers see
// only real results.
int fd(os_socket s) { return int(s.value); }
// Each negative descriptor becomes os_no_socket, so a failed call can be tested against that one
// value.
os_socket wrap(int fd) { return fd < 0 ? os_no_socket : os_socket{std::uintptr_t(fd)}; }

}  // namespace

bool os_net_start() { return true; }

os_socket os_tcp_socket() { return wrap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)); }

bool os_set_reuse_address(os_socket s) {
    int one = 1;
    return ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool os_bind(os_socket s, bool loopback_only, int port, std::string* why) {
    // Refused before the cast to 16 bits, which would turn 65536 into 0. Port 0 itself is allowed:
    // the system then picks a free one, which os_local_port reads back.
    if (port < 0 || port > 65535) {
        if (why) *why = "is out of range (0 to 65535)";
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    // Kept at once, because building the text below may change errno.
    const int e = errno;
    if (why) {
        if (e == EADDRINUSE)
            *why = "is in use by another program";
        else if (e == EACCES || e == EPERM)
            *why = "is not allowed here (ports below 1024 need administrator rights)";
        else
            *why = std::string("cannot be used: ") + std::strerror(e);
    }
    return false;
}

bool os_listen(os_socket s, int backlog) { return ::listen(fd(s), backlog) == 0; }

int os_local_port(os_socket s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}

int os_wait_readable(os_socket s, int timeout_ms) {
    pollfd p{fd(s), POLLIN, 0};
    for (;;) {
        // poll takes a negative time as "wait forever"; here it means don't wait at all.
        int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (r < 0 && errno == EINTR) continue;  // a signal is not a time-out; waiting a bit longer is fine
        if (r < 0) return -1;
        // An error or hang-up also gives 1, and the next call on the socket then tells which it
        // was.
        return r == 0 ? 0 : 1;
    }
}

// Gives the number of sockets with an event, 0 on a time-out, -1 on failure. ready needs room for
// n entries and is left untouched on failure.
int os_wait_any(const os_socket* s, size_t n, int timeout_ms, unsigned char* ready) {
    std::vector<pollfd> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = pollfd{fd(s[i]), POLLIN, 0};
    for (;;) {
        const int r = ::poll(p.data(), nfds_t(n), timeout_ms < 0 ? 0 : timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        for (size_t i = 0; i < n; ++i) ready[i] = p[i].revents != 0;
        return r;
    }
}

os_socket os_accept(os_socket listener, os_peer& peer) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    const int s = ::accept4(fd(listener), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
    if (s < 0) return os_no_socket;
    peer = os_peer{};
    // A peer of another family keeps the defaults of os_peer.
    if (a.ss_family == AF_INET && n >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        uint32_t h = ntohl(in->sin_addr.s_addr);
        peer.ipv4 = true;
        peer.octet[0] = uint8_t(h >> 24);
        peer.octet[1] = uint8_t(h >> 16);
        peer.octet[2] = uint8_t(h >> 8);
        peer.octet[3] = uint8_t(h);
    }
    return wrap(s);
}

void os_tune_connection(os_socket s, int timeout_ms) {
    int one = 1;
    ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    // 2500 ms becomes 2 s and 500000 µs. A time of 0 turns the limit off.
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(fd(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

long os_send(os_socket s, const void* data, size_t size) {
    for (;;) {
        // May take fewer bytes than asked, so the caller sends the rest. MSG_NOSIGNAL turns a
        // closed connection into an error instead of SIGPIPE.
        ssize_t r = ::send(fd(s), data, size, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : long(r);
    }
}

long os_recv(os_socket s, void* data, size_t size) {
    for (;;) {
        ssize_t r = ::recv(fd(s), data, size, 0);
        if (r < 0 && errno == EINTR) continue;
        // 0 means the peer has finished sending; a receive time-out comes back as -1.
        return r < 0 ? -1 : long(r);
    }
}

void os_shutdown_send(os_socket s) { ::shutdown(fd(s), SHUT_WR); }
void os_shutdown_both(os_socket s) { ::shutdown(fd(s), SHUT_RDWR); }

void os_close(os_socket s) {
    if (s != os_no_socket) ::close(fd(s));
}

os_socket os_connect_loopback(int port, int from) {
    os_socket s = os_tcp_socket();
    if (s == os_no_socket) return s;
    if (from != 1) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(from & 0xff));
        if (::bind(fd(s), reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
            ::close(fd(s));
            return os_no_socket;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd(s));
        return os_no_socket;
    }
    return s;
}

void os_set_receive_buffer(os_socket s, int bytes) { ::setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

bool os_peer_closed(os_socket s) {
    pollfd p{fd(s), POLLRDHUP, 0};
    // Looks without waiting. Unread data alone doesn't count, since POLLIN isn't asked for.
    if (::poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
