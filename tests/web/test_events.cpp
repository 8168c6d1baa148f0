// Event stream (history, audio-only events, keep-alives, slow clients, stop) over loopback, the wire
// text of every event sender, and the log sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "web/events.h"
#include "web/server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "web/transcript.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string stream_header =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\nretry: 1000\n\n";

std::string ev(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

using morvel_test::eventually;

// One event-stream client on a raw socket; reads give up after 10 s so a fault fails, not hangs.
struct stream_client {
    os_socket s = os_no_socket;
    stream_client(int port, const std::string& target) {
        s = os_connect_loopback(port);
        os_tune_connection(s, 10000);
        std::string rq = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        os_send(s, rq.data(), rq.size());
    }
    ~stream_client() { os_close(s); }
    // Exactly n bytes, or fewer when the stream ends first.
    std::string read(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            long r = os_recv(s, out.data() + got, n - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    // Everything up to and including needle, or all that came before the stream ended.
    std::string read_until(const std::string& needle) {
        std::string out;
        char c;
        while (out.find(needle) == std::string::npos && os_recv(s, &c, 1) == 1) out += c;
        return out;
    }
    std::string read_to_end() {
        std::string out;
        char buf[65536];
        for (long r; (r = os_recv(s, buf, sizeof buf)) > 0;) out.append(buf, size_t(r));
        return out;
    }
};

struct EventsTest : ::testing::Test {
    morvel_server server;
    void start() {
        server.local_only = true;
        std::string why;
        ASSERT_TRUE(server.start(0, why)) << why;
    }
};

}  // namespace

TEST_F(EventsTest, HeaderThenLast80HeldEventsThenNewOnes) {
    start();
    for (int i = 0; i < 100; ++i) {
        server.send("en", "{\"id\":" + std::to_string(i) + "}", true, false);
        server.send("ko", "{\"en\":\"piece\"}", false, false);
        server.send("w", "{\"id\":" + std::to_string(i) + ",\"ko\":\"x\"}", false, false);
        server.send("sp", "{\"id\":" + std::to_string(i) + ",\"d\":\"\"}", false, true);
    }
    EXPECT_EQ(stream_header.size(), 137u);
    stream_client c(server.port, "/events?audio=1");
    std::string expected = stream_header;
    for (int i = 20; i < 100; ++i) expected += ev("en", "{\"id\":" + std::to_string(i) + "}");
    EXPECT_EQ(c.read(expected.size()), expected);
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    server.send("ko", "{\"en\":\"new\"}", false, false);
    EXPECT_EQ(c.read(ev("ko", "{\"en\":\"new\"}").size()), ev("ko", "{\"en\":\"new\"}"));
}

TEST_F(EventsTest, AudioEventsOnlyToAudioClients) {
    start();
    stream_client plain(server.port, "/events"), audio(server.port, "/events?x=2&audio=1");
    stream_client not_audio(server.port, "/events?audio=true");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 3; }));
    EXPECT_EQ(server.voice_listeners(), 1);
    EXPECT_EQ(server.phone_listeners(), 0) << "streams from 127.x are the PC's own";
    server.send("sp", "{\"id\":1,\"d\":\"AAA=\"}", false, true);
    server.send("ko", "{\"en\":\"a\"}", false, false);
    const std::string sp = ev("sp", "{\"id\":1,\"d\":\"AAA=\"}"), ko = ev("ko", "{\"en\":\"a\"}");
    EXPECT_EQ(plain.read(stream_header.size() + ko.size()), stream_header + ko);
    EXPECT_EQ(not_audio.read(stream_header.size() + ko.size()), stream_header + ko);
    EXPECT_EQ(audio.read(stream_header.size() + sp.size() + ko.size()), stream_header + sp + ko);
}

TEST_F(EventsTest, KeepAliveWhenIdle) {
    server.limits.keep_alive_ms = 100;
    start();
    stream_client idle(server.port, "/events");
    EXPECT_EQ(idle.read(stream_header.size() + 14), stream_header + ": still here\n\n");
    EXPECT_EQ(idle.read(14), ": still here\n\n") << "and again after the next quiet spell";
}

TEST_F(EventsTest, NoKeepAliveWhileEventsFlow) {
    server.limits.keep_alive_ms = 1500;
    start();
    stream_client busy(server.port, "/events");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    std::string expected = stream_header;
    for (int i = 0; i < 100; ++i) {
        server.send("w", "{\"id\":" + std::to_string(i) + "}", false, false);
        expected += ev("w", "{\"id\":" + std::to_string(i) + "}");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(busy.read(expected.size()), expected);
}

// A client that stops reading is closed once more than 4000 events wait for it; the sender never
// waits for it, and the server goes on serving others.
TEST_F(EventsTest, StalledClientOverQueueLimitIsClosed) {
    server.limits.io_timeout_ms = 60000;  // so that only the queue limit can end the stalled stream
    start();
    os_socket stalled = os_connect_loopback(server.port);
    int small = 4096;  // a small window: the server's writes stall soon
    os_set_receive_buffer(stalled, small);
    os_tune_connection(stalled, 10000);
    const std::string rq = "GET /events?audio=1 HTTP/1.1\r\n\r\n";
    os_send(stalled, rq.data(), rq.size());
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    // A large event fills every buffer between the server and the client; then small ones pile up.
    server.send("sp", "{\"d\":\"" + std::string(16 << 20, 'A') + "\"}", false, true);
    int sent = 0;
    while (server.listeners() == 1 && sent < 200000) {
        server.send("sp", "{\"id\":" + std::to_string(sent) + "}", false, true);
        ++sent;
    }
    ASSERT_TRUE(eventually([&] { return server.listeners() == 0; }));
    EXPECT_GT(sent, 4000);
    // The stream ends without the events that were still queued for it.
    std::string rest;
    char buf[65536];
    for (long r; (r = os_recv(stalled, buf, sizeof buf)) > 0;) rest.append(buf, size_t(r));
    EXPECT_EQ(rest.find("{\"id\":" + std::to_string(sent - 1) + "}"), std::string::npos);
    os_close(stalled);
    stream_client next(server.port, "/events");
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));
    server.send("ko", "{\"en\":\"on\"}", false, false);
    EXPECT_EQ(next.read(stream_header.size() + ev("ko", "{\"en\":\"on\"}").size()),
              stream_header + ev("ko", "{\"en\":\"on\"}"));
}

// stop returns with streams open, also one whose write is stuck on a client that doesn't read.
TEST_F(EventsTest, StopEndsEveryStream) {
    server.limits.io_timeout_ms = 60000;
    start();
    stream_client a(server.port, "/events"), b(server.port, "/events?audio=1");
    os_socket stuck = os_connect_loopback(server.port);
    int small = 4096;
    os_set_receive_buffer(stuck, small);
    const std::string rq = "GET /events HTTP/1.1\r\n\r\n";
    os_send(stuck, rq.data(), rq.size());
    ASSERT_TRUE(eventually([&] { return server.listeners() == 3; }));
    server.send("w", "{\"d\":\"" + std::string(16 << 20, 'A') + "\"}", false, false);
    const std::string big = ev("w", "{\"d\":\"" + std::string(16 << 20, 'A') + "\"}");
    EXPECT_TRUE(a.read(stream_header.size() + big.size()) == stream_header + big);
    server.stop();
    EXPECT_EQ(server.listeners(), 0);
    // Every stream ends; one cut off in the middle of a write has what got through by then.
    EXPECT_EQ(a.read_to_end(), "");
    std::string rest_b = b.read_to_end();
    EXPECT_TRUE(rest_b.starts_with(stream_header));
    EXPECT_LE(rest_b.size(), stream_header.size() + big.size());
    os_close(stuck);
}

TEST(EventSenders, SampleConversion) {
    const std::pair<float, int> rows[] = {{1.5f, 32767},     {-2.0f, -32767},     {0.5f, 16384},   {0.0f, 0},
                                          {1.0f, 32767},     {-1.0f, -32767},     {-0.5f, -16384}, {NAN, 32767},
                                          {INFINITY, 32767}, {-INFINITY, -32767}, {0.25f, 8192}};
    for (const auto& [x, v] : rows) EXPECT_EQ(morvel_sample16(x), v) << x;
}

// Every sender's wire text, read off a real stream in the order sent.
TEST(EventSenders, WireText) {
    morvel_server server;
    transcript_file transcript;  // no folder: no files
    morvel_event_senders senders(server, transcript);
    std::string why;
    server.local_only = true;
    ASSERT_TRUE(server.start(0, why)) << why;
    stream_client c(server.port, "/events?audio=1");
    ASSERT_EQ(c.read(stream_header.size()), stream_header);
    ASSERT_TRUE(eventually([&] { return server.listeners() == 1; }));

    const std::string ko_text = "\xEC\x95\x88\xEB\x85\x95";  // Korean "hello" in UTF-8
    const float samples[] = {1.5f, -2.0f, 0.5f, 0.0f};
    struct row {
        const char* what;
        bool english;
        int base;
        std::function<void()> call;
        std::string wire;
        int next_after;  // next_id_base afterwards
    };
    const row rows[] = {
        {"heard, English spoken", true, 0, [&] { senders.heard("Hello"); }, ev("ko", "{\"en\":\"Hello\"}"), 0},
        {"heard, Korean spoken", false, 0, [&] { senders.heard(ko_text); }, ev("ko", "{\"ko\":\"" + ko_text + "\"}"),
         0},
        {"writing, English spoken", true, 10, [&] { senders.writing(3, ko_text); },
         ev("w", "{\"id\":13,\"ko\":\"" + ko_text + "\"}"), 14},
        {"writing, Korean spoken", false, 10, [&] { senders.writing(1, "Hi"); }, ev("w", "{\"id\":11,\"en\":\"Hi\"}"),
         14},
        {"said, Korean spoken", false, 8, [&] { senders.said(0, ko_text, "Hello"); },
         ev("en", "{\"id\":8,\"ko\":\"" + ko_text + "\",\"en\":\"Hello\",\"from\":\"ko\"}"), 14},
        {"said, English spoken, escapes", true, 20, [&] { senders.said(2, "Say \"hi\"\\\n", ko_text + "\t"); },
         ev("en", "{\"id\":22,\"ko\":\"" + ko_text + "\\t\",\"en\":\"Say \\\"hi\\\"\\\\\\n\",\"from\":\"en\"}"), 23},
        {"sound", true, 30, [&] { senders.sound(4, samples, 4); }, ev("sp", "{\"id\":34,\"d\":\"/38BgABAAAA=\"}"), 23},
        {"sound without samples", true, 30, [&] { senders.sound(5, samples, 0); }, ev("sp", "{\"id\":35,\"d\":\"\"}"),
         23},
    };
    for (const auto& r : rows) {
        senders.english_spoken = r.english;
        senders.id_base = r.base;
        r.call();
        EXPECT_EQ(c.read(r.wire.size()), r.wire) << r.what;
        EXPECT_EQ(senders.next_id_base, r.next_after) << r.what;
    }
}

TEST(EventSenders, SaidWritesTranscriptAndLogsIt) {
    const morvel_test::temp_dir tmp("morvel-ev");
    const fs::path& dir = tmp.dir;
    morvel_server server;  // not started: events go nowhere, but are held
    transcript_file transcript;
    transcript.folder = dir.string();
    morvel_event_senders senders(server, transcript);
    std::vector<std::string> logged;
    senders.log = [&](const std::string& l) { logged.push_back(l); };
    senders.english_spoken = false;
    senders.said(0, "heard", "translation");
    senders.said(1, "heard 2", "translation 2");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "transcript: " + transcript.file_path);
    std::ifstream f(transcript.file_path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("\r\nheard\r\ntranslation\r\n\r\n"), std::string::npos) << s.str();
}

TEST(LogSink, StampsPrintsAndKeeps) {
    morvel_log_sink sink;
    auto t = sink.start + 500ms;
    sink.now = [&] { return t; };
    sink.out = std::tmpfile();
    sink("hello");
    t = sink.start + 12345678ms;
    sink("later");
    std::rewind(sink.out);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, sink.out);
    EXPECT_EQ(std::string(buf, n), "    0.50  hello\n12345.68  later\n");
    std::fclose(sink.out);
    sink.out = nullptr;
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "    0.50  hello");
    for (int i = 3; i <= 401; ++i) sink("line " + std::to_string(i));
    // The 401st line drops the oldest 100.
    ASSERT_EQ(sink.lines.size(), 301u);
    EXPECT_EQ(sink.lines.front(), "12345.68  line 101");
    EXPECT_EQ(sink.lines.back(), "12345.68  line 401");
}
