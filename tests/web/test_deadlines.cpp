// Deadlines against peers that fall silent or stop reading, as the program sets them through the os
// layer: a receive and a send that give up, the web server letting go of a connection whose peer stopped
// reading, and start-up's probe of a port whose program never answers. The Windows build runs them under
// Wine, where a socket made without the overlapped flag ignored every one of these deadlines.
//
// A deadline is the behaviour here, so each test bounds the time taken, generously: a peer that never
// answers lets its connections go after `hold` (20 s), and a deadline that does not hold shows as a wait
// that long instead of a test that hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/start.h"
#include "os/sockets.h"
#include "support/eventually.h"
#include "web/server.h"

using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;
constexpr auto hold = 20s;
constexpr auto bound = 8s;  // far above every deadline below, far below `hold`

// A program that listens and never takes a connection (the system completes them into its backlog),
// then goes away after `hold` or when the test ends.
struct silent_program {
    os_socket listener = os_no_socket;
    int port = 0;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread closer;

    silent_program() {
        listener = os_tcp_socket();
        if (listener == os_no_socket || !os_bind(listener, true, 0) || !os_listen(listener, 16)) return;
        port = os_local_port(listener);
        closer = std::thread([this] {
            std::unique_lock lk(m);
            cv.wait_for(lk, hold, [&] { return done; });
            os_close(listener);
        });
    }
    ~silent_program() {
        {
            std::lock_guard lk(m);
            done = true;
        }
        cv.notify_all();
        if (closer.joinable()) closer.join();
    }
};

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// A connection to the silent program whose sends and receives give up after 500 ms.
os_socket with_deadline(const silent_program& quiet) {
    os_socket s = quiet.port > 0 ? os_connect_loopback(quiet.port) : os_no_socket;
    if (s != os_no_socket) os_tune_connection(s, 500);
    return s;
}

}  // namespace

TEST(Deadlines, AReceiveFromASilentPeerGivesUp) {
    silent_program quiet;
    os_socket s = with_deadline(quiet);
    ASSERT_NE(s, os_no_socket);
    char buf[256];
    const auto t0 = steady::now();
    EXPECT_EQ(os_recv(s, buf, sizeof buf), -1);
    EXPECT_LT(seconds_since(t0), std::chrono::duration<double>(bound).count()) << "the receive waited for the peer";
    os_close(s);
}

TEST(Deadlines, ASendToAPeerThatDoesNotReadGivesUp) {
    silent_program quiet;
    os_socket s = with_deadline(quiet);
    ASSERT_NE(s, os_no_socket);
    const std::string piece(1 << 20, 'x');
    size_t sent = 0;
    const auto t0 = steady::now();
    // Every buffer between the two fills up; then a send blocks, and must give up.
    for (long n; sent < (size_t(1) << 30) && (n = os_send(s, piece.data(), piece.size())) > 0;) sent += size_t(n);
    EXPECT_LT(sent, size_t(1) << 30);
    EXPECT_LT(seconds_since(t0), std::chrono::duration<double>(bound).count()) << "the send waited for the peer";
    os_close(s);
}

// A client that asks for a large reply and never reads it holds its connection only until the send
// deadline: the one slot there is goes to the next request then.
TEST(Deadlines, TheServerLetsGoOfAReaderThatStalled) {
    std::atomic<int> big_sent{0};  // before the server: it outlives the server's handlers
    morvel_server server;
    server.local_only = true;
    server.limits.connections = 1;
    server.limits.io_timeout_ms = 500;
    server.limits.slot_wait_ms = 60000;
    server.log = [](const std::string&) {};
    server.handler = [&](const morvel_request& rq) {
        morvel_reply r{200, "text/plain", "ok"};
        if (rq.path == "/big") {
            r.body.assign(size_t(64) << 20, 'b');
            ++big_sent;
        }
        return r;
    };
    std::string why;
    ASSERT_TRUE(server.start(0, why)) << why;
    os_socket stalled = os_connect_loopback(server.port);
    ASSERT_NE(stalled, os_no_socket);
    os_set_receive_buffer(stalled, 4096);
    const std::string big = "GET /big HTTP/1.1\r\n\r\n";
    ASSERT_EQ(os_send(stalled, big.data(), big.size()), long(big.size()));
    ASSERT_TRUE(morvel_test::eventually([&] { return big_sent == 1; }));

    const auto t0 = steady::now();
    os_socket next = os_connect_loopback(server.port);
    ASSERT_NE(next, os_no_socket);
    os_tune_connection(next, 30000);
    const std::string small = "GET /small HTTP/1.1\r\n\r\n";
    ASSERT_EQ(os_send(next, small.data(), small.size()), long(small.size()));
    std::string got;
    char buf[4096];
    for (long n; (n = os_recv(next, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
    EXPECT_LT(seconds_since(t0), std::chrono::duration<double>(bound).count()) << "the stalled reader kept its slot";
    os_close(next);
    os_close(stalled);
    server.stop();
}

// A silent program holds the page's port: the page cannot start, start-up asks the port's program
// whether it is a Morvel, gives up at the probe's 2 s deadline, and says the port is in use by another
// program (before, a Windows start waited here until that program went away, deaf to Ctrl-C).
TEST(Deadlines, StartUpsProbeOfASilentPortGivesUp) {
    silent_program quiet;
    ASSERT_GT(quiet.port, 0);
    morvel_server page;
    page.local_only = true;
    std::string why;
    ASSERT_FALSE(page.start(quiet.port, why));
    const std::string taken = "port " + std::to_string(quiet.port) + " is in use by another program";
    EXPECT_EQ(why, taken);
    const auto t0 = steady::now();
    EXPECT_EQ(morvel_page_failure(why, quiet.port, false), "Morvel could not start its page: " + taken + ".");
    EXPECT_LT(seconds_since(t0), std::chrono::duration<double>(bound).count()) << "the probe waited for the port's program";
}
