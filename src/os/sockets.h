// IPv4 TCP sockets for the web server: the few calls it needs (listen, accept, poll, send, recv,
// shutdown, close) behind one small interface, over POSIX sockets or Winsock 2.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A socket as the system numbers it (a descriptor, a SOCKET); only this layer looks inside.
struct os_socket {
    std::uintptr_t value = ~std::uintptr_t(0);
    friend bool operator==(const os_socket&, const os_socket&) = default;
};
inline constexpr os_socket os_no_socket{};

// Prepares the network layer once per process (Winsock's start-up; nothing on POSIX); false when
// unavailable. Every call below makes sure of it.
bool os_net_start();

// A new IPv4 TCP socket (not inherited by child processes), or os_no_socket.
os_socket os_tcp_socket();
bool os_set_reuse_address(os_socket s);
// Binds to 127.0.0.1 when loopback_only, else to every IPv4 address. On failure, why (when given) says
// what the system said, completing "port N ...": "is in use by another program", "is not allowed ..."
// (POSIX: ports below 1024), "is reserved on this PC ..." (Windows: a port the system keeps, with how to
// list them and --port), "is out of range ...", or the system's own text.
bool os_bind(os_socket s, bool loopback_only, int port, std::string* why = nullptr);
bool os_listen(os_socket s, int backlog);
// The local port the socket is bound to, or -1.
int os_local_port(os_socket s);

// Waits until the socket is readable (or has an error or hang-up): 1 ready, 0 time-out, -1 failure.
int os_wait_readable(os_socket s, int timeout_ms);
// The same for n sockets at once: the number ready, with ready[i] set to 1 for each of them (else 0);
// 0 on time-out, -1 on failure.
int os_wait_any(const os_socket* s, size_t n, int timeout_ms, unsigned char* ready);

struct os_peer {
    bool ipv4 = false;
    uint8_t octet[4] = {0, 0, 0, 0};
};
// Accepts one connection; the peer's address goes into peer. os_no_socket on failure.
os_socket os_accept(os_socket listener, os_peer& peer);

// Per-connection settings: no Nagle delay, and a send/receive that blocks longer than timeout_ms fails
// (on Windows too: every socket here is made so that Winsock keeps these deadlines).
void os_tune_connection(os_socket s, int timeout_ms);

// Sends what it can (never raises SIGPIPE); bytes sent, 0 or -1 when the connection failed.
long os_send(os_socket s, const void* data, size_t size);
// Receives up to size bytes; 0 when the peer closed, -1 on failure or time-out.
long os_recv(os_socket s, void* data, size_t size);

// True when the peer has closed its side or the connection failed (never waits, reads nothing).
bool os_peer_closed(os_socket s);

void os_shutdown_send(os_socket s);  // no more sending; the peer sees the end of the stream
void os_shutdown_both(os_socket s);
void os_close(os_socket s);

// A blocking client connection to 127.0.0.1:port (for tools, tests and benchmarks), or os_no_socket;
// from 127.0.0.`from` when that is not 1 (tests play other devices on the network with it).
os_socket os_connect_loopback(int port, int from = 1);
// Sets the socket's receive buffer (tests make slow readers with a small one).
void os_set_receive_buffer(os_socket s, int bytes);
