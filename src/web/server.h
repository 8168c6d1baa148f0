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

// What one peer can cost the server. Defaults suit a room with a screen and many phones.
struct morvel_server_limits {
    unsigned connections = 256;       // open connections at once; a new one over this is closed at once
    unsigned per_peer = 32;           // open connections from one address other than the PC itself
    unsigned kept_for_pc = 32;        // of `connections`, slots only the PC itself can take
    unsigned streams = 200;           // event streams at once; a new one over this gets 503
    int io_timeout_ms = 10000;        // a send or receive blocked this long ends the connection
    int header_timeout_ms = 10000;    // the whole header block must arrive within this
    int request_timeout_ms = 120000;  // the whole request, body included
    int keep_alive_ms = 10000;        // an event stream idle this long gets the ": still here" comment
};

// Reads a request's header block (the bytes before the blank line that ends it): method, path, query,
// Host and Origin into rq, and the body length the block states into length. False when the request
// line lacks its two blanks or the stated length is over the server's body limit (16 MiB).
bool morvel_parse_request(const std::string& head, morvel_request& rq, unsigned long long& length);

// JSON string literal of a text, quotes included.
std::string morvel_json(const std::string& text);
// Standard base64 (RFC 4648, "=" padding).
std::string morvel_base64(const void* data, size_t size);

class morvel_server {
public:
    morvel_handler handler;               // set before start (later: set_handler); empty: 404 for all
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
    // Replaces the handler while running (requests already being answered finish with the old one), so one
    // listening socket serves the loading page first and the program's pages after.
    void set_handler(morvel_handler h);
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
        os_socket sock = os_no_socket;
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
    unsigned connections = 0;
    std::map<uint32_t, unsigned> peer_connections;  // open connections per address other than the PC
    unsigned stream_slots = 0;                      // streams registered or about to be
    std::vector<os_socket> open_sockets;
    bool cap_reported = false;

    void say(const std::string& line);
    static os_socket listener(int port, bool local_only, int& bound, std::string& why);
    void accept_loop();
    void do_reopen();
    void connection(os_socket s, os_peer peer, bool pc);
    bool peer_is_pc(const os_peer& peer) const;
    static uint32_t peer_key(const os_peer& peer);
    void drop_peer(uint32_t key);
    void send_reply(os_socket s, const morvel_reply& r);
    void serve(os_socket s, bool pc);  // pc: the peer is the PC itself
    void events(os_socket s, bool audio, bool local);
};
