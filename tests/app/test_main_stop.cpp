// The program's stop as a user at its terminal meets it, over the stand-in interpreter: the first Ctrl-C
// is answered at once although the interpreter is in a long step, a second one says in one line what was
// not kept; and the question asked when the room screen closes while a phone listens, answered in the
// terminal, reopens the window only on a real "no" and stays readable while log lines come.
#include <fcntl.h>
#include <ifaddrs.h>
#include <stdlib.h>

#include <string>

#include "support/eventually.h"
#include "test_main_child.h"

using namespace main_test;

namespace {

const std::string program = MORVEL_FAKE_LIVE_BIN;

std::vector<std::string> base(const sandbox& box, std::vector<std::string> more) {
    std::vector<std::string> a = {"--bundle", box.bundle, "--old-voice", "--port", "0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

const std::string stopping =
    "Stopping: what was heard is finished first (a few seconds). Press Ctrl-C again to end at once, without it.\n";

}  // namespace

// The stand-in interpreter is in a step of a minute when Ctrl-C comes: the program says at once that it
// stops and that Ctrl-C again ends it at once; the second Ctrl-C ends it with the code of a Ctrl-C and one
// line saying what the stop had not kept.
TEST(MainStop, TheFirstCtrlCIsAnsweredAtOnceAndTheSecondSaysWhatWasNotKept) {
    struct row {
        const char* name;
        std::string unkept;  // the stand-in's "SENTENCES,MS"
        std::string last_words;
    } rows[] = {
        {"a sentence and sound unheard", "1,2500",
         "Ended at once. Not kept: 1 sentence heard but not yet written, and 2.5 s of sound not yet heard.\n"},
        {"nothing left", "0,0", "Ended at once; everything heard was kept.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sandbox box;
        box.put("work/orsek.gguf");
        box.put("work/orsek-mm.gguf");
        child c(program, base(box, {"--no-browser"}), box.work,
                box.env({{"FAKE_LIVE_STEP_MS", "60000"}, {"FAKE_LIVE_UNKEPT", r.unkept}}));
        ASSERT_TRUE(c.wait_out("Press Ctrl-C to stop Morvel.\n")) << c.out << c.err;
        ASSERT_TRUE(c.wait_out("fake-live: a long step under way\n")) << c.out << c.err;
        c.signal(SIGINT);
        ASSERT_TRUE(c.wait_out(stopping)) << c.out << c.err;
        EXPECT_EQ(c.out.find("fake-live: run returned"), std::string::npos) << "said while the step still runs";
        EXPECT_TRUE(c.alive_after(100));
        c.signal(SIGINT);
        EXPECT_EQ(c.finish(), 128 + SIGINT) << c.out << c.err;
        EXPECT_TRUE(c.out.ends_with(stopping + r.last_words)) << c.out;
    }
}

// A stop that is left to finish says so once, and ends with code 0 once the interpreter is done.
TEST(MainStop, AStopLeftToFinishEndsInOrder) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    child c(program, base(box, {"--no-browser"}), box.work, box.env({{"FAKE_LIVE_STOP_MS", "300"}}));
    ASSERT_TRUE(c.wait_out("Press Ctrl-C to stop Morvel.\n")) << c.out << c.err;
    ASSERT_TRUE(c.wait_out("fake-live: run english=")) << c.out << c.err;
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.out << c.err;
    EXPECT_EQ(count(c.out, "Stopping: what was heard is finished first (a few seconds).\n"), 1u) << c.out;
    EXPECT_EQ(c.out.find("Ctrl-C again"), std::string::npos) << "SIGTERM came from no keyboard: " << c.out;
    EXPECT_TRUE(in_order(c.out, {"Stopping: ", "fake-live: stopping slowly", "fake-live: run returned"}));
}

namespace {

// This computer's first IPv4 address that is not a loopback one: a phone's requests come from such an
// address. "" when there is none.
std::string lan_address() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string found;
    for (ifaddrs* a = all; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const in_addr at = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(at.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &at, text, sizeof text)) found = text;
    }
    freeifaddrs(all);
    return found;
}

// A phone listening: an event stream opened from the address, kept open while the object lives.
struct phone {
    int s = -1;
    phone(const std::string& address, int port) {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const std::string rq = "GET /events HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) + "\r\n\r\n";
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            send(s, rq.data(), rq.size(), MSG_NOSIGNAL) != ssize_t(rq.size())) {
            close(s);
            s = -1;
        }
    }
    ~phone() {
        if (s >= 0) close(s);
    }
};

// A terminal for the program's standard input: what the test types reaches it as a user's keys do.
struct terminal {
    int master = -1, slave = -1;
    terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~terminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    void type(const std::string& keys) const {
        if (write(master, keys.data(), keys.size()) != ssize_t(keys.size())) ADD_FAILURE() << "typing failed";
    }
};

// How long a window or a listening phone may take to show on a busy machine.
constexpr auto patience = std::chrono::seconds(20);

const std::string question = "Morvel is interpreting. Stop it?\n\n";

// The output without the stand-in interpreter's own reports, which it prints straight to the terminal.
std::string without_stand_in(std::string out) {
    for (size_t at; (at = out.find("fake-live: ")) != std::string::npos;) {
        const size_t end = out.find('\n', at);
        out.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return out;
}

}  // namespace

// The room screen closes while a phone listens: the terminal asks. A "no" keeps Morvel running and opens
// the window again, unless --no-browser was given; Ctrl-C while it asks stops Morvel and opens nothing.
// A log line that comes while the question waits is printed after it, once it is answered.
TEST(MainStop, TheStopQuestionReopensTheWindowOnlyOnARealNo) {
    const std::string lan = lan_address();
    if (lan.empty()) GTEST_SKIP() << "this computer has no address but loopback for a phone to come from";
    struct row {
        const char* name;
        bool window;
        const char* keys;  // typed at the question; none: Ctrl-C
        size_t windows;    // windows opened in all
    } rows[] = {
        {"no, with the window", true, "n\n", 2},
        {"no, with --no-browser", false, "n\n", 0},
        {"Enter alone, with the window", true, "\n", 2},
        {"Ctrl-C while it asks, with the window", true, nullptr, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sandbox box;
        box.put("work/orsek.gguf");
        box.put("work/orsek-mm.gguf");
        box.put("config/morvel/phones-allowed", "phones may reach Morvel\n");
        terminal tty;
        ASSERT_GE(tty.slave, 0);
        std::vector<std::string> more;
        if (!r.window) more.push_back("--no-browser");
        child c(program, base(box, more), box.work, box.env({{"MORVEL_ASK", ""}}), false, tty.slave);
        ASSERT_TRUE(c.wait_out(r.window ? "Close Morvel's window to stop.\n" : "Press Ctrl-C to stop Morvel.\n"))
            << c.out << c.err;
        ASSERT_TRUE(c.wait_out("fake-live: run english=0")) << c.out << c.err;
        const int port = c.port();
        ASSERT_GT(port, 0);
        if (r.window) {
            ASSERT_TRUE(morvel_test::eventually([&box] { return count(box.opened(), "\n") == 1; }, patience))
                << "the loading page's window";
        }
        phone listening(lan, port);
        ASSERT_GE(listening.s, 0);
        ASSERT_TRUE(morvel_test::eventually(
            [port] { return http(port, "GET", "/api/state").find("\"phone_listeners\":1") != std::string::npos; },
            patience));

        EXPECT_EQ(http(port, "POST", "/api/window/bye").rfind("HTTP/1.1 200", 0), 0u);
        ASSERT_TRUE(c.wait_out(" [y/N] ")) << c.out << c.err;
        EXPECT_TRUE(in_order(c.out, {question, " [y/N] "}));
        // A log line while it waits (the direction changes): held below the question until it is answered.
        EXPECT_EQ(http(port, "POST", "/api/set?spoken=en").rfind("HTTP/1.1 200", 0), 0u);
        ASSERT_TRUE(c.wait_out("fake-live: run english=1")) << c.out;
        EXPECT_TRUE(c.alive_after(300));
        EXPECT_EQ(c.out.find("now hearing English, into Korean"), std::string::npos) << c.out;

        if (r.keys) {
            tty.type(r.keys);
            ASSERT_TRUE(c.wait_out("now hearing English, into Korean\n")) << c.out;
            EXPECT_TRUE(in_order(c.out, {" [y/N] ", "now hearing English, into Korean\n"}));
            EXPECT_TRUE(c.alive_after(500)) << "a no keeps Morvel running";
            if (r.windows > 1) {
                EXPECT_TRUE(morvel_test::eventually([&box, &r] { return count(box.opened(), "\n") == r.windows; }, patience))
                    << box.opened();
            }
            c.signal(SIGTERM);
            EXPECT_EQ(c.finish(), 0) << c.out << c.err;
        } else {
            c.signal(SIGINT);
            EXPECT_EQ(c.finish(), 0) << c.out << c.err;
            // The stop's line starts on a line of its own, after the question's.
            EXPECT_TRUE(in_order(without_stand_in(c.out), {" [y/N] \n" + stopping, "now hearing English, into Korean\n"}));
        }
        EXPECT_EQ(count(box.opened(), "\n"), r.windows) << box.opened();
        EXPECT_EQ(c.out.find("Morvel's window closed: stopping"), std::string::npos) << c.out;
    }
}
