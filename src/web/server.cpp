// HTTP server: the accept thread (which reads the first bytes of connections without a slot and does
// what the slot policy says), one thread per served connection, replies, event streams with history and
// keep-alives, and the text helpers. Reading a request is request.cpp's, the slot policy slots.cpp's.
#include "web/server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/utf8.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t piece_size = 16384;
constexpr size_t send_piece = 1048576;
constexpr size_t history_size = 80;
constexpr size_t queue_limit = 4000;

const char stream_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\nretry: 1000\n\n";

bool send_all(os_socket s, const char* p, size_t n) {
    while (n) {
        long r = os_send(s, p, std::min(n, send_piece));
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}
bool send_all(os_socket s, const std::string& t) { return send_all(s, t.data(), t.size()); }

// One receive that gives up at the deadline or after timeout_ms of silence: bytes received, 0 when the
// peer ended its side, timed_out, or -1 when the connection failed.
constexpr long timed_out = -2;
constexpr long given_up = -3;  // the connection gave its slot up (`receive` only)
long recv_before(os_socket s, char* buf, size_t n, clock_type::time_point deadline, int timeout_ms) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return timed_out;
    const int ready = os_wait_readable(s, int(std::min<long long>(left, timeout_ms)));
    if (ready == 0) return timed_out;
    if (ready != 1) return -1;
    return os_recv(s, buf, n);
}

// Answers 503 (busy: try again) on a connection that was sent nothing yet, and ends the sending side;
// false when the reply could not be sent.
bool tell_busy(os_socket s) {
    const morvel_reply busy = morvel_refusal(503);
    if (!send_all(s, morvel_reply_head(busy)) || !send_all(s, busy.body)) return false;
    os_shutdown_send(s);
    return true;
}

}  // namespace

// ---- text helpers ----

std::string morvel_json(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // JSON is UTF-8: a byte that starts no well-formed character becomes U+FFFD.
            const size_t n = vek_utf8_char(std::string_view(text).substr(i));
            if (n == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(text, i, n);
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string morvel_base64(const void* data, size_t size) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out((size + 2) / 3 * 4, '=');
    size_t o = 0, i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
        out[o++] = abc[v >> 18];
        out[o++] = abc[v >> 12 & 63];
        out[o++] = abc[v >> 6 & 63];
        out[o++] = abc[v & 63];
    }
    if (size - i == 1) {
        unsigned v = unsigned(p[i]) << 16;
        out[o++] = abc[v >> 18];
        out[o++] = abc[v >> 12 & 63];
    } else if (size - i == 2) {
        unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8;
        out[o++] = abc[v >> 18];
        out[o++] = abc[v >> 12 & 63];
        out[o++] = abc[v >> 6 & 63];
    }
    return out;
}

// ---- life cycle ----

morvel_server::~morvel_server() { stop(); }

void morvel_server::say(const std::string& line) {
    if (log)
        log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

os_socket morvel_server::listener(int at_port, bool only_local, int& bound, std::string& why) {
    os_socket s = os_tcp_socket();
    if (s == os_no_socket) {
        why = "no socket";
        return s;
    }
    os_set_reuse_address(s);
    std::string reason;
    if (!os_bind(s, only_local, at_port, &reason)) {
        why = "port " + std::to_string(at_port) + " " + reason;
        os_close(s);
        return os_no_socket;
    }
    if (!os_listen(s, 64)) {
        why = "can't listen";
        os_close(s);
        return os_no_socket;
    }
    int p = os_local_port(s);
    if (p > 0) bound = p;
    return s;
}

void morvel_server::set_handler(morvel_handler h, morvel_gate g) {
    std::lock_guard lk(handler_mutex);
    handler = std::move(h);
    gate = std::move(g);
}

bool morvel_server::port_free(int at_port, bool only_local, std::string& why) {
    if (!os_net_start()) {
        why = "no network";
        return false;
    }
    int bound = 0;
    os_socket s = listener(at_port, only_local, bound, why);
    if (s == os_no_socket) return false;
    os_close(s);
    return true;
}

bool morvel_server::start(int at_port, std::string& why) {
    if (running) {
        why = "already running";
        return false;
    }
    if (!os_net_start()) {
        why = "no network";
        return false;
    }
    int bound = at_port;
    os_socket s = listener(at_port, local_only, bound, why);
    if (s == os_no_socket) return false;
    {
        std::lock_guard lk(listen_mutex);
        listen_socket = s;
        reopen_asked = reopen_done = false;
        lost_since = {};
    }
    port = bound;
    running = true;
    try {
        accept_thread = std::thread([this] { accept_loop(); });
    } catch (...) {
        running = false;
        std::lock_guard lk(listen_mutex);
        os_close(listen_socket);
        listen_socket = os_no_socket;
        why = "no thread";
        return false;
    }
    return true;
}

void morvel_server::stop() {
    if (!running.exchange(false)) return;
    if (accept_thread.joinable()) accept_thread.join();
    {
        std::lock_guard lk(listen_mutex);
        os_close(listen_socket);
        listen_socket = os_no_socket;
    }
    // The accept thread is gone: the connections without a slot are this thread's to close.
    for (const auto& [who, p] : pool) os_close(p.sock);
    std::unique_lock lk(clients_mutex);
    for (const auto& [who, p] : pool) slots.leave(who);
    pool.clear();
    for (auto& c : clients) {
        std::lock_guard ck(c->mutex);
        c->closed = true;
        c->wake.notify_all();
    }
    for (const auto& [who, c] : conns) os_shutdown_both(c.sock);
    no_connections.wait(lk, [&] { return connections == 0; });
}

bool morvel_server::reopen(bool wanted, std::string& why) {
    std::unique_lock lk(listen_mutex);
    listen_changed.wait(lk, [&] { return !reopen_asked || !running; });
    if (!running) {
        why = "not running";
        return false;
    }
    // The accept thread swaps the socket itself, so a socket is never closed under its feet.
    reopen_asked = true;
    reopen_done = false;
    reopen_wanted = wanted;
    listen_changed.wait(lk, [&] { return reopen_done; });
    bool ok = reopen_ok;
    if (!ok || !reopen_why.empty()) why = reopen_why;
    reopen_asked = reopen_done = false;
    listen_changed.notify_all();
    return ok;
}

// On the accept thread, under listen_mutex.
void morvel_server::do_reopen() {
    const bool old = local_only, wanted = reopen_wanted;
    os_close(listen_socket);
    listen_socket = os_no_socket;
    int bound = port;
    std::string why;
    os_socket s = listener(port, wanted, bound, why);
    if (s != os_no_socket) {
        listen_socket = s;
        local_only = wanted;
        reopen_ok = true;
        reopen_why.clear();
    } else {
        std::string why_old;
        s = listener(port, old, bound, why_old);
        reopen_ok = s != os_no_socket && wanted == old;
        reopen_why = why;
        if (s != os_no_socket) {
            listen_socket = s;
        } else {
            lost_since = clock_type::now();
            pending_say = "web server: NOT LISTENING any more: " + why_old +
                          "; the screen and phones can't reach Morvel until port " + std::to_string(port) + " is free";
        }
    }
    reopen_done = true;
    listen_changed.notify_all();
}

void morvel_server::accept_loop() {
    std::vector<os_socket> watch;
    std::vector<morvel_slots::id> watched;
    std::vector<unsigned char> ready;
    while (running) {
        os_socket ls;
        {
            std::unique_lock lk(listen_mutex);
            if (reopen_asked && !reopen_done) do_reopen();
            // Lost the port in a failed switch: try the current setting again once a second.
            if (listen_socket == os_no_socket && lost_since != clock_type::time_point{} &&
                clock_type::now() - lost_since >= std::chrono::seconds(1)) {
                int bound = port;
                std::string why;
                listen_socket = listener(port, local_only, bound, why);
                lost_since = listen_socket == os_no_socket ? clock_type::now() : clock_type::time_point{};
                if (listen_socket != os_no_socket)
                    pending_say = "web server: listening again on port " + std::to_string(port);
            }
            ls = listen_socket;
            // The log callback runs outside the server's locks.
            if (!pending_say.empty()) {
                std::string line = std::move(pending_say);
                pending_say.clear();
                lk.unlock();
                say(line);
            }
        }
        // Waits for a new connection and for the first bytes of those without a slot; while any of them
        // waits, the loop comes round every 20 ms, so that a slot that came free is taken at once.
        watch.clear();
        watched.clear();
        if (ls != os_no_socket) watch.push_back(ls);
        for (const auto& [who, p] : pool)
            if (!p.heard_all) {
                watch.push_back(p.sock);
                watched.push_back(who);
            }
        const int wait_ms = requests_wait ? 20 : ls == os_no_socket ? 50 : 200;
        ready.assign(watch.size(), false);
        if (watch.empty())
            std::this_thread::sleep_for(milliseconds(wait_ms));
        else if (os_wait_any(watch.data(), watch.size(), wait_ms, ready.data()) < 0)
            std::this_thread::sleep_for(milliseconds(20));
        const auto now = clock_type::now();
        const size_t first = ls != os_no_socket ? 1 : 0;
        for (size_t i = first; i < watch.size(); ++i)
            if (ready[i]) hear(watched[i - first], now);
        if (first && ready[0]) take_in(ls, now);
        settle(now);
    }
    std::lock_guard lk(listen_mutex);
    if (reopen_asked && !reopen_done) {
        reopen_ok = false;
        reopen_why = "not running";
        reopen_done = true;
    }
    listen_changed.notify_all();
}

void morvel_server::take_in(os_socket ls, clock_type::time_point now) {
    // A burst of connections is taken in at once, so that it waits here rather than in the system's
    // queue (where a newcomer could not even connect).
    for (int k = 0; k < 64 && running; ++k) {
        os_peer peer;
        const os_socket s = os_accept(ls, peer);
        if (s == os_no_socket) break;
        os_tune_connection(s, limits.io_timeout_ms);
        pending p;
        p.sock = s;
        p.peer = peer_key(peer);
        p.pc = peer_is_pc(peer);
        const morvel_slots::id who = ++next_id;
        {
            std::lock_guard lk(clients_mutex);
            slots.arrive(who, p.peer, p.pc, now);
        }
        pool.emplace(who, std::move(p));
        if (os_wait_readable(ls, 0) != 1) break;
    }
}

void morvel_server::hear(morvel_slots::id who, clock_type::time_point now) {
    const auto it = pool.find(who);
    if (it == pool.end()) return;
    pending& p = it->second;
    char piece[piece_size];
    const long n = os_recv(p.sock, piece, sizeof piece);  // readable: this does not wait
    if (n < 0 || (n == 0 && p.got.empty())) {
        // It asked nothing and is gone, or its connection failed: nobody to answer.
        {
            std::lock_guard lk(clients_mutex);
            slots.leave(who);
        }
        os_close(p.sock);
        pool.erase(it);
        return;
    }
    if (n == 0) {
        p.heard_all = true;  // its peer ended its side: what it sent is served (or refused) as it is
        return;
    }
    const size_t from = p.got.size() >= 3 ? p.got.size() - 3 : 0;
    p.got.append(piece, size_t(n));
    const bool whole = p.got.find("\r\n\r\n", from) != std::string::npos;
    p.heard_all = whole || p.got.size() >= piece_size;
    std::lock_guard lk(clients_mutex);
    slots.heard(who, whole, now);
}

void morvel_server::settle(clock_type::time_point now) {
    std::vector<conn_ref> in;
    std::vector<os_socket> refused, closed;
    bool report = false;
    unsigned open = 0;
    {
        std::lock_guard lk(clients_mutex);
        for (const morvel_slots::action& a : slots.step(now)) {
            if (a.what == morvel_slots::act::tell_busy || a.what == morvel_slots::act::shut) {
                // A slot given up: its thread sees that within half a second and ends. A request under
                // way is told to try again, not dropped: nothing was sent on its connection yet, so the
                // short reply goes into the system's buffer at once. (Under the lock: the thread closes
                // the socket under it too.)
                const auto c = conns.find(a.who);
                if (c == conns.end()) continue;
                if (a.what == morvel_slots::act::shut || !tell_busy(c->second.sock)) os_shutdown_both(c->second.sock);
                continue;
            }
            const auto p = pool.find(a.who);
            if (p == pool.end()) continue;
            if (a.what == morvel_slots::act::serve) {
                conn c;
                c.who = a.who;
                c.sock = p->second.sock;
                c.peer = p->second.peer;
                c.pc = p->second.pc;
                c.got = std::move(p->second.got);
                in.push_back(conns.emplace(a.who, std::move(c)).first);
                ++connections;
            } else if (a.what == morvel_slots::act::refuse) {
                refused.push_back(p->second.sock);
                report = report || !cap_reported;
                cap_reported = true;
            } else {
                closed.push_back(p->second.sock);
            }
            pool.erase(p);
        }
        open = slots.held();
        requests_wait = slots.waiting() > 0;
        if (!requests_wait) cap_reported = false;  // the crowd has gone: say so again next time
    }
    for (os_socket s : closed) os_close(s);
    for (os_socket s : refused) refuse_busy(s);
    for (conn_ref c : in) start_connection(c);
    if (report) say("web server: " + std::to_string(open) + " connections open; refusing more");
}

void morvel_server::start_connection(conn_ref c) {
    try {
        std::thread([this, c] { connection(c); }).detach();
    } catch (...) {
        std::lock_guard lk(clients_mutex);
        slots.leave(c->second.who);
        os_close(c->second.sock);
        conns.erase(c);
        if (--connections == 0) no_connections.notify_all();
    }
}

// What its peer has sent is read first (so that closing does not reset the connection under the reply).
void morvel_server::refuse_busy(os_socket s) {
    os_tune_connection(s, 200);  // on the accept thread: a peer that does not read cannot hold it long
    char sink[4096];
    for (size_t got = 0; got < 65536 && os_wait_readable(s, 0) == 1;) {
        const long n = os_recv(s, sink, sizeof sink);
        if (n <= 0) break;
        got += size_t(n);
    }
    tell_busy(s);
    os_close(s);
}

void morvel_server::connection(conn_ref c) {
    serve(c);
    std::lock_guard lk(clients_mutex);
    slots.leave(c->second.who);
    os_close(c->second.sock);
    conns.erase(c);
    if (--connections == 0) no_connections.notify_all();
    // Nothing of the server may be touched after this lock is released: stop may return then.
}

bool morvel_server::busy(conn_ref c) {
    std::lock_guard lk(clients_mutex);
    return slots.settle(c->second.who);
}

void morvel_server::rest(conn_ref c) {
    std::lock_guard lk(clients_mutex);
    slots.answered(c->second.who, clock_type::now());
}

bool morvel_server::peer_is_pc(const os_peer& peer) const {
    return is_pc ? is_pc(peer) : (peer.ipv4 && peer.octet[0] == 127);
}

uint32_t morvel_server::peer_key(const os_peer& peer) {
    return uint32_t(peer.octet[0]) << 24 | uint32_t(peer.octet[1]) << 16 | uint32_t(peer.octet[2]) << 8 | peer.octet[3];
}

// ---- one request ----

void morvel_server::serve(conn_ref c) {
    const os_socket s = c->second.sock;
    const auto begun = clock_type::now();
    const auto header_deadline = begun + milliseconds(limits.header_timeout_ms);
    const auto request_deadline = begun + milliseconds(limits.request_timeout_ms);
    char piece[piece_size];
    morvel_request_reader rd;
    // What came before the connection had a slot (its thread alone uses it now).
    rd.take_head(c->second.got.data(), c->second.got.size());
    std::string().swap(c->second.got);
    while (!rd.head_read && !rd.refusal) {
        const long n = receive(c, piece, sizeof piece, header_deadline);
        if (n == given_up) return wait_for_close(s);
        // A request begun and not finished is answered: 408 when it ran out of time, 400 when its peer
        // ended it. A connection that sent nothing just ends.
        if (n <= 0) {
            if (rd.begun()) refuse_unfinished(c, n == timed_out ? 408 : n == 0 ? 400 : 0);
            return;
        }
        rd.take_head(piece, size_t(n));
    }
    if (rd.refusal) return answer(c, morvel_refusal(rd.refusal));
    morvel_request& rq = rd.rq;
    rq.local = c->second.pc;
    const bool stream = rq.method == "GET" && rq.path == "/events";
    morvel_handler h;
    morvel_gate g;
    {
        std::lock_guard lk(handler_mutex);
        h = handler;
        g = gate;
    }
    // The route's guard and body cap see the request line and headers alone: a body the route would
    // refuse is never read into memory. An event stream's request passes the gate too: its body is
    // capped like any other route's.
    if (g) {
        const morvel_reply early = g(rq, rd.length);
        if (early.status != 0) return answer(c, early);
    }
    // The body goes straight into its place, sized once (the gate has capped its length, and many
    // requests with bodies may be read at once), and is exactly as long as the request says: what the
    // peer sends after it is not this request's and is never read into it.
    rd.open_body();
    while (rd.body_left() > 0) {
        const long n = receive(c, piece, std::min(sizeof piece, rd.body_left()), request_deadline);
        if (n == given_up) return wait_for_close(s);
        if (n <= 0) return refuse_unfinished(c, n == timed_out ? 408 : n == 0 ? 400 : 0);
        rd.take_body(piece, size_t(n));
    }
    // The request is whole: from here on its slot is not given up to a newcomer.
    if (!busy(c)) return wait_for_close(s);

    if (stream) {
        // The stream has no use for the body: it is not kept for the stream's whole life.
        const bool audio = rq.q("audio") == "1";
        rq = morvel_request{};
        events(c, audio);
        return;
    }
    morvel_reply reply;
    if (!h) {
        reply.status = 404;
    } else {
        reply = h(rq);
    }
    send_reply(s, reply, c);
}

void morvel_server::refuse_unfinished(conn_ref c, int status) {
    // Nothing to say on a connection that failed, that gave its slot up, or that stop ended.
    if (status == 0 || !running) return;
    answer(c, morvel_refusal(status));
}

void morvel_server::answer(conn_ref c, const morvel_reply& r) {
    if (busy(c))
        send_reply(c->second.sock, r, c);
    else
        wait_for_close(c->second.sock);  // answered 503 when it gave its slot up: its peer reads that and closes
}

long morvel_server::receive(conn_ref c, char* buf, size_t n, clock_type::time_point deadline) {
    const auto silence = clock_type::now() + milliseconds(limits.io_timeout_ms);
    for (;;) {
        {
            std::lock_guard lk(clients_mutex);
            if (slots.given_up(c->second.who)) return given_up;
        }
        const auto until = std::min({deadline, silence, clock_type::now() + milliseconds(500)});
        const long r = recv_before(c->second.sock, buf, n, until, limits.io_timeout_ms);
        if (r != timed_out || until == deadline || until == silence) return r;
    }
}

void morvel_server::send_reply(os_socket s, const morvel_reply& r, conn_ref c, bool linger) {
    if (!send_all(s, morvel_reply_head(r)) || !send_all(s, r.body) || !linger) return;
    // Close gently: tell the peer we are done, and let it close first, so that unread bytes of its
    // request don't turn our close into a reset that could cost it the reply. Meanwhile the slot may go
    // to a newcomer.
    os_shutdown_send(s);
    rest(c);
    wait_for_close(s);
}

void morvel_server::wait_for_close(os_socket s) {
    const auto deadline = clock_type::now() + milliseconds(limits.linger_ms);
    char sink[4096];
    for (size_t drained = 0; drained < 262144;) {
        long n = recv_before(s, sink, sizeof sink, deadline, limits.linger_ms);
        if (n <= 0) break;
        drained += size_t(n);
    }
}

// ---- event streams ----

void morvel_server::send(const std::string& name, const std::string& data, bool hold, bool audio_only) {
    std::string text;
    text.reserve(name.size() + data.size() + 17);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    text += data;
    text += "\n\n";
    auto ev = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lk(clients_mutex);
    if (hold) {
        history.push_back(ev);
        while (history.size() > history_size) history.pop_front();
    }
    for (auto& c : clients) {
        if (audio_only && !c->audio) continue;
        bool wake;
        {
            std::lock_guard ck(c->mutex);
            if (c->closed) continue;
            // The stream thread only sleeps on an empty queue, so only the first event needs to wake it.
            wake = c->queue.empty();
            if (c->queue.size() <= queue_limit) {
                c->queue.push_back(ev);
            } else {
                // A client this far behind is gone or stalled: drop it, and free what it pinned at once.
                c->closed = true;
                c->queue.clear();
                os_shutdown_both(c->sock);
                wake = true;
            }
        }
        // Woken after the unlock, so that the stream thread doesn't run straight into a held mutex.
        if (wake) c->wake.notify_all();
    }
}

int morvel_server::listeners() const {
    std::lock_guard lk(clients_mutex);
    return int(clients.size());
}

int morvel_server::phone_listeners() const {
    std::lock_guard lk(clients_mutex);
    return int(std::count_if(clients.begin(), clients.end(), [](const auto& c) { return !c->local; }));
}

int morvel_server::voice_listeners() const {
    std::lock_guard lk(clients_mutex);
    return int(std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->audio; }));
}

void morvel_server::events(conn_ref conn, bool audio) {
    const os_socket s = conn->second.sock;
    const bool local = conn->second.pc;
    const uint32_t peer = conn->second.peer;
    bool over;
    // The stream joins the list in the same step that counts it against its address, so a burst of
    // streams from one address always finds the ones it counted open and can end them.
    auto c = std::make_shared<client>();
    c->audio = audio;
    c->local = local;
    c->peer = peer;
    c->sock = s;
    {
        std::lock_guard lk(clients_mutex);
        over = !local && stream_slots >= limits.streams;
        if (!over) {
            if (!local) ++stream_slots;
            unsigned& mine = peer_streams[peer];
            // One address's streams are capped; its oldest open one ends, since a page that opens now is
            // the one being looked at (the other may be a page that is gone without saying so).
            if (mine >= limits.streams_per_peer)
                for (auto& old : clients) {
                    if (old->peer != peer) continue;
                    std::lock_guard ck(old->mutex);
                    if (old->closed) continue;
                    old->closed = true;
                    old->queue.clear();
                    os_shutdown_both(old->sock);
                    old->wake.notify_all();
                    break;
                }
            ++mine;
            c->queue.assign(history.begin(), history.end());
            c->closed = !running;  // stop has marked every client already
            clients.push_back(c);
        }
    }
    if (over) {
        // Refused and closed at once: the slot is free for the next one at once.
        send_reply(s, morvel_reply{503, "text/plain; charset=utf-8", "too many listeners"}, conn, false);
        return;
    }
    auto leave = [&] {
        std::lock_guard lk(clients_mutex);
        clients.remove(c);
        if (!local) --stream_slots;
        const auto it = peer_streams.find(peer);
        if (it != peer_streams.end() && --it->second == 0) peer_streams.erase(it);
    };
    if (!send_all(s, stream_header, sizeof stream_header - 1)) {
        leave();
        return;
    }
    const auto keep_alive = milliseconds(limits.keep_alive_ms);
    auto last_write = clock_type::now();
    std::deque<event_text> taken;
    std::string text;
    for (;;) {
        bool gone = false;
        {
            std::unique_lock ck(c->mutex);
            const auto wait_start = clock_type::now();
            // Waits in slices of at most half a second, so that a peer that hung up frees its slot at once.
            while (c->queue.empty() && !c->closed) {
                const auto until = std::min(wait_start + keep_alive, clock_type::now() + milliseconds(500));
                if (c->wake.wait_until(ck, until) == std::cv_status::timeout) {
                    if (os_peer_closed(s)) {
                        gone = true;
                        break;
                    }
                    if (clock_type::now() >= wait_start + keep_alive) break;
                }
            }
            if (c->closed || gone) break;
            taken.swap(c->queue);
        }
        text.clear();
        for (const auto& e : taken) text += *e;
        taken.clear();
        if (text.empty()) {
            if (clock_type::now() - last_write < keep_alive) continue;
            text = ": still here\n\n";
        }
        if (!send_all(s, text)) break;
        last_write = clock_type::now();
    }
    leave();
}
