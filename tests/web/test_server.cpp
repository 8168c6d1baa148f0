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
    // A second request on the same connection is never answered: one reply, then the end. (Its bytes,
    // arriving with the first, are part of the first one's body.)
    std::string got = ask(server.port, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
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
        {"get /events HTTP/1.1\r\n\r\n", "get|/events||0|local||"},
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
        int seen;  // body bytes the handler got, -1 for no reply
    };
    const row rows[] = {
        {"Content-Length: 5", "hello", 5},    {"CONTENT-LENGTH: 3", "abc", 3},
        {"Content-Length : 5", "", 0},  // a blank before the colon is another field
        {"X-Content-Length: 5", "", 0},       {"Content-Length:007", "1234567", 7},
        {"Content-Length:   4x", "abcd", 4},  {"Content-Length: abc", "", 0},
        {"Content-Length: 16777217", "", -1}, {"Content-Length: 99999999999999999999999999", "", -1},
    };
    for (const auto& r : rows) {
        std::string got = ask(server.port, "POST /b HTTP/1.1\r\nHost: h\r\n" + r.header + "\r\n\r\n" + r.body);
        if (r.seen < 0)
            EXPECT_EQ(got, "") << r.header;
        else
            EXPECT_EQ(body_of(got), "POST|/b||" + std::to_string(r.seen) + "|local|h|") << r.header;
    }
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

TEST_F(ServerTest, MalformedOrOversizedRequestsGetNoReply) {
    start();
    const std::string rows[] = {
        "GET / HTTP/1.1\r\nX-Pad: " + std::string(70000, 'x'),  // no blank line within 64 KiB
        "GET\r\n\r\n",
        "GET /x\r\nHost: a b\r\n\r\n",  // the request line needs two blanks
    };
    for (const auto& raw : rows) EXPECT_EQ(ask(server.port, raw), "") << raw.substr(0, 40);
    EXPECT_EQ(handled, 0);
    // A header block that ends just under the limit is served.
    std::string pad(60000 - 40, 'y');
    std::string raw = "GET /long HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n";
    EXPECT_EQ(body_of(ask(server.port, raw)), "GET|/long||0|local||");
}

TEST_F(ServerTest, PeerLeavingOrStallingGetsNoReply) {
    server.limits.header_timeout_ms = 300;
    server.limits.io_timeout_ms = 300;
    start();
    // Closes its side before the body is complete.
    os_socket s = dial(server.port);
    put(s, "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    os_shutdown_send(s);
    EXPECT_EQ(read_all(s), "");
    os_close(s);
    // Never finishes the header block.
    s = dial(server.port);
    put(s, "GET / HTTP/1.1\r\nHost: slow");
    EXPECT_EQ(read_all(s), "");
    os_close(s);
    // Falls silent in the middle of the body.
    s = dial(server.port);
    put(s, "POST /b HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(read_all(s), "");
    os_close(s);
    EXPECT_EQ(handled, 0);
}

TEST_F(ServerTest, ConnectionCap) {
    server.limits.connections = 2;
    start();
    os_socket idle1 = dial(server.port), idle2 = dial(server.port);
    // Over the cap a connection is closed unanswered; the program keeps serving.
    EXPECT_EQ(ask(server.port, "GET /over HTTP/1.1\r\n\r\n"), "");
    os_close(idle1);
    EXPECT_TRUE(
        eventually([&] { return body_of(ask(server.port, "GET /ok HTTP/1.1\r\n\r\n")) == "GET|/ok||0|local||"; }));
    os_close(idle2);
    std::lock_guard lk(log_mutex);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].find("refusing"), std::string::npos) << logged[0];
}

TEST_F(ServerTest, StreamCap) {
    server.limits.streams = 1;
    server.limits.keep_alive_ms = 100;  // a closed stream is noticed at its next write
    start();
    os_socket a = dial(server.port);
    put(a, "GET /events HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    const std::string refused = ask(server.port, "GET /events?audio=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused,
              "HTTP/1.1 503 Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\ntoo many listeners");
    EXPECT_EQ(body_of(ask(server.port, "GET /still HTTP/1.1\r\n\r\n")), "GET|/still||0|local||");
    os_close(a);
    // The slot is free again once the stream has gone.
    ASSERT_TRUE(eventually([&] { return server.listeners() == 0; }));
    os_socket b = dial(server.port);
    put(b, "GET /events HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server.listeners() == 1; }));
    os_close(b);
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

}  // namespace

// Devices on the network that hold many half-sent requests open can neither lock out the PC (its room
// screen and API keep slots of their own) nor, one device alone, the other devices.
TEST_F(ServerTest, SlowDevicesCannotLockOutThePCOrEachOther) {
    server.is_pc = [](const os_peer& p) { return p.ipv4 && p.octet[0] == 127 && p.octet[3] == 1; };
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
