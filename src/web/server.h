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

struct morvel_request {
    std::string method;
    std::string path;   // the target before its first "?", not decoded
    std::string query;  // the target after its first "?", not decoded
    std::string body;
    bool local = false;  // the peer is 127.x: the request comes from the PC itself
    std::string host;    // the Host header's value, empty when absent
    std::string origin;  // the Origin header's value, empty when absent

    // The decoded value of the first query parameter named name ("+" is a blank, %XX a byte), or "".
    std::string q(const std::string& name) const;
};

struct morvel_reply {
    int status = 200;
    std::string type = "text/html; charset=utf-8";
    std::string body;
};

using morvel_handler = std::function<morvel_reply(const morvel_request&)>;
// Looks at a request before its body is read (rq.body is empty; length is the body length its header
// block states): a reply with status 0 lets the server read the body and hand the request to the
// handler; any other reply is sent at once and the body is never read (a route's guard, its body cap).
using morvel_gate = std::function<morvel_reply(const morvel_request& head, unsigned long long length)>;

// What one peer can cost the server. Defaults suit a room with a screen and many phones.
//
// Slots: `kept_for_pc` of the `connections` are only for the PC itself; every address, the PC's too, may
// hold `per_peer` of the others. When a new connection finds no slot it may take, the oldest connection
// of its own address (or, while it has slots left, of anybody in the shared slots) that has been
// answered and waits for its peer to close, or that has gone `evict_after_ms` without its whole request,
// gives its slot up; a request under way that gives its slot up is answered 503, so nobody's request is
// closed without a reply. A request that comes promptly never loses its slot to a newcomer: with no such
// connection the newcomer waits for a slot (at most `waiting` of them wait, and each for at most
// `slot_wait_ms`), and one that cannot be let in is answered 503 instead of being dropped. So no crowd of
// slow requests, from the PC or elsewhere, keeps the room screen or a phone out, and no crowd of prompt
// ones costs the PC a request closed without a reply.
struct morvel_server_limits {
    unsigned connections = 256;       // open connections at once
    unsigned per_peer = 32;           // of the slots not kept for the PC, those one address may hold
    unsigned kept_for_pc = 32;        // of `connections`, slots only the PC itself can take
    unsigned waiting = 64;            // connections waiting for a slot; over this the oldest of the
                                      // address with the most waiting is answered 503
    int slot_wait_ms = 10000;         // a connection waits this long for a slot, then gets 503
    int evict_after_ms = 2000;        // a connection still without its whole request this long may give
                                      // its slot up to a newcomer
    unsigned streams = 200;           // event streams from other addresses than the PC; over this, 503
    unsigned streams_per_peer = 8;    // event streams from one address; a new one ends its oldest
    int io_timeout_ms = 10000;        // a send or receive blocked this long ends the connection
    int header_timeout_ms = 10000;    // the whole header block must arrive within this
    int request_timeout_ms = 120000;  // the whole request, body included
    int keep_alive_ms = 10000;        // an event stream idle this long gets the ": still here" comment
    int linger_ms = 2000;             // after a reply, the peer's time to close first (its unread bytes
                                      // would otherwise turn our close into a reset that can lose the reply)
};

// Reads a request's header block (the bytes before the blank line that ends it): method, path, query,
// Host and Origin into rq, and the body length the block states into length. 0 when the request can be
// read on; otherwise the status to refuse it with: 400 for a request line without its two blanks, with a
// method that is not one of HTTP's (GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH; case
// counts) or with control bytes, 414 for a target over 8 KiB, 400 for a header line without a field name
// and its colon, for a Content-Length that is not decimal digits alone (blanks around them aside), for
// two Content-Length fields or one beside a Transfer-Encoding, 501 for a Transfer-Encoding alone (bodies
// come with their length here), 413 for a length over the server's body limit (16 MiB).
int morvel_parse_request(const std::string& head, morvel_request& rq, unsigned long long& length);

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

    // One open connection and the slot it holds (guarded by clients_mutex).
    struct conn {
        os_socket sock = os_no_socket;
        uint32_t peer = 0;  // the address
        bool pc = false;
        bool kept = false;      // holds one of the slots kept for the PC, else one of the shared ones
        bool idle = true;       // waiting for its request or for the peer to close: may give its slot up
        bool answered = false;  // idle after its reply: its slot can go at any time
        bool evicted = false;   // gave its slot up; its thread is ending
        bool begun = false;     // its request's first bytes have come
        std::chrono::steady_clock::time_point since{};  // when it went idle
    };
    using conn_ref = std::list<conn>::iterator;

    // An accepted connection that found no slot yet (kept by the accept thread, under clients_mutex).
    struct waiter {
        os_socket sock = os_no_socket;
        os_peer peer;
        bool pc = false;
        std::chrono::steady_clock::time_point since{};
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
    unsigned connections = 0;    // connection threads running
    std::list<conn> conns;       // every open connection, in the order they came
    std::deque<waiter> waiting;  // connections waiting for a slot, the oldest first
    unsigned kept_used = 0, shared_used = 0;
    std::map<uint32_t, unsigned> peer_connections;  // shared slots held per address
    std::map<uint32_t, unsigned> peer_streams;      // streams registered or about to be, per address
    unsigned stream_slots = 0;                      // the same for addresses other than the PC
    bool cap_reported = false;

    void say(const std::string& line);
    static os_socket listener(int port, bool local_only, int& bound, std::string& why);
    void accept_loop();
    void do_reopen();
    // Under clients_mutex: a slot for a new connection (another one's, given up, when none is free), or
    // conns.end() when there is none for it now.
    conn_ref admit(os_socket s, const os_peer& peer, bool pc, std::chrono::steady_clock::time_point now);
    // On the accept thread: a new connection gets a slot or waits for one; waiting ones get theirs as
    // slots free up, or 503 when they have waited too long or too many wait.
    void take_in(os_socket s, const os_peer& peer);
    void let_in_waiting();
    void start_connection(conn_ref c);
    void refuse_busy(os_socket s);
    bool take_slot(uint32_t peer, bool pc, bool& kept);
    void release_slot(const conn& c);
    void connection(conn_ref c);
    bool peer_is_pc(const os_peer& peer) const;
    static uint32_t peer_key(const os_peer& peer);
    // Marks the connection busy (false when it has given its slot up meanwhile) or idle again.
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
