// Web server over loopback with raw sockets: reply bytes, request parsing, limits, time-outs, caps,
// one request per connection, stop and reopen; and the text helpers q, morvel_json, morvel_base64.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "web/server.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

// A client socket whose reads give up after 10 s, so that a broken server fails a test, not hangs it.
os_socket dial(int port) {
    os_socket s = os_connect_loopback(port);
    os_tune_connection(s, 10000);
    return s;
}

void put(os_socket s, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        long n = os_send(s, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;  // the server may close early on purpose
        at += size_t(n);
    }
}

// Everything until the server closes (or resets) the connection.
std::string read_all(os_socket s) {
    std::string out;
    char buf[65536];
    for (;;) {
        long n = os_recv(s, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

std::string ask(int port, const std::string& raw) {
    os_socket s = dial(port);
    put(s, raw);
    std::string r = read_all(s);
    os_close(s);
    return r;
}

std::string body_of(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "<no reply>" : reply.substr(at + 4);
}

using morvel_test::eventually;

std::string ok_reply(const std::string& body, const std::string& type = "text/plain") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// The whole reply of a request the server refuses itself.
std::string refusal_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

struct ServerTest : ::testing::Test {
    morvel_server server;
    std::atomic<int> handled{0};
    std::vector<std::string> logged;
    std::mutex log_mutex;

    // The handler describes the request it got; "/status/N" answers with status N.
    void SetUp() override {
        server.local_only = true;  // tests talk over loopback only
        server.handler = [this](const morvel_request& rq) {
            ++handled;
            morvel_reply r;
            r.type = "text/plain";
            if (rq.path.starts_with("/status/")) r.status = std::stoi(rq.path.substr(8));
            r.body = rq.method + "|" + rq.path + "|" + rq.query + "|" + std::to_string(rq.body.size()) + "|" +
                     (rq.local ? "local" : "remote") + "|" + rq.host + "|" + rq.origin;
            return r;
        };
        server.log = [this](const std::string& l) {
            std::lock_guard lk(log_mutex);
            logged.push_back(l);
        };
    }
    // Two event streams that hold their slots; os_no_socket when they did not open.
    std::pair<os_socket, os_socket> two_streams() {
        os_socket a = dial(server.port), b = dial(server.port);
        put(a, "GET /events HTTP/1.1\r\n\r\n");
        put(b, "GET /events HTTP/1.1\r\n\r\n");
        if (!eventually([&] { return server.listeners() == 2; })) b = os_no_socket;
        return {a, b};
    }
    // A single slot, the PC's.
    void one_slot() {
        server.limits.connections = 1;
        server.limits.kept_for_pc = 1;
        server.limits.per_peer = 1;
    }
    void start() {
        std::string why;
        ASSERT_TRUE(server.start(0, why)) << why;
        ASSERT_GT(server.port, 0);
    }
    // A port below the system's range for outgoing connections, so that while the server switches
    // addresses (and lets its port go for a moment) no other test's connection can take it.
    void start_outside_outgoing_ports() {
        std::string why;
        for (int k = 0; k < 200; ++k)
            if (server.start(20000 + int((unsigned(getpid()) * 7919u + unsigned(k) * 131u) % 10000u), why)) return;
        FAIL() << why;
    }
};

}  // namespace

TEST_F(ServerTest, ReplyBytesAndOneRequestPerConnection) {
    start();
    EXPECT_EQ(ask(server.port, "GET /hi?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"), ok_reply("GET|/hi|x=1|0|local|a|"));
    // A second request on the same connection is never answered: one reply, then the end. Its bytes,
    // arriving with the first, are not the first one's body.
    EXPECT_EQ(ask(server.port, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n"), ok_reply("GET|/one||0|local||"));
    EXPECT_EQ(handled, 2);
}

TEST_F(ServerTest, StatusReasons) {
    start();
    const std::pair<int, const char*> rows[] = {
        {200, "200 OK"}, {404, "404 Not Found"}, {400, "400 Error"}, {500, "500 Error"}, {409, "409 Error"}};
    for (const auto& [status, line] : rows) {
        std::string got = ask(server.port, "GET /status/" + std::to_string(status) + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + line + "\r\n")) << got;
    }
}

TEST_F(ServerTest, NoHandlerGives404) {
    server.handler = nullptr;
    start();
    EXPECT_EQ(ask(server.port, "POST /anything HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, RequestFields) {
    start();
    struct row {
        const char* raw;
        const char* seen;  // method|path|query|body bytes|local|host|origin
    };
    const row rows[] = {
        {"GET /a/b?x=1?y HTTP/1.1\r\nHost: pc:8080\r\n\r\n", "GET|/a/b|x=1?y|0|local|pc:8080|"},
        {"POST /p%41+b? HTTP/1.0\r\nhOsT:  h \r\nOrigin:\thttp://192.168.0.2:8080\r\n\r\n",
         "POST|/p%41+b||0|local|h|http://192.168.0.2:8080"},
        {"PUT * HTTP/1.1\r\nX-Host: no\r\nOrigin: null\r\n\r\n", "PUT|*||0|local||null"},
        {"POST /events HTTP/1.1\r\n\r\n", "POST|/events||0|local||"},
        {"GET /events/ HTTP/1.1\r\n\r\n", "GET|/events/||0|local||"},
        {"GET /q?secret=wifi-password HTTP/1.1\r\n\r\n", "GET|/q|secret=wifi-password|0|local||"},
    };
    for (const auto& r : rows) EXPECT_EQ(body_of(ask(server.port, r.raw)), r.seen) << r.raw;
    std::lock_guard lk(log_mutex);
    EXPECT_TRUE(logged.empty()) << "requests are never logged";
}

TEST_F(ServerTest, ContentLengthForms) {
    start();
    struct row {
        std::string header;
        std::string body;
        int seen;  // body bytes the handler got; too_large: 413, unreadable: 400 (the body is never read)
    };
    constexpr int too_large = -1, unreadable = -2;
    const row rows[] = {
        {"Content-Length: 5", "hello", 5},
        {"CONTENT-LENGTH: 3", "abc", 3},
        {"Content-Length : 5", "hello", unreadable},  // a blank before the colon could be read two ways
        {"X-Content-Length: 5", "", 0},
        {"Content-Length:007", "1234567", 7},
        {"Content-Length: \t4 \t", "abcd", 4},  // blanks around the digits are the field's own
        {"Content-Length:   4x", "abcd", unreadable},
        {"Content-Length: +4", "abcd", unreadable},
        {"Content-Length: -4", "", unreadable},
        {"Content-Length: 4 4", "abcd", unreadable},
        {"Content-Length: 0x10", "", unreadable},
        {"Content-Length: 4.0", "abcd", unreadable},
        {"Content-Length: abc", "", unreadable},
        {"Content-Length:", "", unreadable},
        {"Content-Length:  ", "", unreadable},
        {"Content-Length: 16777217", "", too_large},
        {"Content-Length: 99999999999999999999999999", "", too_large},
    };
    int served = 0;
    for (const auto& r : rows) {
        std::string got = ask(server.port, "POST /b HTTP/1.1\r\nHost: h\r\n" + r.header + "\r\n\r\n" + r.body);
        if (r.seen == too_large) {
            EXPECT_EQ(got, refusal_reply(413, "request too large")) << r.header;
        } else if (r.seen == unreadable) {
            EXPECT_EQ(got, refusal_reply(400, "bad request")) << r.header;
        } else {
            EXPECT_EQ(body_of(got), "POST|/b||" + std::to_string(r.seen) + "|local|h|") << r.header;
            ++served;
        }
    }
    EXPECT_EQ(handled, served);
}

// The body is exactly as long as Content-Length says, however the bytes were cut into pieces on the way:
// what follows it is the next request's (never answered here: one request per connection), not the
// body's. Before, every byte that came after the header block, and whole later pieces, were the body.
TEST_F(ServerTest, TheBodyIsExactlyItsContentLength) {
    server.handler = [this](const morvel_request& rq) {
        ++handled;
        return morvel_reply{200, "text/plain", rq.body};
    };
    start();
    const std::string tail = "GET /next HTTP/1.1\r\n\r\n";
    const std::string big(20000, 'b');
    struct row {
        const char* what;
        std::vector<std::string> pieces;  // sent one after the other
        std::string body;
    };
    const row rows[] = {
        {"extra bytes with the head", {"POST /api/terms HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdefghijklmnopqrs"}, "abc"},
        {"a next request after the body", {"POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + tail}, "hello"},
        {"extra bytes in a later piece", {"POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "llo" + tail}, "hello"},
        {"the head alone, then body and more", {"POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "\xEC\x9A\xA9\xEC" + tail}, "\xEC\x9A\xA9\xEC"},
        {"a long body and more", {"POST /b HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + big.substr(0, 7000), big.substr(7000) + big}, big},
        {"no length, then bytes", {"GET /a HTTP/1.1\r\n\r\nxyz"}, ""},
    };
    for (const row& r : rows) {
        os_socket sock = dial(server.port);
        for (const std::string& p : r.pieces) put(sock, p);
        EXPECT_EQ(read_all(sock), ok_reply(r.body)) << r.what;
        os_close(sock);
    }
    EXPECT_EQ(handled, int(std::size(rows)));
}

// A field name is token characters right before its colon: a blank before the colon, a blank inside
// the name and a folded line (one that starts with a blank, continuing the line before) could each be
// read two ways, and are refused with 400 (RFC 9112, section 5) without reaching the handler.
TEST_F(ServerTest, FieldNamesWithBlanksAndFoldedLinesAre400) {
    start();
    const std::string rows[] = {
        "POST /api/terms HTTP/1.1\r\nContent-Length : 11\r\n\r\nhello world",
        "POST /b HTTP/1.1\r\nContent-Length\t: 3\r\n\r\nabc",
        "GET /screen HTTP/1.1\r\nX Forwarded: a\r\n\r\n",
        "GET /screen HTTP/1.1\r\nHost: a\r\n folded: on\r\n\r\n",
        "GET /screen HTTP/1.1\r\nHost: a\r\n\tfolded\r\n\r\n",
        "GET /screen HTTP/1.1\r\n Host: a\r\n\r\n",  // a blank before the first field
        "GET /screen HTTP/1.1\r\nHo\"st: a\r\n\r\n",
    };
    for (const auto& raw : rows) EXPECT_EQ(ask(server.port, raw), refusal_reply(400, "bad request")) << raw;
    EXPECT_EQ(handled, 0);
    // Names of every token character, and blanks after the colon, are fine.
    EXPECT_EQ(body_of(ask(server.port, "GET /t HTTP/1.1\r\nX-a.b_c~1!#$%&'*+^`|: v\r\nHost:\t h \r\n\r\n")),
              "GET|/t||0|local|h|");
}

// A request that could be read more than one way, or that names no method of HTTP, is refused with 400
// and never reaches the handler (before, FOO was served as if it were GET, and a line without a colon
// was passed over).
TEST_F(ServerTest, UnknownMethodsAndFieldsWithoutANameAre400) {
    start();
    const std::string rows[] = {
        "FOO /screen HTTP/1.1\r\nHost: h\r\n\r\n",
        "get /events HTTP/1.1\r\n\r\n",  // methods are case-sensitive: this is not GET
        "Get /screen HTTP/1.1\r\n\r\n",
        "POSTX /mic HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
        "GET /screen HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n",
        "GET /screen HTTP/1.1\r\nHost h\r\n\r\n",
        "GET /screen HTTP/1.1\r\n: no name\r\n\r\n",
        "POST /b HTTP/1.1\r\nContent-Length 3\r\n\r\nabc",
    };
    for (const auto& raw : rows) EXPECT_EQ(ask(server.port, raw), refusal_reply(400, "bad request")) << raw;
    EXPECT_EQ(handled, 0);
    // Every method of HTTP reaches the handler as it came.
    for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"})
        EXPECT_EQ(body_of(ask(server.port, std::string(m) + " /m HTTP/1.1\r\nHost: h\r\n\r\n")),
                  std::string(m) + "|/m||0|local|h|")
            << m;
}

TEST_F(ServerTest, BodyOfSixteenMebibytesIsRead) {
    start();
    const std::string body(16777216, 'b');
    os_socket s = dial(server.port);
    std::thread sender([&] { put(s, "POST /big HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + body); });
    std::string got = read_all(s);
    sender.join();
    os_close(s);
    EXPECT_EQ(body_of(got), "POST|/big||16777216|local||");
}

// Bytes that cannot be a request are answered 400 as soon as they are seen, whether or not a blank line
// ever follows (another protocol's hello, binary garbage, lines ended by LF alone), and never reach the
// handler. The header deadline is long here: none of them may wait for it.
TEST_F(ServerTest, MalformedRequestsAreRefusedAtOnce) {
    server.limits.header_timeout_ms = 5000;
    start();
    const std::string rows[] = {
        "GET\r\n\r\n",
        "GET /x\r\nHost: a b\r\n\r\n",  // the request line needs two blanks
        " GET / HTTP/1.1\r\n\r\n",         // no method
        "G(T / HTTP/1.1\r\n\r\n",          // a method is a token
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello, no line end
        std::string("\x00\x01\x02\r\n\r\n", 7),
        "GET /a\x01" "b HTTP/1.1\r\n\r\n",  // a control byte in the request line
        "GET / HTTP/1.1\n\n",             // lines ended by LF alone
        "GET / HTTP/1.1\r\nHost: a\n",
        "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",  // a CR without its LF
        std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26),
    };
    for (const auto& raw : rows) EXPECT_EQ(ask(server.port, raw), refusal_reply(400, "bad request")) << raw.substr(0, 40);
    EXPECT_EQ(handled, 0);
    // A header block that ends just under the limit is served, and so are a tab in a field and a target
    // with UTF-8 bytes as they came.
    std::string pad(60000 - 40, 'y');
    std::string raw = "GET /long HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n";
    EXPECT_EQ(body_of(ask(server.port, raw)), "GET|/long||0|local||");
    EXPECT_EQ(body_of(ask(server.port, "GET /말 HTTP/1.1\r\nHost:\ta\t\r\n\r\n")), "GET|/말||0|local|a|");
    // The body is the route's: binary bytes in it, arriving with the header block, are not judged.
    const std::string binary("POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\n\x00\n\r\x16", 43);
    EXPECT_EQ(body_of(ask(server.port, binary)), "POST|/b||4|local||");
}

// Requests too large to read, or whose body length could be read two ways, are answered with their
// status (not a connection that just ends), and never reach the handler.
TEST_F(ServerTest, OversizedOrAmbiguousRequestsGetTheirStatus) {
    start();
    const std::pair<std::string, std::string> rows[] = {
        {"GET / HTTP/1.1\r\nX-Pad: " + std::string(70000, 'x'), refusal_reply(431, "header too large")},
        {"GET /" + std::string(70000, 'u'), refusal_reply(414, "address too long")},  // the line never ends
        {"GET /" + std::string(9000, 'u') + " HTTP/1.1\r\n\r\n", refusal_reply(414, "address too long")},
        {"POST /b HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", refusal_reply(413, "request too large")},
        {"POST /b HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", refusal_reply(400, "bad request")},
        {"POST /b HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nabcde", refusal_reply(400, "bad request")},
        {"POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
         refusal_reply(400, "bad request")},
        {"POST /b HTTP/1.1\r\nContent-Length: 3\r\nTRANSFER-ENCODING: chunked\r\n\r\nabc",
         refusal_reply(400, "bad request")},
        {"POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         refusal_reply(501, "bodies need a Content-Length")},
    };
    for (const auto& [raw, reply] : rows) EXPECT_EQ(ask(server.port, raw), reply) << raw.substr(0, 60);
    EXPECT_EQ(handled, 0);
    // A target of 8 KiB is still read.
    const std::string target = "/" + std::string(8191, 'u');
    EXPECT_EQ(body_of(ask(server.port, "GET " + target + " HTTP/1.1\r\n\r\n")), "GET|" + target + "||0|local||");
}

// A request begun and not finished is answered: 400 when its peer ends it, 408 when it runs out of
// time (the deadlines are short here). A connection that never sent a byte just ends.
TEST_F(ServerTest, PeerLeavingOrStallingIsAnswered) {
    server.limits.header_timeout_ms = 300;
    server.limits.io_timeout_ms = 300;
    start();
    struct row {
        const char* what;
        std::string sent;
        bool ends_its_side;
        std::string reply;
    };
    const std::string timeout = refusal_reply(408, "the request took too long");
    const std::string bad = refusal_reply(400, "bad request");
    const row rows[] = {
        {"ends before the body is complete", "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, bad},
        {"ends inside the header block", "GET / HTTP/1.1\r\nHost: a", true, bad},
        {"never finishes the header block", "GET / HTTP/1.1\r\nHost: slow", false, timeout},
        {"falls silent in the middle of the body", "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false,
         timeout},
        {"sends nothing and ends", "", true, ""},
        {"sends nothing", "", false, ""},
    };
    for (const row& r : rows) {
        os_socket s = dial(server.port);
        put(s, r.sent);
        if (r.ends_its_side) os_shutdown_send(s);
        EXPECT_EQ(read_all(s), r.reply) << r.what;
        os_close(s);
    }
    EXPECT_EQ(handled, 0);
}

// The header deadline counts from the connection, however the bytes trickle in.
TEST_F(ServerTest, AHeaderTrickledInPastItsDeadlineGets408) {
    server.limits.header_timeout_ms = 400;
    start();
    os_socket s = dial(server.port);
    const std::string line = "GET / HTTP/1.1\r\nX: ";
    put(s, line);
    // A byte every 50 ms keeps the connection from falling silent; the deadline still ends it.
    std::atomic<bool> done{false};
    std::thread drip([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            put(s, "a");
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_EQ(read_all(s), refusal_reply(408, "the request took too long"));
    done = true;
    drip.join();
    os_close(s);
    EXPECT_EQ(handled, 0);
}

// Connections that are being served (here: two event streams) hold their slots; over the cap a new
// connection waits for one, and is answered 503 when none comes in time; the program keeps serving once a
// slot is free.
TEST_F(ServerTest, ConnectionCap) {
    server.limits.connections = 2;
    server.limits.slot_wait_ms = 300;
    start();
    const auto [a, b] = two_streams();
    ASSERT_NE(b, os_no_socket);
    EXPECT_EQ(ask(server.port, "GET /over HTTP/1.1\r\n\r\n"),
              refusal_reply(503, "busy: too many connections, try again"));
    os_close(a);
    EXPECT_TRUE(
        eventually([&] { return body_of(ask(server.port, "GET /ok HTTP/1.1\r\n\r\n")) == "GET|/ok||0|local||"; }));
    os_close(b);
    std::lock_guard lk(log_mutex);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].find("refusing"), std::string::npos) << logged[0];
}

TEST_F(ServerTest, StopEndsStreamsAndWaitsForHandlers) {
    std::atomic<bool> release{false}, finished{false}, entered{false};
    server.handler = [&](const morvel_request&) {
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
        return morvel_reply{};
    };
    start();
    os_socket stream = dial(server.port);
    put(stream, "GET /events?audio=1 HTTP/1.1\r\n\r\n");
    os_socket busy = dial(server.port);
    put(busy, "GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1 && entered; }));
    std::thread stopper([&] { server.stop(); });
    std::this_thread::sleep_for(50ms);
    release = true;
    stopper.join();
    EXPECT_TRUE(finished) << "stop returned before the handler did";
    EXPECT_EQ(server.listeners(), 0);
    EXPECT_FALSE(server.running);
    // The stream got its header and then the end of the connection.
    std::string s = read_all(stream);
    EXPECT_TRUE(s.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream")) << s;
    os_close(stream);
    os_close(busy);
    server.stop();  // a second stop does nothing
    std::string why;
    EXPECT_FALSE(server.reopen(false, why));
    EXPECT_EQ(why, "not running");
    // And the server can start again.
    start();
    EXPECT_EQ(body_of(ask(server.port, "GET / HTTP/1.1\r\n\r\n")), "");
}

TEST_F(ServerTest, StartOnTakenPortFails) {
    start();
    morvel_server other;
    std::string why;
    other.local_only = true;
    EXPECT_FALSE(other.start(server.port, why));
    EXPECT_EQ(why, "port " + std::to_string(server.port) + " is in use by another program");
}

// Listens on every address for a moment; the test's traffic stays on loopback.
TEST_F(ServerTest, ReopenSwitchesAddresses) {
    start_outside_outgoing_ports();
    std::string why;
    ASSERT_TRUE(server.reopen(false, why)) << why;
    EXPECT_FALSE(server.local_only);
    EXPECT_EQ(body_of(ask(server.port, "GET /all HTTP/1.1\r\n\r\n")), "GET|/all||0|local||");
    ASSERT_TRUE(server.reopen(true, why)) << why;
    EXPECT_TRUE(server.local_only);
    EXPECT_EQ(body_of(ask(server.port, "GET /local HTTP/1.1\r\n\r\n")), "GET|/local||0|local||");
    // Several switches at once from different threads are taken one after the other.
    std::vector<std::thread> t;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        t.emplace_back([&, i] {
            std::string w;
            ok += server.reopen(i % 2 == 0, w);
        });
    for (auto& x : t) x.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(body_of(ask(server.port, "GET /after HTTP/1.1\r\n\r\n")), "GET|/after||0|local||");
}

// Windows lets a program listen on every address beside one that holds the port on 127.0.0.2 alone, so
// this fallback is a Linux case.
#ifndef _WIN32
TEST_F(ServerTest, ReopenFallsBackWhenAllAddressesAreTaken) {
    start();
    // Another program holds the port on 127.0.0.2, so listening on every address can't be had.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.port));
    a.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    std::string why;
    EXPECT_FALSE(server.reopen(false, why));
    EXPECT_EQ(why, "port " + std::to_string(server.port) + " is in use by another program");
    EXPECT_TRUE(server.local_only);
    EXPECT_EQ(body_of(ask(server.port, "GET /back HTTP/1.1\r\n\r\n")), "GET|/back||0|local||");
    ::close(other);
}
#endif

TEST(ServerText, QueryParameters) {
    struct row {
        const char* query;
        const char* name;
        std::string value;
    };
    const row rows[] = {
        {"a=1&a=2", "a", "1"},
        {"b=1&a", "a", ""},
        {"a=x+y%41%4", "a", "x yA%4"},
        {"A=1", "a", ""},
        {"", "a", ""},
        {"text=http%3A%2F%2F10.0.0.5%3A8080%2F", "text", "http://10.0.0.5:8080/"},
        {"a=%e2%82%ac", "a", "\xE2\x82\xAC"},
        {"a=%zz", "a", "%zz"},  // an escape without two hex digits stays literal (never a NUL)
        {"a=%4g", "a", "%4g"},
        {"a=%-1x", "a", "%-1x"},
        {"a=1%", "a", "1%"},
        {"a=%4&b=2", "a", "%4"},  // the escape may not reach into the next parameter
        {"x=1&&a=5", "a", "5"},
        {"a==b", "a", "=b"},
        {"a%3D=1", "a=", ""},  // keys are not decoded
    };
    for (const auto& r : rows) {
        morvel_request rq;
        rq.query = r.query;
        EXPECT_EQ(rq.q(r.name), r.value) << r.query;
    }
}

TEST(ServerText, Json) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "\"\""},
        {"\t\"\x01", "\"\\t\\\"\\u0001\""},
        {"a\\b\nc\rd", "\"a\\\\b\\nc\\rd\""},
        {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"\xEC\x95\x88\xEB\x85\x95 </script>", "\"\xEC\x95\x88\xEB\x85\x95 </script>\""},
        // JSON is UTF-8: every byte that starts no well-formed character becomes U+FFFD.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xEC\x95", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // a character cut short
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // an overlong form
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xF0\x9F\x99\x82\xF4\x90\x80\x80", "\"\xF0\x9F\x99\x82\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(morvel_json(in), out);
}

TEST(ServerText, Base64) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
        {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(morvel_base64(in.data(), in.size()), out);
}

namespace {

// A client connection from another loopback address (127.0.0.N stands in for a device on the network).
os_socket dial_from(int port, int n) {
    os_socket s = os_connect_loopback(port, n);
    if (s != os_no_socket) os_tune_connection(s, 10000);
    return s;
}

// The PC is 127.0.0.1 alone; other loopback addresses stand in for devices on the network.
bool only_127_0_0_1(const os_peer& p) { return p.ipv4 && p.octet[0] == 127 && p.octet[3] == 1; }

// One request's whole reply, sent from 127.0.0.n (1: the PC).
std::string ask_from(int port, int n, const std::string& raw) {
    os_socket s = n == 1 ? dial(port) : dial_from(port, n);
    put(s, raw);
    std::string r = read_all(s);
    os_close(s);
    return r;
}

// n connections from the PC that each send what request(i) gives and stay open.
std::vector<os_socket> crowd(int port, int n, const std::function<std::string(int)>& request) {
    std::vector<os_socket> held;
    for (int i = 0; i < n; ++i) {
        os_socket s = dial(port);
        EXPECT_NE(s, os_no_socket);
        put(s, request(i));
        held.push_back(s);
    }
    return held;
}

}  // namespace

// A request that comes promptly never loses its slot to a newcomer: here every slot is taken by a
// connection whose request has not come yet, and a fifth connection waits for a slot instead of taking
// the oldest one's (whose request, arriving a moment later, was closed without a reply before).
TEST_F(ServerTest, APromptRequestIsNeverDroppedForANewcomer) {
    server.limits.connections = 4;
    server.limits.kept_for_pc = 2;
    server.limits.per_peer = 2;
    server.limits.evict_after_ms = 600000;  // nobody is slow in this test
    server.limits.slot_wait_ms = 600000;
    start();
    std::vector<os_socket> early;
    for (int i = 0; i < 4; ++i) early.push_back(dial(server.port));
    os_socket late = dial(server.port);
    put(late, "GET /late HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 4; ++i) put(early[size_t(i)], "GET /early" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(body_of(read_all(early[size_t(i)])), "GET|/early" + std::to_string(i) + "||0|local||") << i;
    for (os_socket s : early) os_close(s);
    EXPECT_EQ(body_of(read_all(late)), "GET|/late||0|local||");
    os_close(late);
}

// A flood of prompt requests from the PC, far more than its slots: each one is answered (they wait
// their turn for a slot), none is closed without a reply.
TEST_F(ServerTest, ALoopbackFloodOfPromptRequestsIsAllAnswered) {
    server.limits.connections = 8;
    server.limits.kept_for_pc = 4;
    server.limits.per_peer = 4;
    server.limits.waiting = 400;
    start();
    // Every request is sent whole as soon as its connection is made, all of them before any reply is read
    // (the server closes each connection once it has answered, so unread replies hold no slot).
    constexpr int flood = 200;
    std::vector<os_socket> socks;
    for (int i = 0; i < flood; ++i) {
        socks.push_back(dial(server.port));
        put(socks.back(), "GET /f" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < flood; ++i) {
        EXPECT_EQ(body_of(read_all(socks[size_t(i)])), "GET|/f" + std::to_string(i) + "||0|local||") << i;
        os_close(socks[size_t(i)]);
    }
}

// A request that has gone too long without coming whole gives its slot up to a newcomer, and is told to
// try again instead of being closed without a reply.
TEST_F(ServerTest, ASlowRequestThatGivesItsSlotUpIsAnswered) {
    one_slot();
    server.limits.evict_after_ms = 200;
    server.limits.slot_wait_ms = 600000;
    start();
    const struct {
        const char* what;
        std::string sent;
    } rows[] = {
        {"header under way", "GET /slow HTTP/1.1\r\nHost: x\r\n"},
        {"body under way", "POST /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"},
    };
    for (const auto& r : rows) {
        os_socket slow = dial(server.port);
        put(slow, r.sent);
        // The newcomer waits until the slow one's time is up, then takes its slot and is served.
        EXPECT_EQ(body_of(ask(server.port, "GET /late HTTP/1.1\r\n\r\n")), "GET|/late||0|local||") << r.what;
        EXPECT_EQ(read_all(slow), refusal_reply(503, "busy: too many connections, try again")) << r.what;
        os_close(slow);
    }
}

// Connections that ask nothing (a browser's spare ones, or a crowd that connects first and asks later)
// hold no slot: a request that comes meanwhile is served at once. Before, they held every slot, and the
// request waited for one until it was refused. (That they are closed without a word when their time for
// a first byte is up is shown above.)
TEST_F(ServerTest, ConnectionsThatAskNothingHoldNoSlot) {
    one_slot();
    server.limits.evict_after_ms = 600000;
    server.limits.slot_wait_ms = 300;
    start();
    std::vector<os_socket> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(dial(server.port));
    EXPECT_EQ(body_of(ask(server.port, "GET /asked HTTP/1.1\r\n\r\n")), "GET|/asked||0|local||");
    for (os_socket s : silent) os_close(s);
    EXPECT_EQ(handled, 1);
}

// Too many waiting: the address with the most of them lets its oldest go, with 503 for a request it
// had sent; the newcomer waits on and is served once a slot is free.
TEST_F(ServerTest, AWaiterPushedOutIsAnswered) {
    server.limits.connections = 2;
    server.limits.waiting = 1;
    server.limits.slot_wait_ms = 600000;
    start();
    const auto [a, b] = two_streams();
    ASSERT_NE(b, os_no_socket);
    os_socket first = dial(server.port);
    put(first, "GET /first HTTP/1.1\r\n\r\n");
    os_socket second = dial(server.port);
    put(second, "GET /second HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_all(first), refusal_reply(503, "busy: too many connections, try again"));
    os_close(a);
    EXPECT_EQ(body_of(read_all(second)), "GET|/second||0|local||");
    os_close(first);
    os_close(second);
    os_close(b);
}

// Devices on the network that hold many half-sent requests open can neither lock out the PC (its room
// screen and API keep slots of their own) nor, one device alone, the other devices.
TEST_F(ServerTest, SlowDevicesCannotLockOutThePCOrEachOther) {
    server.is_pc = only_127_0_0_1;
    start();
    std::vector<os_socket> held;
    // One device: 300 half-sent requests.
    for (int i = 0; i < 300; ++i) {
        os_socket s = dial_from(server.port, 2);
        ASSERT_NE(s, os_no_socket);
        put(s, "GET /slow HTTP/1.1\r\nHost: x\r\n");
        held.push_back(s);
    }
    // Another device is still served.
    {
        os_socket s = dial_from(server.port, 3);
        ASSERT_NE(s, os_no_socket);
        put(s, "GET /phone HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(read_all(s)), "GET|/phone||0|remote||");
        os_close(s);
    }
    // Eight devices, 40 half-sent requests each: more than every slot that is not kept for the PC.
    for (int d = 4; d < 12; ++d)
        for (int i = 0; i < 40; ++i) {
            os_socket s = dial_from(server.port, d);
            ASSERT_NE(s, os_no_socket);
            put(s, "GET /slow HTTP/1.1\r\nHost: x\r\n");
            held.push_back(s);
        }
    // The PC's room screen: every one of its requests is answered.
    int answered = 0;
    for (int i = 0; i < 46; ++i)
        if (body_of(ask(server.port, "GET /screen HTTP/1.1\r\n\r\n")) == "GET|/screen||0|local||") ++answered;
    EXPECT_EQ(answered, 46);
    for (os_socket s : held) os_close(s);
}

// A listener that hangs up frees its stream slot long before the next keep-alive would find out.
TEST_F(ServerTest, AStreamWhosePeerHungUpIsDroppedAtOnce) {
    server.limits.keep_alive_ms = 600000;  // no keep-alive in this test's lifetime
    start();
    os_socket s = dial(server.port);
    put(s, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    os_close(s);
    EXPECT_TRUE(eventually([&] { return server.listeners() == 0; }));  // 10 s at most, not 600
}

// One device's event streams over the cap get 503 "too many listeners"; the PC's screen is not counted
// among them (a crowd of phones cannot keep it out), and a slot is free again once a stream has gone.
TEST_F(ServerTest, StreamCap) {
    server.is_pc = only_127_0_0_1;
    server.limits.streams = 1;
    start();
    os_socket a = dial_from(server.port, 2);
    put(a, "GET /events HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    const std::string refused = ask_from(server.port, 3, "GET /events?audio=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused,
              "HTTP/1.1 503 Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\ntoo many listeners");
    EXPECT_EQ(body_of(ask(server.port, "GET /still HTTP/1.1\r\n\r\n")), "GET|/still||0|local||");
    os_socket screen = dial(server.port);
    put(screen, "GET /events HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server.listeners() == 2 && server.phone_listeners() == 1; }));
    os_close(a);
    // The slot is free again once the stream has gone.
    ASSERT_TRUE(eventually([&] { return server.phone_listeners() == 0; }));
    os_socket b = dial_from(server.port, 3);
    put(b, "GET /events HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server.phone_listeners() == 1; }));
    os_close(b);
    os_close(screen);
}

namespace {

// True once the server has closed the connection whole: a byte sent then meets a reset. (After a reply
// the server only stops sending and reads on while it waits for the peer to close.)
bool closed_by_server(os_socket s) {
    char byte = 'x';
    return os_send(s, &byte, 1) <= 0;
}

std::string open_stream_from(int port, int n, os_socket& s) {
    s = n == 1 ? dial(port) : dial_from(port, n);
    put(s, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("retry: 1000\n\n") && os_recv(s, &c, 1) == 1) head += c;
    return head;
}

}  // namespace

// A refused event stream is closed at once: its slot is not held while the server waits for the peer.
TEST_F(ServerTest, ARefusedStreamIsClosedAtOnce) {
    server.is_pc = only_127_0_0_1;
    server.limits.streams = 1;
    server.limits.linger_ms = 600000;  // an answered request waits this long for its peer to close
    start();
    os_socket a = os_no_socket;
    ASSERT_TRUE(open_stream_from(server.port, 2, a).ends_with("retry: 1000\n\n"));
    os_socket b = dial_from(server.port, 3);
    put(b, "GET /events HTTP/1.1\r\n\r\n");
    char buf[256];
    std::string got;
    for (long n; !got.ends_with("too many listeners") && (n = os_recv(b, buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    ASSERT_TRUE(got.starts_with("HTTP/1.1 503 Error")) << got;
    // The peer keeps its side open; the server has let the connection go all the same.
    EXPECT_TRUE(eventually([&] { return closed_by_server(b); }));
    os_close(b);
    os_close(a);
}

// Gates see a request's line and headers before its body: a route kept to the PC refuses a phone, and
// a body over a route's cap is refused, without a byte of the body being waited for or read.
TEST_F(ServerTest, AGateRefusesBeforeTheBodyIsRead) {
    server.is_pc = only_127_0_0_1;
    std::atomic<int> gated{0};
    server.gate = [&](const morvel_request& rq, unsigned long long length) {
        ++gated;
        EXPECT_TRUE(rq.body.empty());
        if (rq.path == "/pc-only" && !rq.local) return morvel_reply{403, "text/plain", "only on the computer"};
        if ((rq.path == "/small" || rq.path == "/events") && length > 10)
            return morvel_reply{413, "text/plain", "too large"};
        return morvel_reply{0, "", ""};
    };
    start();
    // The bodies below never come.
    auto headers_only = [&](int from, const std::string& head) { return ask_from(server.port, from, head); };
    // A phone's 16 MiB for a PC-only route: refused from the headers (the server would otherwise wait
    // for the body and answer nothing).
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(headers_only(2, "POST /pc-only HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n"),
                  "HTTP/1.1 403 Error\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
                  "Cache-Control: no-store\r\nConnection: close\r\n\r\nonly on the computer");
    EXPECT_EQ(body_of(headers_only(1, "POST /small HTTP/1.1\r\nContent-Length: 11\r\n\r\n")), "too large");
    EXPECT_EQ(handled, 0);
    // An event stream's request is gated too: a phone's 16 MiB sent with it is refused from the headers
    // instead of being read (and held while the stream lasts).
    EXPECT_EQ(body_of(headers_only(2, "GET /events HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n")), "too large");
    EXPECT_EQ(handled, 0);
    // What the gate lets through is read and handled as before, and streams open as before.
    EXPECT_EQ(body_of(ask(server.port, "POST /small HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789")),
              "POST|/small||10|local||");
    EXPECT_EQ(body_of(headers_only(2, "POST /open HTTP/1.1\r\nContent-Length: 0\r\n\r\n")), "POST|/open||0|remote||");
    EXPECT_EQ(handled, 2);
    const int before = gated;
    os_socket s = os_no_socket;
    EXPECT_TRUE(open_stream_from(server.port, 2, s).starts_with("HTTP/1.1 200 OK"));
    os_close(s);
    EXPECT_EQ(gated, before + 1);
    EXPECT_EQ(handled, 2);
}

// A crowd of slow requests from the PC itself (a runaway page or program) holds no more than the PC's
// kept slots and its share of the others: the phones are served, and so is the room screen, whose
// requests take the slots of the crowd's oldest requests that never finished.
TEST_F(ServerTest, ALoopbackCrowdOfSlowRequestsLocksOutNobody) {
    server.is_pc = only_127_0_0_1;
    start();
    const std::vector<os_socket> held = crowd(server.port, 300, [](int i) -> std::string {
        return i % 2 ? "GET /slow HTTP/1.1\r\nHost: x\r\n" : "POST /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\nab";
    });
    for (int d = 2; d < 6; ++d)
        EXPECT_EQ(body_of(ask_from(server.port, d, "GET /phone HTTP/1.1\r\n\r\n")), "GET|/phone||0|remote||") << d;
    // The room screen: every one of its requests is answered.
    int answered = 0;
    for (int i = 0; i < 100; ++i)
        if (body_of(ask(server.port, "GET /screen HTTP/1.1\r\n\r\n")) == "GET|/screen||0|local||") ++answered;
    EXPECT_EQ(answered, 100);
    // The crowd's oldest requests were the first to go.
    EXPECT_TRUE(eventually([&] { return closed_by_server(held.front()); }));
    for (os_socket s : held) os_close(s);
}

// A crowd of event streams from the PC: each address keeps its newest few, so slots stay free for the
// phones and the PC, and the room screen's own stream, opened last, receives the talk.
TEST_F(ServerTest, ALoopbackCrowdOfStreamsLocksOutNobody) {
    server.is_pc = only_127_0_0_1;
    start();
    const std::vector<os_socket> held =
        crowd(server.port, 600, [](int) { return "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"; });
    for (int d = 2; d < 6; ++d)
        EXPECT_EQ(body_of(ask_from(server.port, d, "GET /phone HTTP/1.1\r\n\r\n")), "GET|/phone||0|remote||") << d;
    EXPECT_TRUE(eventually(
        [&] { return body_of(ask(server.port, "GET /screen HTTP/1.1\r\n\r\n")) == "GET|/screen||0|local||"; }));
    // Every crowd stream has been taken in before the screen's opens: each gets its head (or a refusal)
    // once the server accepts it. A connection the system's full accept queue left waiting lands later,
    // and as the address's newest stream it would end the screen's.
    for (os_socket s : held) {
        std::string head;
        char c;
        while (!head.ends_with("retry: 1000\n\n") && os_recv(s, &c, 1) == 1) head += c;
    }
    // (A slot of the PC's may still be held by a crowd stream that is ending.)
    os_socket screen = os_no_socket;
    ASSERT_TRUE(eventually([&] {
        if (screen != os_no_socket) os_close(screen);
        return open_stream_from(server.port, 1, screen).ends_with("retry: 1000\n\n");
    }));
    os_socket phone = os_no_socket;
    ASSERT_TRUE(open_stream_from(server.port, 2, phone).ends_with("retry: 1000\n\n"));
    EXPECT_TRUE(eventually([&] { return server.listeners() <= int(server.limits.streams_per_peer) + 1; }));
    server.send("en", "{\"said\":1}", true, false);
    for (os_socket s : {screen, phone}) {
        // The first message that is not a keep-alive comment (a slow machine may have sent one by now).
        std::string got;
        char c;
        do {
            got.clear();
            while (!got.ends_with("\n\n") && os_recv(s, &c, 1) == 1) got += c;
        } while (got.starts_with(": "));
        EXPECT_EQ(got, "event: en\ndata: {\"said\":1}\n\n") << (s == screen ? "the screen's stream" : "the phone's stream");
    }
    os_close(screen);
    os_close(phone);
    for (os_socket s : held) os_close(s);
}

// The PC's own requests that are being answered (here: 300 held by a slow handler) hold no more
// than the kept slots and the PC's share of the others: the phones keep the rest.
TEST_F(ServerTest, TheBusyPCHoldsOnlyItsShareOfTheSlots) {
    server.is_pc = only_127_0_0_1;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> holding{0};
    server.handler = [&](const morvel_request& rq) {
        if (rq.path == "/hold") {
            ++holding;
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return release; });
        }
        return morvel_reply{200, "text/plain", rq.local ? "pc" : "phone"};
    };
    start();
    std::vector<os_socket> held;
    // The held handlers are let go however the test ends, and the server stops (waiting for them, and for
    // the requests that waited for a slot meanwhile) before what the handler uses is gone.
    const std::shared_ptr<void> let_go(nullptr, [&](void*) {
        {
            std::lock_guard lk(m);
            release = true;
        }
        cv.notify_all();
        for (os_socket s : held) os_close(s);
        server.stop();
    });
    held = crowd(server.port, 300, [](int) { return "GET /hold HTTP/1.1\r\n\r\n"; });
    const int pc_slots = int(server.limits.kept_for_pc + server.limits.per_peer);
    ASSERT_TRUE(eventually([&] { return holding >= pc_slots; }));
    for (int d = 2; d < 6; ++d)
        EXPECT_EQ(body_of(ask_from(server.port, d, "GET /phone HTTP/1.1\r\n\r\n")), "phone") << d;
    EXPECT_EQ(holding, pc_slots);
    // The refusals of those that found no slot name how many connections are open: the PC's share, not
    // every slot there is.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(log_mutex);
        return !logged.empty();
    }));
    std::lock_guard lk(log_mutex);
    EXPECT_EQ(logged[0], "web server: " + std::to_string(pc_slots) + " connections open; refusing more");
}

// 300 connections from the PC that connect first and then each ask, as browsers open spare connections:
// every one gets a reply, what it asked for or 503 "busy: ... try again", and none is closed without a
// byte (before, 172 of them were, pushed out of the line for a slot before they had asked anything).
TEST_F(ServerTest, AFloodThatConnectsFirstAndAsksLaterIsAllAnswered) {
    start();
    constexpr int flood = 300;
    std::vector<os_socket> socks;
    for (int i = 0; i < flood; ++i) socks.push_back(dial(server.port));
    for (int i = 0; i < flood; ++i) put(socks[size_t(i)], "GET /api/state HTTP/1.1\r\n\r\n");
    int served = 0;
    for (os_socket s : socks) {
        const std::string got = read_all(s);
        os_close(s);
        if (body_of(got) == "GET|/api/state||0|local||")
            ++served;
        else
            EXPECT_EQ(got, refusal_reply(503, "busy: too many connections, try again"));
    }
    EXPECT_GE(served, int(server.limits.kept_for_pc + server.limits.per_peer));
}

// The room screen's requests are served behind 300 sockets from the PC that hold their connections,
// half of them asking nothing and half trickling a request in: those that ask nothing hold no slot, and
// a trickling request gives its slot up to one that has come whole. (The patience for slow requests in
// general is endless here, so only that lets the screen in; before, it waited for a slot until it was
// refused.)
TEST_F(ServerTest, TheScreenIsServedBehindSilentAndTricklingSockets) {
    server.limits.evict_after_ms = 600000;
    server.limits.slot_wait_ms = 5000;
    start();
    const std::vector<os_socket> held =
        crowd(server.port, 300, [](int i) -> std::string { return i % 2 ? "" : "GET /slow HTTP/1.1\r\nHost: x\r\n"; });
    int answered = 0;
    for (int i = 0; i < 20; ++i)
        if (body_of(ask(server.port, "GET /screen HTTP/1.1\r\n\r\n")) == "GET|/screen||0|local||") ++answered;
    EXPECT_EQ(answered, 20);
    for (os_socket s : held) os_close(s);
}
