// The program's own small HTTP/1.1 server: one request per connection, except GET /events, which stays
// open as a server-sent event stream; plus the text helpers its handlers use.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/sockets.h"
#include "web/request.h"
#include "web/slots.h"

using morvel_handler = std::function<morvel_reply(const morvel_request&)>;
// Looks at a request before its body is read (rq.body is empty; length is the body length its header
// block states): a reply with status 0 lets the server read the body and hand the request to the
// handler; any other reply is sent at once and the body is never read (a route's guard, its body cap).
using morvel_gate = std::function<morvel_reply(const morvel_request& head, unsigned long long length)>;

// JSON string literal of a text, quotes included.
std::string morvel_json(const std::string& text);
// Standard base64 (RFC 4648, "=" padding).
std::string morvel_base64(const void* data, size_t size);

class morvel_server {
public:
    morvel_handler handler;               // set before start (later: set_handler); empty: 404 for all
    morvel_gate gate;                     // set before start (later: set_handler); empty: every route reads
    std::atomic<bool> local_only{false};  // listen on 127.0.0.1 only; changed later only by reopen
    std::atomic<bool> running{false};
    int port = 0;                 // the port bound by start
    morvel_server_limits limits;  // set before start
    // Where the server reports trouble of its own (never request URLs); empty: standard error.
    std::function<void(const std::string&)> log;
    // Whether a peer is the PC itself (the default: a loopback address); tests stand other devices in.
    std::function<bool(const os_peer&)> is_pc;

    morvel_server() = default;
    morvel_server(const morvel_server&) = delete;
    morvel_server& operator=(const morvel_server&) = delete;
    ~morvel_server();

    // Listens on the port (0: any free one) and starts serving; false with a reason in why.
    bool start(int port, std::string& why);
    // Whether the port can be listened on now (it is bound and let go at once); false with the reason.
    static bool port_free(int port, bool only_local, std::string& why);
    // Ends every connection and stream and returns when none is left; nothing when not running.
    void stop();
    // Replaces the handler and its gate while running (requests already being answered finish with the old
    // ones), so one listening socket serves the loading page first and the program's pages after.
    void set_handler(morvel_handler h, morvel_gate g = {});
    // Switches between 127.0.0.1 only and every address while running; false with a reason in why
    // (the old setting is restored when the new one can't be had).
    bool reopen(bool local_only, std::string& why);

    // Queues an event for every stream (only for those that asked for audio when audio_only); held
    // events are also kept (the last 80) for streams that open later. Never waits for the network.
    void send(const std::string& name, const std::string& data, bool hold, bool audio_only);
    int listeners() const;
    int phone_listeners() const;  // streams not from the PC itself
    int voice_listeners() const;  // streams that asked for audio

private:
    // Formatted events are shared between the history and every stream's queue.
    using event_text = std::shared_ptr<const std::string>;

    struct client {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<event_text> queue;
        bool audio = false;
        bool closed = false;
        bool local = false;
        uint32_t peer = 0;  // the address it came from
        os_socket sock = os_no_socket;
    };

    // A connection that holds a slot (guarded by clients_mutex; its thread owns the socket).
    struct conn {
        morvel_slots::id who = 0;
        os_socket sock = os_no_socket;
        uint32_t peer = 0;  // the address
        bool pc = false;
        std::string got;  // its request's first bytes, read before it had a slot
    };
    using conn_ref = std::map<morvel_slots::id, conn>::iterator;

    // A connection without a slot yet: the accept thread's own, which reads its first bytes.
    struct pending {
        os_socket sock = os_no_socket;
        uint32_t peer = 0;
        bool pc = false;
        std::string got;
        bool heard_all = false;  // nothing more is read before it has a slot (its header block is whole, or
                                 // a piece has come, or its peer ended its side)
    };

    // Listening socket: owned by the accept thread once running; reopen asks that thread to swap it.
    std::mutex listen_mutex;
    std::condition_variable listen_changed;
    os_socket listen_socket = os_no_socket;
    bool reopen_asked = false, reopen_done = false, reopen_ok = false, reopen_wanted = false;
    std::string reopen_why;
    std::string pending_say;  // a log line made under listen_mutex, said after it is released
    std::chrono::steady_clock::time_point lost_since{};
    std::thread accept_thread;

    std::mutex handler_mutex;
    mutable std::mutex clients_mutex;
    std::list<std::shared_ptr<client>> clients;
    std::deque<event_text> history;
    std::condition_variable no_connections;
    unsigned connections = 0;                  // connection threads running
    std::map<morvel_slots::id, conn> conns;    // every connection that holds a slot
    morvel_slots slots{limits};                // who holds a slot, who waits, who goes
    std::map<morvel_slots::id, pending> pool;  // the accept thread's: connections without a slot yet
    morvel_slots::id next_id = 0;
    bool requests_wait = false;  // the accept thread's: some request waits for a slot
    std::map<uint32_t, unsigned> peer_streams;  // streams registered or about to be, per address
    unsigned stream_slots = 0;                  // the same for addresses other than the PC
    bool cap_reported = false;

    void say(const std::string& line);
    static os_socket listener(int port, bool local_only, int& bound, std::string& why);
    void accept_loop();
    void do_reopen();
    // On the accept thread: takes new connections in, reads the first bytes of those without a slot, and
    // does what the slot policy says is due.
    void take_in(os_socket ls, std::chrono::steady_clock::time_point now);
    void hear(morvel_slots::id who, std::chrono::steady_clock::time_point now);
    void settle(std::chrono::steady_clock::time_point now);
    void start_connection(conn_ref c);
    // A request that waited and gets no slot: 503, then the end.
    void refuse_busy(os_socket s);
    void connection(conn_ref c);
    bool peer_is_pc(const os_peer& peer) const;
    static uint32_t peer_key(const os_peer& peer);
    // Marks the connection's request whole and being answered (false when it has given its slot up
    // meanwhile), or answered.
    bool busy(conn_ref c);
    void rest(conn_ref c);
    void send_reply(os_socket s, const morvel_reply& r, conn_ref c, bool linger = true);
    // The reply, unless the connection gave its slot up meanwhile (it was answered 503 then, or had asked
    // nothing).
    void answer(conn_ref c, const morvel_reply& r);
    // A receive from the connection's peer that also ends, within half a second, once the connection has
    // given its slot up.
    long receive(conn_ref c, char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
    // Reads what the peer still sends until it closes, for at most `linger_ms`.
    void wait_for_close(os_socket s);
    // A request whose peer fell silent or ended it before it was whole: 408 or 400 (0: no reply).
    void refuse_unfinished(conn_ref c, int status);
    void serve(conn_ref c);
    void events(conn_ref c, bool audio);
};
