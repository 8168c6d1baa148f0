// HTTP server: accept thread, one thread per connection, request reading with its limits, replies,
// event streams with history and keep-alives, and the text helpers.
#include "web/server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/utf8.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t piece_size = 16384;
constexpr size_t header_limit = 65536;
constexpr size_t target_limit = 8192;               // a request target longer than this gets 414
constexpr size_t line_limit = target_limit + 1024;  // a request line still without its end: 414 at once
constexpr unsigned long long body_limit = 16777216;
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

// RFC 9110 token characters: what a method is made of.
bool token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Checks a header block byte by byte as it arrives, so that bytes no request can start with (another
// protocol, binary garbage) or lines not ended by CRLF are refused at once instead of waited on: the
// method must be a token ended by a blank, the request line holds no control bytes, and every CR is
// followed by LF and every LF preceded by CR.
struct head_check {
    size_t seen = 0;
    bool in_method = true, in_line = true;
    // False once a byte of buf[seen..end) cannot belong to a request's header block.
    bool take(const std::string& buf, size_t end) {
        for (; seen < end; ++seen) {
            const auto c = static_cast<unsigned char>(buf[seen]);
            const bool after_cr = seen > 0 && buf[seen - 1] == '\r';
            if (after_cr != (c == '\n')) return false;  // a bare CR or a bare LF
            if (c == '\n') {
                if (in_method) return false;  // the request line ended inside its method
                in_line = false;
                continue;
            }
            if (c == '\r') continue;  // judged by the byte after it
            if (in_method) {
                if (c == ' ' && seen > 0)
                    in_method = false;
                else if (!token_char(c))
                    return false;
            } else if (c == 0 || (in_line && (c < 0x20 || c == 0x7F))) {
                return false;  // a tab or other control byte is fine in a header field, never NUL
            }
        }
        return true;
    }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_name(const std::string& a, size_t at, size_t len, const char* name) {
    size_t i = 0;
    for (; i < len && name[i]; ++i)
        if (lower(a[at + i]) != name[i]) return false;
    return i == len && !name[i];
}

// The value of the first header field with this (lower-case) name, blanks around it removed.
std::string header_value(const std::string& head, const char* name) {
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        size_t line = at + 2, end = head.find("\r\n", line);
        size_t stop = end == std::string::npos ? head.size() : end;
        size_t colon = head.find(':', line);
        if (colon != std::string::npos && colon < stop && same_name(head, line, colon - line, name)) {
            size_t b = colon + 1, e = stop;
            while (b < e && (head[b] == ' ' || head[b] == '\t')) ++b;
            while (e > b && (head[e - 1] == ' ' || head[e - 1] == '\t')) --e;
            return head.substr(b, e - b);
        }
        at = end;
    }
    return {};
}

// Content length as the lower-cased header block states it at `at` (just after "content-length:"): the
// line's value, blanks around it removed, must be decimal digits and nothing else (no sign, no trailing
// text); false when it is not. Saturates above the body limit.
bool content_length(const std::string& low, size_t at, unsigned long long& n) {
    size_t end = low.find("\r\n", at);
    if (end == std::string::npos) end = low.size();
    while (at < end && (low[at] == ' ' || low[at] == '\t')) ++at;
    while (end > at && (low[end - 1] == ' ' || low[end - 1] == '\t')) --end;
    if (at == end) return false;
    n = 0;
    for (; at < end; ++at) {
        if (low[at] < '0' || low[at] > '9') return false;
        if (n <= body_limit) n = n * 10 + unsigned(low[at] - '0');
    }
    if (n > body_limit) n = body_limit + 1;
    return true;
}

// The methods of HTTP (RFC 9110 and PATCH), which are case-sensitive: anything else is not a request
// this server can know what to do with.
bool known_method(const std::string& m) {
    for (const char* k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
        if (m == k) return true;
    return false;
}

// Every header line is a field: a name, then a colon.
bool fields_well_formed(const std::string& head) {
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
        const size_t line = at + 2, end = head.find("\r\n", line);
        const size_t stop = end == std::string::npos ? head.size() : end;
        const size_t colon = head.find(':', line);
        if (colon == std::string::npos || colon >= stop || colon == line) return false;
        at = end;
    }
    return true;
}

const char* reason(int status) {
    if (status == 200) return "OK";
    if (status == 404) return "Not Found";
    return "Error";
}

// The server's own refusals of a request it cannot read (or, 503, cannot take in now).
morvel_reply refusal(int status) {
    const char* why = status == 400   ? "bad request"
                      : status == 408 ? "the request took too long"
                      : status == 413 ? "request too large"
                      : status == 414 ? "address too long"
                      : status == 431 ? "header too large"
                      : status == 501 ? "bodies need a Content-Length"
                      : status == 503 ? "busy: too many connections, try again"
                                      : "refused";
    return morvel_reply{status, "text/plain; charset=utf-8", why};
}

// A reply's status line and header fields, up to and including the blank line.
std::string reply_head(const morvel_reply& r) {
    std::string type = r.type;
    std::erase_if(type, [](char ch) { return ch == '\r' || ch == '\n'; });
    return "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(r.body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// Answers 503 (busy: try again) on a connection that was sent nothing yet, and ends the sending side;
// false when the reply could not be sent.
bool tell_busy(os_socket s) {
    const morvel_reply busy = refusal(503);
    if (!send_all(s, reply_head(busy)) || !send_all(s, busy.body)) return false;
    os_shutdown_send(s);
    return true;
}

}  // namespace

// ---- text helpers ----

int morvel_parse_request(const std::string& head, morvel_request& rq, unsigned long long& length) {
    length = 0;
    const std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || sp1 == 0) return 400;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return 400;
    for (size_t i = 0; i < sp1; ++i)
        if (!token_char(static_cast<unsigned char>(line[i]))) return 400;
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7F) return 400;
    rq.method = line.substr(0, sp1);
    if (!known_method(rq.method)) return 400;
    if (sp2 - sp1 - 1 > target_limit) return 414;
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t qm = target.find('?');
    rq.path = target.substr(0, qm);
    if (qm != std::string::npos) rq.query = target.substr(qm + 1);
    if (!fields_well_formed(head)) return 400;
    rq.host = header_value(head, "host");
    rq.origin = header_value(head, "origin");
    // The body's length: a field name right after a line break, directly followed by its colon. Two
    // lengths, or a length beside a transfer coding, could be read two ways: refused.
    std::string low(head.size(), '\0');
    std::transform(head.begin(), head.end(), low.begin(), lower);
    const size_t at = low.size() > 16 ? low.find("\r\ncontent-length:") : std::string::npos;
    const bool two = at != std::string::npos && low.find("\r\ncontent-length:", at + 1) != std::string::npos;
    const bool coded = low.find("\r\ntransfer-encoding:") != std::string::npos;
    if (two || (coded && at != std::string::npos)) return 400;
    if (coded) return 501;
    if (at != std::string::npos && !content_length(low, at + 17, length)) return 400;
    return length > body_limit ? 413 : 0;
}

std::string morvel_request::q(const std::string& name) const {
    size_t at = 0;
    for (;;) {
        size_t amp = query.find('&', at);
        size_t end = amp == std::string::npos ? query.size() : amp;
        size_t eq = query.find('=', at);
        size_t key_end = eq != std::string::npos && eq < end ? eq : end;
        if (query.compare(at, key_end - at, name) == 0) {
            std::string out;
            for (size_t i = key_end < end ? key_end + 1 : end; i < end; ++i) {
                char c = query[i];
                if (c == '+') {
                    out += ' ';
                } else if (c == '%' && i + 2 < end && std::isxdigit(static_cast<unsigned char>(query[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(query[i + 2]))) {
                    char hex[3] = {query[i + 1], query[i + 2], 0};
                    out += char(std::strtol(hex, nullptr, 16));
                    i += 2;
                } else {  // a '%' without two hex digits stays as it is
                    out += c;
                }
            }
            return out;
        }
        if (amp == std::string::npos) return {};
        at = amp + 1;
    }
}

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
    std::unique_lock lk(clients_mutex);
    for (const waiter& w : waiting) os_close(w.sock);
    waiting.clear();
    for (auto& c : clients) {
        std::lock_guard ck(c->mutex);
        c->closed = true;
        c->wake.notify_all();
    }
    for (const conn& c : conns) os_shutdown_both(c.sock);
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
        bool queue;
        {
            std::lock_guard lk(clients_mutex);
            queue = !waiting.empty();
        }
        // Those already waiting go first: a slot that came free is theirs. While any wait, the loop comes
        // round every 20 ms.
        if (queue) let_in_waiting();
        if (ls == os_no_socket) {
            std::this_thread::sleep_for(milliseconds(queue ? 20 : 50));
            continue;
        }
        if (os_wait_readable(ls, queue ? 20 : 200) != 1) continue;
        os_peer peer;
        os_socket s = os_accept(ls, peer);
        if (s == os_no_socket) {
            if (!running) break;
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        take_in(s, peer);
    }
    std::lock_guard lk(listen_mutex);
    if (reopen_asked && !reopen_done) {
        reopen_ok = false;
        reopen_why = "not running";
        reopen_done = true;
    }
    listen_changed.notify_all();
}

void morvel_server::take_in(os_socket s, const os_peer& peer) {
    os_tune_connection(s, limits.io_timeout_ms);
    const bool pc = peer_is_pc(peer);
    conn_ref c;
    os_socket pushed_out = os_no_socket;
    {
        std::lock_guard lk(clients_mutex);
        c = admit(s, peer, pc, clock_type::now());
        if (c != conns.end()) {
            ++connections;
            if (kept_used + shared_used < limits.connections) cap_reported = false;
        } else {
            // It waits for a slot. Too many waiting: the address with the most of them (a crowd, when
            // there is one) lets its oldest go.
            if (waiting.size() >= std::max(1u, limits.waiting)) {
                std::map<uint32_t, unsigned> per;
                uint32_t most = peer_key(peer);
                for (const waiter& w : waiting)
                    if (++per[peer_key(w.peer)] > per[most]) most = peer_key(w.peer);
                const auto it = std::find_if(waiting.begin(), waiting.end(),
                                             [&](const waiter& w) { return peer_key(w.peer) == most; });
                pushed_out = it->sock;
                waiting.erase(it);
            }
            waiting.push_back(waiter{s, peer, pc, clock_type::now()});
        }
    }
    if (pushed_out != os_no_socket) refuse_busy(pushed_out);
    if (c != conns.end()) start_connection(c);
}

void morvel_server::let_in_waiting() {
    std::vector<conn_ref> in;
    std::vector<os_socket> out;
    {
        std::lock_guard lk(clients_mutex);
        const auto now = clock_type::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            conn_ref c = admit(it->sock, it->peer, it->pc, now);
            if (c != conns.end()) {
                ++connections;
                in.push_back(c);
            } else if (now - it->since >= milliseconds(limits.slot_wait_ms)) {
                out.push_back(it->sock);
            } else {
                ++it;
                continue;
            }
            it = waiting.erase(it);
        }
    }
    for (os_socket s : out) refuse_busy(s);
    for (conn_ref c : in) start_connection(c);
}

void morvel_server::start_connection(conn_ref c) {
    try {
        std::thread([this, c] { connection(c); }).detach();
    } catch (...) {
        std::lock_guard lk(clients_mutex);
        if (!c->evicted) release_slot(*c);
        os_close(c->sock);
        conns.erase(c);
        if (--connections == 0) no_connections.notify_all();
    }
}

// A connection that gets no slot: what its peer has sent already is read (so that closing does not reset
// the connection under the reply), and a request that has begun is answered 503; one that has sent
// nothing (a browser's spare connection) is just closed.
void morvel_server::refuse_busy(os_socket s) {
    os_tune_connection(s, 200);  // on the accept thread: a peer that does not read cannot hold it long
    char sink[4096];
    size_t got = 0;
    while (got < 65536 && os_wait_readable(s, 0) == 1) {
        const long n = os_recv(s, sink, sizeof sink);
        if (n <= 0) break;
        got += size_t(n);
    }
    bool report = false;
    if (got > 0) {
        tell_busy(s);
        std::lock_guard lk(clients_mutex);
        report = !cap_reported;
        cap_reported = true;
    }
    os_close(s);
    if (report) say("web server: " + std::to_string(limits.connections) + " connections open; refusing more");
}

void morvel_server::connection(conn_ref c) {
    serve(c);
    std::lock_guard lk(clients_mutex);
    if (!c->evicted) release_slot(*c);
    os_close(c->sock);
    conns.erase(c);
    if (--connections == 0) no_connections.notify_all();
    // Nothing of the server may be touched after this lock is released: stop may return then.
}

bool morvel_server::take_slot(uint32_t peer, bool pc, bool& kept) {  // clients_mutex held
    const unsigned kept_slots = std::min(limits.kept_for_pc, limits.connections);
    const unsigned shared_slots = limits.connections - kept_slots;
    if (pc && kept_used < kept_slots) {
        kept = true;
        ++kept_used;
        return true;
    }
    const auto it = peer_connections.find(peer);
    const unsigned mine = it == peer_connections.end() ? 0 : it->second;
    if (mine >= limits.per_peer || shared_used >= shared_slots) return false;
    kept = false;
    ++shared_used;
    ++peer_connections[peer];
    return true;
}

void morvel_server::release_slot(const conn& c) {  // clients_mutex held
    if (c.kept) {
        --kept_used;
        return;
    }
    --shared_used;
    const auto it = peer_connections.find(c.peer);
    if (it != peer_connections.end() && --it->second == 0) peer_connections.erase(it);
}

morvel_server::conn_ref morvel_server::admit(os_socket s, const os_peer& peer, bool pc,
                                             clock_type::time_point now) {  // clients_mutex held
    const uint32_t key = peer_key(peer);
    bool kept = false;
    if (!take_slot(key, pc, kept)) {
        // No slot free for this peer: the oldest connection whose slot it may take gives it up, if it has
        // been answered already or has gone long without its whole request. A crowd of slow requests
        // holds slots that way; a request that comes promptly, or one that is being answered, is never
        // taken.
        const auto mine = peer_connections.find(key);
        const bool share_left = mine == peer_connections.end() || mine->second < limits.per_peer;
        const auto stale = now - milliseconds(limits.evict_after_ms);
        conn_ref victim = conns.end();
        for (auto it = conns.begin(); it != conns.end(); ++it) {
            if (!it->idle || it->evicted || (!it->answered && it->since > stale)) continue;
            const bool frees = it->kept ? pc : it->peer == key || share_left;
            if (frees && (victim == conns.end() || it->since < victim->since)) victim = it;
        }
        if (victim == conns.end()) return conns.end();
        victim->evicted = true;
        if (victim->begun && !victim->answered) {
            // A request under way is told to try again, not dropped. Nothing was sent on this connection
            // yet, so the short reply goes into the system's buffer at once; its thread sees the slot
            // given up within half a second and ends once its peer has read the reply and closed.
            if (!tell_busy(victim->sock)) os_shutdown_both(victim->sock);
        } else {
            os_shutdown_both(victim->sock);
        }
        release_slot(*victim);
        if (!take_slot(key, pc, kept)) return conns.end();
    }
    conn c;
    c.sock = s;
    c.peer = key;
    c.pc = pc;
    c.kept = kept;
    c.since = now;
    conns.push_back(c);
    return std::prev(conns.end());
}

bool morvel_server::busy(conn_ref c) {
    std::lock_guard lk(clients_mutex);
    if (c->evicted) return false;
    c->idle = false;
    return true;
}

void morvel_server::rest(conn_ref c) {
    std::lock_guard lk(clients_mutex);
    c->idle = true;
    c->answered = true;
    c->since = clock_type::now();
}

bool morvel_server::peer_is_pc(const os_peer& peer) const {
    return is_pc ? is_pc(peer) : (peer.ipv4 && peer.octet[0] == 127);
}

uint32_t morvel_server::peer_key(const os_peer& peer) {
    return uint32_t(peer.octet[0]) << 24 | uint32_t(peer.octet[1]) << 16 | uint32_t(peer.octet[2]) << 8 | peer.octet[3];
}

// ---- one request ----

void morvel_server::serve(conn_ref c) {
    const os_socket s = c->sock;
    const auto begun = clock_type::now();
    const auto header_deadline = begun + milliseconds(limits.header_timeout_ms);
    const auto request_deadline = begun + milliseconds(limits.request_timeout_ms);
    char piece[piece_size];
    std::string buf;
    size_t head_end;
    head_check check;
    for (;;) {
        long n = receive(c, piece, sizeof piece, header_deadline);
        if (n == given_up) return wait_for_close(s);
        if (n > 0 && buf.empty()) {
            std::lock_guard lk(clients_mutex);
            c->begun = true;
        }
        // A request begun and not finished is answered: 408 when it ran out of time, 400 when its peer
        // ended it. A connection that sent nothing (a browser's spare one) just ends.
        if (n <= 0) {
            if (!buf.empty()) refuse_unfinished(c, n == timed_out ? 408 : n == 0 ? 400 : 0);
            return;
        }
        size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
        buf.append(piece, size_t(n));
        head_end = buf.find("\r\n\r\n", from);
        // Only the header block is checked: body bytes that came with it are the route's.
        if (!check.take(buf, head_end == std::string::npos ? buf.size() : head_end + 4)) return answer(c, refusal(400));
        if (head_end != std::string::npos) break;
        // Too long to be read: said so, instead of a connection that just ends.
        if (buf.size() > line_limit && buf.find("\r\n") == std::string::npos) return answer(c, refusal(414));
        if (buf.size() >= header_limit) return answer(c, refusal(431));
    }
    morvel_request rq;
    unsigned long long length = 0;
    const int verdict = morvel_parse_request(buf.substr(0, head_end), rq, length);
    if (verdict != 0) return answer(c, refusal(verdict));
    rq.local = c->pc;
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
        const morvel_reply early = g(rq, length);
        if (early.status != 0) return answer(c, early);
    }
    // The body goes straight into its place, sized once: the gate has capped its length, and many
    // requests with bodies may be read at once.
    rq.body.reserve(size_t(std::min<unsigned long long>(length, body_limit)));
    rq.body.append(buf, head_end + 4);
    buf.clear();
    buf.shrink_to_fit();
    while (rq.body.size() < length) {
        long n = receive(c, piece, sizeof piece, request_deadline);
        if (n == given_up) return wait_for_close(s);
        if (n <= 0) return refuse_unfinished(c, n == timed_out ? 408 : n == 0 ? 400 : 0);
        rq.body.append(piece, size_t(n));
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
    answer(c, refusal(status));
}

void morvel_server::answer(conn_ref c, const morvel_reply& r) {
    if (busy(c))
        send_reply(c->sock, r, c);
    else
        wait_for_close(c->sock);  // answered 503 when it gave its slot up: its peer reads that and closes
}

long morvel_server::receive(conn_ref c, char* buf, size_t n, clock_type::time_point deadline) {
    const auto silence = clock_type::now() + milliseconds(limits.io_timeout_ms);
    for (;;) {
        {
            std::lock_guard lk(clients_mutex);
            if (c->evicted) return given_up;
        }
        const auto until = std::min({deadline, silence, clock_type::now() + milliseconds(500)});
        const long r = recv_before(c->sock, buf, n, until, limits.io_timeout_ms);
        if (r != timed_out || until == deadline || until == silence) return r;
    }
}

void morvel_server::send_reply(os_socket s, const morvel_reply& r, conn_ref c, bool linger) {
    if (!send_all(s, reply_head(r)) || !send_all(s, r.body) || !linger) return;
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
    const os_socket s = conn->sock;
    const bool local = conn->pc;
    const uint32_t peer = conn->peer;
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
