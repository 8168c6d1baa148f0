// The running program: one instance at a time (a second start opens the first's window, or waits for
// it with --no-browser), --wav without the lock and the window, the stop signals and the window's
// goodbye ending it with code 0, the log file when there is no console; and the real program with
// the model-file maker's tiny models, when it is built.
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "maker/vad_maker.h"
#include "support/fake_login.h"
#include "support/made_models.h"
#include "test_main_child.h"

using namespace main_test;

namespace {

const std::string program = MORVEL_FAKE_LIVE_BIN;

// A 16-bit mono WAV file of a quiet tone.
std::string wav16(uint32_t rate, uint32_t frames) {
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [](std::string& s, uint16_t v) {
        s.push_back(char(v & 0xff));
        s.push_back(char(v >> 8));
    };
    std::string s = "RIFF";
    u32(s, 36 + frames * 2);
    s += "WAVEfmt ";
    u32(s, 16);
    u16(s, 1);
    u16(s, 1);
    u32(s, rate);
    u32(s, rate * 2);
    u16(s, 2);
    u16(s, 16);
    s += "data";
    u32(s, frames * 2);
    for (uint32_t i = 0; i < frames; ++i) u16(s, uint16_t(int16_t((i % 40) * 100 - 2000)));
    return s;
}

std::vector<std::string> base(const sandbox& box, std::vector<std::string> more) {
    std::vector<std::string> a = {"--bundle", box.bundle, "--old-voice"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

void wait_opened(const sandbox& box) {
    double end = now_s() + 10;
    while (box.opened().empty() && now_s() < end) usleep(20000);
}

TEST(MainRun, ASecondStartOpensTheFirstsWindowOrWaitsForIt) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    auto env = box.env();

    child first(program, base(box, {"--port", "0", "--no-browser"}), box.work, env);
    ASSERT_TRUE(first.wait_out("Press Ctrl-C to stop Morvel.\n")) << first.out << first.err;
    int port = first.port();
    ASSERT_GT(port, 0);
    const std::string waiting = "Morvel is already running (http://localhost:" + std::to_string(port) +
                                "/screen); waiting up to 30 s for it to end. If it is still running then, this one "
                                "starts beside it.\n";

    // With its window wanted: the first one's room screen opens at the first one's port (not the port
    // this start was given), and it ends before loading anything.
    {
        child second(program, base(box, {"--port", "8123"}), box.work, env);
        EXPECT_EQ(second.finish(), 0) << second.err;
        EXPECT_EQ(second.out, "Morvel is already running: opening its screen (http://localhost:" +
                                  std::to_string(port) + "/screen).\n");
        wait_opened(box);
        EXPECT_EQ(box.opened(), "--app=http://localhost:" + std::to_string(port) + "/screen --window-size=1100,720\n");
    }

    // With --no-browser: it says that it waits for the first one and what it does when the wait ends. A
    // stop during the wait ends it at once, with code 0.
    child beside(program, base(box, {"--port", "0", "--no-browser"}), box.work, env);
    {
        child stopped(program, base(box, {"--port", "0", "--no-browser"}), box.work, env);
        ASSERT_TRUE(stopped.wait_out(waiting)) << stopped.out << stopped.err;
        const double asked = now_s();
        stopped.signal(SIGINT);
        EXPECT_EQ(stopped.finish(), 0) << stopped.err;
        EXPECT_LT(now_s() - asked, 5.0) << "the stop waited for the wait";
        EXPECT_EQ(stopped.out, waiting + "Stopping: asked to stop while starting.\n");
    }
    // The first one still runs when the wait ends: this one starts beside it, on a port of its own.
    ASSERT_TRUE(beside.wait_out(waiting));
    ASSERT_TRUE(beside.wait_out("Press Ctrl-C to stop Morvel.\n", 60)) << beside.out << beside.err;
    EXPECT_TRUE(in_order(beside.out, {waiting, "Morvel is still running after 30 s: this one starts beside it.\n",
                                      "Morvel: live", "Morvel is running."}));
    const std::string banner = "This computer: http://localhost:";
    const size_t at = beside.out.find(banner);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(std::atoi(beside.out.c_str() + at + banner.size()), port) << beside.out;
    beside.signal(SIGTERM);
    EXPECT_EQ(beside.finish(), 0) << beside.err;

    // The first one ends during the wait: this one takes over as the only one.
    child third(program, base(box, {"--port", "0", "--no-browser"}), box.work, env);
    ASSERT_TRUE(third.wait_out(waiting)) << third.out << third.err;
    ASSERT_TRUE(first.wait_out("fake-live: run english="));
    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0) << first.err;
    ASSERT_TRUE(third.wait_out("Press Ctrl-C to stop Morvel.\n")) << third.out << third.err;
    EXPECT_TRUE(in_order(third.out, {waiting, "The running Morvel ended: this one starts now.\n", "Morvel: live"}));
    ASSERT_TRUE(third.wait_out("fake-live: run english="));
    third.signal(SIGINT);
    EXPECT_EQ(third.finish(), 0) << third.err;
    EXPECT_NE(third.out.find("fake-live: run returned"), std::string::npos);
    EXPECT_EQ(box.opened().find('\n'), box.opened().size() - 1) << "one window only";
}

// A second Ctrl-C ends the program at once, while the first one's stop is still under way.
TEST(MainRun, ASecondCtrlCEndsTheProgramAtOnce) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    child c(program, base(box, {"--port", "0", "--no-browser"}), box.work, box.env({{"FAKE_LIVE_STOP_MS", "60000"}}));
    ASSERT_TRUE(c.wait_out("fake-live: run english=")) << c.out << c.err;
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_out("fake-live: stopping slowly")) << c.out << c.err;
    EXPECT_TRUE(c.alive_after(200)) << "the first Ctrl-C stops in order";
    const double asked = now_s();
    c.signal(SIGINT);
    EXPECT_EQ(c.finish(30), 128 + SIGINT) << c.out << c.err;
    EXPECT_LT(now_s() - asked, 5.0);
    EXPECT_EQ(c.out.find("fake-live: run returned"), std::string::npos) << c.out;
}

// The computer is kept awake from the start, before anything loads, until the program ends: the stand-in
// login manager holds its answer back, and the program waits for it before it says or loads anything.
// The program started against a stand-in login manager that holds its answer back, once it has asked.
struct asking_to_stay_awake {
    morvel_test::fake_login login{true};
    sandbox box;
    std::unique_ptr<child> c;

    ::testing::AssertionResult start() {
        if (!login.start()) return ::testing::AssertionFailure() << "dbus-daemon or the stand-in did not start";
        box.put("work/orsek.gguf");
        box.put("work/orsek-mm.gguf");
        c = std::make_unique<child>(program, base(box, {"--port", "0", "--no-browser"}), box.work,
                                    box.env({{"DBUS_SYSTEM_BUS_ADDRESS", login.address()}}));
        const double end = now_s() + 20;
        while (!login.asked() && now_s() < end) c->pump(20);
        if (!login.asked()) return ::testing::AssertionFailure() << c->out << c->err;
        return ::testing::AssertionSuccess();
    }
};

TEST(MainRun, TheComputerIsKeptAwakeBeforeAnythingLoads) {
    asking_to_stay_awake a;
    ASSERT_TRUE(a.start());
    child& c = *a.c;
    morvel_test::fake_login& login = a.login;
    c.alive_after(300);
    EXPECT_EQ(c.out, "") << "nothing may start before the computer is kept awake";
    login.answer();
    ASSERT_TRUE(c.wait_out("fake-live: run english=")) << c.out << c.err;
    int ours;
    {
        std::lock_guard lk(login.mutex);
        EXPECT_EQ(login.what, "sleep:idle");
        ours = login.keep_read;
    }
    ASSERT_GE(ours, 0);
    EXPECT_FALSE(morvel_test::closed_by_peer(ours, 100)) << "held while the program runs";
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.err;
    EXPECT_TRUE(morvel_test::closed_by_peer(ours, 5000)) << "let go when the program ends";
    EXPECT_EQ(c.out.find("power service"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("nothing keeps this computer awake"), std::string::npos) << c.out;
}

// A stop while the login manager has not answered yet (the first wait of every start) ends it at once.
TEST(MainRun, AStopWhileTheComputerIsAskedToStayAwakeEndsTheStartAtOnce) {
    asking_to_stay_awake a;
    ASSERT_TRUE(a.start());
    child& c = *a.c;
    const double asked = now_s();
    c.signal(SIGINT);
    EXPECT_EQ(c.finish(30), 0) << c.out << c.err;
    EXPECT_LT(now_s() - asked, 5.0) << "the stop waited for the login manager";
    // The signal also cuts the login manager's call short, and start-up may get a step further before
    // the watch looks (every 50 ms): the stop ends it all the same, before it runs.
    EXPECT_TRUE(c.out.ends_with("Stopping: asked to stop while starting.\n")) << c.out;
    EXPECT_EQ(c.out.find("Morvel is running"), std::string::npos) << c.out;
    a.login.answer();
}

TEST(MainRun, WavSkipsTheLockTheWindowAndTheTranscripts) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    box.put("tone.wav", wav16(16000, 4800));

    // Another instance holds the lock.
    child first(program, base(box, {"--port", "0", "--no-browser"}), box.work, box.env());
    ASSERT_TRUE(first.wait_out("Press Ctrl-C to stop Morvel.\n")) << first.out << first.err;

    child replay(program, base(box, {"--port", "0", "--wav", box.root + "/tone.wav"}), box.work,
                 box.env({{"FAKE_LIVE_PUSHES", "1"}}));
    ASSERT_TRUE(replay.wait_out("Press Ctrl-C to stop Morvel.\n")) << replay.out << replay.err;
    EXPECT_TRUE(in_order(
        replay.out,
        {"Loaded in ", "Playing " + box.root + "/tone.wav from 0.0 s (0.3 s) in as if live.\n", "Morvel is running."}));
    // The whole file arrives, at its own pace.
    ASSERT_TRUE(replay.wait_out("fake-live: 4800 samples so far\n")) << replay.out;
    // The settings folder is made by the first save into it, not by the start.
    EXPECT_FALSE(std::filesystem::exists(box.config + "/Morvel")) << "the replay made the settings folder";
    EXPECT_NE(http(replay.port(), "POST", "/api/terms").find(" 200 "), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(box.config + "/Morvel/terms.txt"));
    // A replay on a port where a Morvel runs is told so, not that another program holds it.
    auto replay_on = [&](int port) {
        const std::string on = std::to_string(port);
        child clash(program, base(box, {"--port", on, "--wav", box.root + "/tone.wav"}), box.work, box.env());
        EXPECT_EQ(clash.finish(), 1) << clash.out << clash.err;
        EXPECT_NE(clash.out.find("Morvel could not start its page: Morvel is already running on port " + on +
                                 " (http://localhost:" + on + "/screen).\n"),
                  std::string::npos)
            << clash.out;
    };
    // The running replay holds no lock and notes no port: it is found by its answer.
    replay_on(replay.port());
    replay.signal(SIGTERM);
    EXPECT_EQ(replay.finish(), 0) << replay.err;
    EXPECT_NE(replay.out.find("fake-live: run returned, 4800 samples pushed"), std::string::npos) << replay.out;
    EXPECT_EQ(replay.out.find("Transcripts:"), std::string::npos);
    EXPECT_EQ(box.opened(), "");  // no loading page, no window

    // The running Morvel's port, noted in its lock.
    replay_on(first.port());

    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0);
}

// Two users of one computer: each has a runtime folder of their own (on Windows a session of their own).
// A start on the port that another user's Morvel serves says so and how to choose another port, and
// opens nothing of theirs (their room screen would show their captions and switch their microphone).
TEST(MainRun, AnotherUsersMorvelOnThePortIsNamedAndNothingOfItsOpens) {
    sandbox first_user, second_user;
    for (const sandbox* box : {&first_user, &second_user}) {
        box->put("work/orsek.gguf");
        box->put("work/orsek-mm.gguf");
    }
    child theirs(program, base(first_user, {"--port", "0", "--no-browser"}), first_user.work, first_user.env());
    ASSERT_TRUE(theirs.wait_out("Press Ctrl-C to stop Morvel.\n")) << theirs.out << theirs.err;
    const std::string port = std::to_string(theirs.port());
    const std::string said = "Morvel could not start its page: another user's Morvel on this computer holds port " +
                             port + ". Start this one on a port of its own with --port (for example --port " +
                             std::to_string(theirs.port() + 1) + ", or --port 0 for any free one).\n";
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "with its window" : "--no-browser");
        std::vector<std::string> args = base(second_user, {"--port", port});
        if (!window) args.push_back("--no-browser");
        child mine(program, args, second_user.work, second_user.env());
        EXPECT_EQ(mine.finish(), 1) << mine.out << mine.err;
        EXPECT_NE(mine.out.find(said), std::string::npos) << mine.out;
        EXPECT_EQ(mine.out.find("http://localhost:" + port), std::string::npos) << mine.out;
        EXPECT_EQ(second_user.opened(), "");
    }
    theirs.signal(SIGTERM);
    EXPECT_EQ(theirs.finish(), 0);
}

TEST(MainRun, TheWindowsGoodbyeStopsTheProgramUnlessItCameBack) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    child c(program, base(box, {"--port", "0"}), box.work, box.env());
    ASSERT_TRUE(c.wait_out("Close Morvel's window to stop.\n")) << c.out << c.err;
    ASSERT_TRUE(c.wait_out("fake-live: run english="));
    const int port = c.port();

    // A goodbye followed by the window's own poll is a reload: nothing happens.
    std::string reply = http(port, "POST", "/api/window/bye");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    reply = http(port, "GET", "/api/state?w=1");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"port\":" + std::to_string(port) + ","), std::string::npos) << reply;
    EXPECT_TRUE(c.alive_after(3600));
    EXPECT_EQ(c.out.find("window closed"), std::string::npos) << c.out;

    // A goodbye with nothing in use: it stops on its own some 3 s later, without asking.
    reply = http(port, "POST", "/api/window/bye");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(c.finish(20), 0) << c.out << c.err;
    EXPECT_TRUE(in_order(c.out, {"Morvel's window closed: stopping\n", "fake-live: run returned"}));
    EXPECT_EQ(c.err.find("asks]"), std::string::npos) << c.err;
}

TEST(MainRun, WithoutAConsoleOutputGoesToTheLogFile) {
    sandbox box;
    box.put("state/Morvel/log.txt", "the last run\n");
    {
        child c(program, {"--bogus"}, box.work, box.env(), /*close_stdout=*/true);
        EXPECT_EQ(c.finish(), 1);
        EXPECT_EQ(c.err, "");
    }
    EXPECT_EQ(box.read("state/Morvel/log-before.txt"), "the last run\n");
    EXPECT_EQ(box.read("state/Morvel/log.txt"), "morvel: unknown option --bogus (morvel --help lists every option)\n");

    // A fatal message is written to the log and shown in a dialog (here the fixed asker notes it); no
    // waiting for Enter.
    {
        child c(program, {"--bundle", box.bundle, "--model", box.root + "/none.gguf", "--no-browser"}, box.work,
                box.env(), /*close_stdout=*/true);
        EXPECT_EQ(c.finish(), 1);
    }
    std::string log = box.read("state/Morvel/log.txt");
    EXPECT_TRUE(in_order(log, {"This path given on the command line is not there:\n",
                               "[Morvel says] This path given on the command line is not there:"}));
    EXPECT_EQ(log.find("Press Enter"), std::string::npos) << log;
    EXPECT_EQ(box.read("state/Morvel/log-before.txt"),
              "morvel: unknown option --bogus (morvel --help lists every option)\n");
}

#ifdef MORVEL_REAL_BIN
// The program itself, with the maker's tiny Orsek, ears with Orsek's own voice, and speech detector.
TEST(MainReal, TinyModelsReplayAWavAndStopOnSigterm) {
    sandbox box;
    write_model_at("orsek", box.work + "/orsek.gguf", {}, 7);
    write_model_at("orsek-mm", box.work + "/orsek-mm.gguf", {{"ears.out", "256"}}, 7);
    std::string err;
    ASSERT_TRUE(vad_maker_write(box.work + "/silero_vad.safetensors", vad_maker_loudness(), err)) << err;
    box.put("tone.wav", wav16(16000, 8000));

    child c(MORVEL_REAL_BIN,
            {"--bundle", box.bundle, "--old-voice", "--port", "0", "--threads", "2", "--wav", box.root + "/tone.wav"},
            box.work, box.env());
    ASSERT_TRUE(c.wait_out("Press Ctrl-C to stop Morvel.\n", 60)) << c.out << c.err;
    EXPECT_TRUE(in_order(
        c.out, {"Morvel: live Korean to English\n", "Loading Orsek (2 workers) and the voice (Orsek's own)...\n",
                "Loaded in ", "Playing ", "Morvel is running.\n"}));
    EXPECT_EQ(c.out.find("No speech detector"), std::string::npos);
    std::string state = http(c.port(), "GET", "/api/state");
    EXPECT_EQ(state.rfind("HTTP/1.1 200", 0), 0u) << state;
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(60), 0) << c.out << c.err;
}

// A damaged model file is one fault, said once: the file and what is wrong with it, nothing on standard
// error, nothing that reads like a permissions problem.
TEST(MainReal, ADamagedModelFileGivesOneLineNamingTheFileAndTheFault) {
    sandbox box;
    write_model_at("orsek", box.work + "/orsek.gguf", {}, 7);
    write_model_at("orsek-mm", box.work + "/orsek-mm.gguf", {{"ears.out", "256"}}, 7);
    {
        std::fstream f(box.work + "/orsek.gguf", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8);  // the table count
        f.write("\xff\xff\xff\xff\xff\xff\x00\x00", 8);
    }
    child c(MORVEL_REAL_BIN, {"--bundle", box.bundle, "--old-voice", "--port", "0", "--no-browser", "--threads", "2"},
            box.work, box.env());
    EXPECT_EQ(c.finish(60), 1) << c.out << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(
        c.out,
        "Morvel: live Korean to English\n"
        "Loading Orsek (2 workers) and the voice (Orsek's own)...\n"
        "Morvel could not start: Orsek could not load (./orsek.gguf: table count 281474976710655 is more than the "
        "file can hold).\n");
}

TEST(MainReal, AVoiceFolderThatDoesNotOpenIsFatal) {
    sandbox box;
    write_model_at("orsek", box.work + "/orsek.gguf", {}, 7);
    write_model_at("orsek-mm", box.work + "/orsek-mm.gguf", {{"ears.out", "256"}}, 7);
    box.put("work/sirel/config.json", "{}");
    child c(MORVEL_REAL_BIN, {"--bundle", box.bundle, "--port", "0", "--no-browser", "--threads", "2"}, box.work,
            box.env());
    EXPECT_EQ(c.finish(60), 1) << c.out << c.err;
    EXPECT_NE(c.out.find("Morvel could not start: the voice could not load from ./sirel"), std::string::npos) << c.out;
}
#endif

}  // namespace

namespace {

// What the event stream sends (its history first) until `want` is in it or 10 s have passed.
std::string events_until(int port, const std::string& want) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string rq = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(s, rq.data(), rq.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    const double end = now_s() + 10;
    while (got.find(want) == std::string::npos && now_s() < end) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) got.append(buf, size_t(n));
    }
    close(s);
    return got;
}

}  // namespace

// The direction switch ends the run; the next one hears the other language, says so in the log, and
// numbers its sentences after the last one of the run before.
TEST(MainRun, TheDirectionSwitchStartsTheNextRunWithTheIdBaseCarriedOn) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    child c(program, base(box, {"--port", "0", "--no-browser"}), box.work, box.env({{"FAKE_LIVE_SAY", "1"}}));
    ASSERT_TRUE(c.wait_out("Press Ctrl-C to stop Morvel.\n")) << c.out << c.err;
    ASSERT_TRUE(c.wait_out("fake-live: run english=0")) << c.out << c.err;
    const int port = c.port();
    ASSERT_GT(port, 0);
    ASSERT_NE(events_until(port, "\"id\":0,").find("event: en"), std::string::npos);
    const std::string reply = http(port, "POST", "/api/set?spoken=en");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    ASSERT_TRUE(c.wait_out("fake-live: run english=1")) << c.out;
    EXPECT_TRUE(in_order(c.out, {"fake-live: run english=0", "fake-live: run returned",
                                 "now hearing English, into Korean\n", "fake-live: run english=1"}))
        << c.out;
    // The second run's first sentence (its own number 0) goes out as number 1.
    const std::string ev = events_until(port, "\"id\":1,");
    EXPECT_NE(ev.find("\"id\":1,\"ko\":\"안녕하세요\",\"en\":\"hello\",\"from\":\"en\"}"), std::string::npos) << ev;
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(), 0);
}
