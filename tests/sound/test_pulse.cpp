// The PulseAudio backend against a real server that the test starts itself, in a private folder, with
// pipe sources it feeds as microphones and null sinks whose monitors stand for the PC's own sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sound/mic.h"
#include "support/eventually.h"
#include "support/sound_sink.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using collected = morvel_test::sound_sink;

// The server is started once per suite and shared through static members, because a new fixture
// object is made for each test. PulseFormats inherits the suite setup and counts as a suite of its
// own, so it gets a fresh server and folder through the same members.
class Pulse : public ::testing::Test {
protected:
    static inline fs::path dir;
    static inline std::string server;
    // -1 means there is no child to signal or wait for. The teardown depends on this, since kill
    // with a wrong number could hit another process.
    static inline pid_t pid = -1;
    // Why the server is missing, or empty when it is up. The suite setup records the reason here
    // and SetUp turns it into a failure of each test.
    static inline std::string failure;

    // A file that cannot be opened gives an empty string, so a missing log does not hide the
    // message it would be added to.
    static std::string read_text(const fs::path& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/morvel-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) {
            failure = "no temporary folder";
            return;
        }
        dir = tmpl;
        // Stand in for the user's own runtime and home folders, so the server neither reads their
        // settings nor meets a server they already run.
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "home");
        server = "unix:" + (dir / "native").string();
        std::ofstream script(dir / "server.pa");
        // The startup script for the server. Anonymous access is needed because the server runs
        // with another home folder and clients cannot count on sharing its cookie. The two
        // defaults at the end are what the tests of empty and unknown ids expect to land on.
        script << "load-module module-native-protocol-unix socket=" << (dir / "native").string()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=morvel_spk rate=48000 channels=2 format=s16le"
                  " sink_properties=device.description=Test-Speakers\n"
               << "load-module module-pipe-source source_name=morvel_mic file=" << (dir / "mic.fifo").string()
               << " format=s16le rate=44100 channels=2 source_properties=device.description=Test-Mic\n"
               << "set-default-sink morvel_spk\n"
               << "set-default-source morvel_mic\n";
        // Flushes the script to disk before the child starts, since the server reads it from
        // there.
        script.close();

        pid = fork();
        // The child changes only its own environment and output, then becomes the server; the test
        // process keeps its settings.
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
            setenv("HOME", (dir / "home").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
            setenv("PULSE_RUNTIME_PATH", (dir / "run" / "pulse").c_str(), 1);
            setenv("PULSE_STATE_PATH", (dir / "home" / "state").c_str(), 1);
            // A value inherited from the user's session would point at another server.
            unsetenv("PULSE_SERVER");
            // Takes both output streams, so what the server logs to stderr, and a complaint from a
            // failed start, end up in the file quoted on failure. Without the file the server
            // still runs and writes to the test's own output.
            int log = open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            // As root PulseAudio only warns when it runs as a per-user server; --system=false keeps it so.
            execlp("pulseaudio", "pulseaudio", "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1",
                   "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                   "--log-target=stderr", "-F", (dir / "server.pa").c_str(), (char*)nullptr);
            // Reached only when the server program could not be run. _exit skips the exit handlers
            // and buffered output copied from the test process, which a plain exit would run a
            // second time.
            _exit(127);
        }
        if (pid < 0) {
            failure = "fork failed";
            return;
        }
        auto backend = morvel_capture_pulse(server);
        // Up to 300 tries with 50 ms between them, about 15 s plus the time the probes take.
        // Success returns at once and leaves `failure` empty.
        for (int i = 0; i < 300; i++) {
            if (backend->available()) return;
            int status;
            // A child that has already ended will not come up, so the wait is cut short. It has
            // been reaped here, so its number must be forgotten before the teardown can signal it.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // After a timeout pid is still set, so the teardown ends the slow server as well.
        failure = "pulseaudio did not come up:\n" + read_text(dir / "server.log");
    }

    static void TearDownTestSuite() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            // waitpid gives 0 while the child still runs. The loop allows about 5 s for an orderly
            // end and reaps the child when it comes.
            for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) std::this_thread::sleep_for(50ms);
            // If the loop has already reaped the child, this returns -1, not 0, so the kill below
            // is used just for a server that ignored the polite signal.
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            // The members outlive this suite, and a later one must not act on the old number.
            pid = -1;
        }
        // With an error code the removal does not throw, so a leftover file cannot turn a finished
        // run into a crash.
        std::error_code ec;
        // MORVEL_KEEP_PULSE keeps the folder with the server's log for a look after a failure.
        if (getenv("MORVEL_KEEP_PULSE"))
            fprintf(stderr, "server folder kept: %s\n", dir.c_str());
        else if (!dir.empty())
            fs::remove_all(dir, ec);
    }

    // A fatal failure in SetUp keeps the test body from running, so without a server each test
    // fails with the recorded reason and log, not with a puzzling message of its own.
    void SetUp() override { ASSERT_TRUE(failure.empty()) << failure; }

    // Runs pactl against the test's server; the arguments are the test's own fixed words.
    static std::string pactl(const std::string& args) {
        // Error text is folded into the returned string, which lets callers print it when the
        // command fails. For load-module a good answer is the module's index, later handed to
        // unload-module to make the device vanish.
        std::string cmd = "pactl --server=" + server + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "";
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        // The exit status is not looked at; callers judge by the text, and check that a load
        // answered with a number.
        pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    // Plays raw frames into a sink and waits until they have been played.
    static void play(const std::string& sink, pa_sample_spec ss, const void* data, size_t size) {
        pa_buffer_attr attr;
        // All bits set gives (uint32_t)-1 in each field, which PulseAudio reads as "choose for
        // me". Only the buffer length is then set by hand.
        std::memset(&attr, 0xff, sizeof attr);
        // Half a second of sound in bytes: 48000 Hz, 2 channels, 16 bits is 192000 bytes a second,
        // so 96000.
        attr.tlength = uint32_t(pa_usec_to_bytes(500000, &ss));
        int err = 0;
        pa_simple* p = pa_simple_new(server.c_str(), "morvel-test", PA_STREAM_PLAYBACK, sink.c_str(), "sound", &ss,
                                     nullptr, &attr, &err);
        // A fatal check inside a helper leaves the helper alone; the calling test goes on, and its
        // own wait for samples then fails too.
        ASSERT_TRUE(p) << pa_strerror(err);
        EXPECT_EQ(pa_simple_write(p, data, size, &err), 0) << pa_strerror(err);
        // Writing returns once the data is handed over. Draining waits until it has been played,
        // and freeing the stream without it could cut off the end.
        EXPECT_EQ(pa_simple_drain(p, &err), 0) << pa_strerror(err);
        pa_simple_free(p);
    }

    static void write_all(const fs::path& fifo, const std::vector<uint8_t>& bytes) {
        // Opening a fifo for writing blocks until something has it open for reading, so the pipe
        // source module must be loaded before this is called.
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << fifo;
        size_t at = 0;
        // One write may take just part of the data, so the position moves on by what was accepted.
        // A full pipe makes the call wait until the server has read some.
        while (at < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            // A signal during the wait is no error; the same piece is tried again.
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            at += size_t(n);
        }
        close(fd);
    }
};

// Needs no fixture, since the point is a socket path where nobody listens. A missing server must
// come back as a plain false with a reason, with no report through the stopped callback.
TEST(PulseNoServer, SaysSoAndLeavesTheOtherRoadsAlone) {
    morvel_mic mic(morvel_capture_pulse("unix:/nonexistent/morvel/native"));
    EXPECT_FALSE(mic.available());
    EXPECT_TRUE(mic.list().empty());
    collected c;
    EXPECT_FALSE(mic.start("", c.samples_fn(), c.stopped_fn()));
    // Only the front of the message is fixed: what follows is PulseAudio's own wording.
    EXPECT_EQ(mic.error.rfind("No sound server answered (PulseAudio: ", 0), 0u) << mic.error;
    EXPECT_FALSE(mic.running.load());
    EXPECT_TRUE(c.stops.empty());
}

TEST_F(Pulse, ListsMicrophonesThenThePCsOwnSound) {
    morvel_mic mic(morvel_capture_pulse(server));
    EXPECT_TRUE(mic.available());
    std::vector<morvel_mic_device> l = mic.list();
    // At least the two devices from the startup script. The names are checked one by one below, so
    // further devices do not break the test.
    ASSERT_GE(l.size(), 2u);
    bool mic_seen = false, out_seen = false, outputs_started = false;
    for (const auto& d : l) {
        bool out = d.id.rfind("out:", 0) == 0;
        if (out) outputs_started = true;
        // outputs_started turns true at the first output and stays so. An input found after that
        // gives false against true and fails, which is how the order is checked without knowing
        // the whole list.
        EXPECT_EQ(out, outputs_started) << "inputs come first: " << d.id;
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << "monitors are listed as their sinks: " << d.id;
        if (d.id == "morvel_mic") mic_seen = d.name == "Test-Mic";
        if (d.id == "out:morvel_spk") out_seen = d.name == "PC sound: Test-Speakers";
    }
    EXPECT_TRUE(mic_seen);
    EXPECT_TRUE(out_seen);
}

// The fallback rule of the scripted tests, checked against a real server: the names come from the
// defaults set in its startup script.
TEST_F(Pulse, UnknownOrEmptyIdsTakeTheDefaults) {
    morvel_mic mic(morvel_capture_pulse(server));
    collected c;
    struct pick {
        const char* id;
        const char* name;
    } picks[] = {
        {"", "Test-Mic"}, {"not-here", "Test-Mic"}, {"out:", "Test-Speakers"}, {"out:not-here", "Test-Speakers"}};
    for (const pick& p : picks) {
        // The sink is declared outside the loop because each start replaces a running capture that
        // still uses its callbacks.
        EXPECT_TRUE(mic.start(p.id, c.samples_fn(), c.stopped_fn())) << p.id << ": " << mic.error;
        EXPECT_EQ(mic.name, p.name) << p.id;
    }
    mic.stop();
    EXPECT_FALSE(mic.running.load());
    // Three captures were replaced and one stopped; none of that counts as a loss.
    EXPECT_TRUE(c.stops.empty());
}

// Each sample format the server can hand over as it is: what a device makes comes out as the mean of
// its channels, scaled to full scale 1.0. Microphones are pipe sources the test writes into; 24-bit
// frames go through a null sink's monitor instead, since the pipe source cannot read 3-byte frames.
struct device_format {
    // PulseAudio's word for the sample format. It also goes into the device's name, its
    // description and the test's name.
    const char* pa_name;
    // Bytes per sample of one channel, which sets full scale for integers: 2 bytes give 32768, 3
    // give 8388608.
    int bytes;
    bool is_float;
    int rate, channels;
    // True plays through a null sink and listens to it with an "out:" id; false writes into a pipe
    // source and opens it as a microphone.
    bool loopback;
};

class PulseFormats : public Pulse, public ::testing::WithParamInterface<device_format> {};

// Builds a device in the given format, sends known frames through it, compares what is heard with
// the mean worked out here, then removes the device under the running capture. The device's own
// format and rate are used from end to end, so the server has nothing to convert and the values
// can be compared closely.
TEST_P(PulseFormats, HearsTheDeviceExactlyThenLosesIt) {
    const device_format f = GetParam();
    // The prefix keeps the two s16le cases apart, since both run against the same server.
    std::string name = std::string(f.loopback ? "out_" : "in_") + f.pa_name;
    fs::path fifo = dir / (name + ".fifo");
    std::string spec = " format=" + std::string(f.pa_name) + " rate=" + std::to_string(f.rate) +
                       " channels=" + std::to_string(f.channels);
    std::string module = f.loopback
                             ? pactl("load-module module-null-sink sink_name=" + name + spec +
                                     " sink_properties=device.description=Device-" + f.pa_name)
                             : pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo.string() +
                                     spec + " source_properties=device.description=Device-" + f.pa_name);
    // A good load answers with an index, so a first character that is not a digit means an error
    // text, which is then printed.
    ASSERT_TRUE(!module.empty() && std::isdigit(uint8_t(module[0]))) << module;

    morvel_mic mic(morvel_capture_pulse(server));
    collected c;
    ASSERT_TRUE(mic.start(f.loopback ? "out:" + name : name, c.samples_fn(), c.stopped_fn())) << mic.error;
    EXPECT_EQ(mic.name, std::string("Device-") + f.pa_name);

    // Levels that are never silent, so the start of the sound is easy to find after any silence.
    const int frames = f.rate / 5;
    std::vector<uint8_t> bytes;
    std::vector<float> want;
    for (int i = 0; i < frames; i++) {
        double sum = 0;
        for (int ch = 0; ch < f.channels; ch++) {
            // Runs from 0.05 to just under 0.45, clear of both zero and clipping. Neighbouring
            // frames differ by 37 steps and channels by 11, so a shift by one frame or a lost
            // channel changes the result. At frame 1, channel 0 is 0.05 + 0.4 * 0.037 = 0.0648.
            double level = 0.05 + 0.4 * double((i * 37 + ch * 11) % 1000) / 1000.0;
            if (f.is_float) {
                float x = float(level);
                uint8_t q[4];
                std::memcpy(q, &x, 4);
                bytes.insert(bytes.end(), q, q + 4);
                sum += x;
            } else {
                // Half the integer range: 2 to the power 15 for 2 bytes, 23 for 3 and 31 for 4.
                double full = std::ldexp(1.0, 8 * f.bytes - 1);
                int64_t v = int64_t(std::lround(level * full));
                // Low byte first, as the "le" formats ask; three-byte samples are packed without
                // padding.
                for (int k = 0; k < f.bytes; k++) bytes.push_back(uint8_t(uint64_t(v) >> (8 * k)));
                // Adds the rounded level and not the ideal one, so the expected mean is that of
                // the bytes actually sent.
                sum += double(v) / full;
            }
        }
        want.push_back(float(sum / f.channels));
    }
    if (f.loopback) {
        // The stream has the same format, rate and channels as its sink, so the frames reach the
        // monitor without resampling or mixing.
        play(name, {pa_parse_sample_format(f.pa_name), uint32_t(f.rate), uint8_t(f.channels)}, bytes.data(),
             bytes.size());
    } else {
        write_all(fifo, bytes);
    }

    // Index of the first sample that is not zero, or the full size while only silence has come. In
    // that case the wait below compares may_miss alone with want.size(), and as it is at most half
    // as large, the wait goes on.
    auto first_sound = [&] {
        size_t first = 0;
        while (first < c.samples.size() && c.samples[first] == 0.0f) first++;
        return first;
    };
    // A monitor misses the start of a stream that begins while its sink is already running (the sink
    // renders ahead and rewinds); what it does hear must be exact. A microphone loses nothing.
    const size_t may_miss = f.loopback ? size_t(f.rate / 10) : 0;
    ASSERT_TRUE(c.wait([&] { return c.samples.size() - first_sound() + may_miss >= want.size(); }))
        << "heard " << c.samples.size() << " samples";
    {
        // The capture goes on while the samples are compared, so the sink must be locked to keep
        // them from moving.
        std::lock_guard<std::mutex> l(c.m);
        size_t first = first_sound();
        // Lines up the first sound heard with the frame it came from, by trying the expected
        // values in turn. For a microphone may_miss is 0, so just the very first frame will do.
        size_t skip = 0;
        while (skip <= may_miss && std::fabs(want[skip] - c.samples[first]) > 1e-6) skip++;
        ASSERT_LE(skip, may_miss);
        // Silence may follow the sound, so the comparison ends with the expected values even if
        // more samples have arrived.
        size_t n = std::min(want.size() - skip, c.samples.size() - first);
        ASSERT_GE(n + may_miss, want.size());
        // Far below one 16-bit step of about 0.00003, so a single wrong step in a 16-bit mono case
        // would fail.
        for (size_t i = 0; i < n; i++) ASSERT_NEAR(c.samples[first + i], want[skip + i], 1e-6) << i;
        // The rate handed over is the device's own, another sign that nothing was resampled.
        for (double r : c.rates) EXPECT_EQ(r, f.rate);
    }

    // Unplugging: the device goes away under the running capture.
    pactl("unload-module " + module);
    ASSERT_TRUE(c.wait([&] { return !c.stops.empty(); }));
    // The loopback cases expect this same text, microphone wording included.
    EXPECT_EQ(c.stops[0], "The microphone stopped. Check it is plugged in, then press Start.");
    EXPECT_TRUE(morvel_test::eventually([&] { return !mic.running.load(); }));
    mic.stop();
    // The stop after a loss cleans up the finished capture and must not report a second time.
    EXPECT_EQ(c.stops.size(), 1u);
}

// Between them the rows cover 2, 3 and 4 byte integers and floats, one, two and four channels, and
// five different rates. A format added here needs a byte layout that the integer or float branch
// above can write.
INSTANTIATE_TEST_SUITE_P(Formats, PulseFormats,
                         ::testing::Values(device_format{"s16le", 2, false, 44100, 2, false},
                                           device_format{"s32le", 4, false, 96000, 1, false},
                                           device_format{"float32le", 4, true, 22050, 4, false},
                                           device_format{"s24le", 3, false, 48000, 2, true},
                                           device_format{"s16le", 2, false, 32000, 1, true}),
                         [](const auto& info) {
                             // gtest wants each name to be unique and made of letters, digits and
                             // underscores; "s16le" alone would appear twice.
                             return std::string(info.param.loopback ? "out_" : "in_") + info.param.pa_name;
                         });

TEST_F(Pulse, OddDeviceFormatsAreConvertedByTheServer) {
    // An 8-bit device is handed over as floats rather than refused.
    fs::path fifo = dir / "u8.fifo";
    std::string module = pactl("load-module module-pipe-source source_name=u8_mic file=" + fifo.string() +
                               " format=u8 rate=16000 channels=1");
    ASSERT_TRUE(!module.empty() && std::isdigit(uint8_t(module[0]))) << module;
    morvel_mic mic(morvel_capture_pulse(server));
    collected c;
    ASSERT_TRUE(mic.start("u8_mic", c.samples_fn(), c.stopped_fn())) << mic.error;
    // Unsigned 8-bit has its zero at 128, so 192 is 64 / 128 = 0.5. At 16000 Hz the 3200 bytes
    // last 0.2 s.
    write_all(fifo, std::vector<uint8_t>(3200, 128 + 64));  // +0.5 in unsigned 8-bit
    ASSERT_TRUE(c.wait([&] {
        size_t n = 0;
        // Counts the samples near 0.5 wherever they stand, so silence around the sound does no
        // harm. Asking for 3000 of 3200 leaves room for some that differ.
        for (float v : c.samples) n += std::fabs(v - 0.5f) < 0.01f;
        return n >= 3000;
    }));
    mic.stop();
    pactl("unload-module " + module);
    EXPECT_TRUE(c.stops.empty());
}

TEST_F(Pulse, LoopbackHearsWhatThePCPlays) {
    morvel_mic mic(morvel_capture_pulse(server));
    collected c;
    ASSERT_TRUE(mic.start("out:morvel_spk", c.samples_fn(), c.stopped_fn())) << mic.error;
    EXPECT_EQ(mic.name, "Test-Speakers");

    // 1 kHz at half scale on the left, silence on the right: the mean peaks at a quarter.
    std::vector<int16_t> tone;
    // Half a second, 24000 frames.
    for (int i = 0; i < 48000 / 2; i++) {
        // 16384 of 32768 is half scale. Averaged with the silent right channel it peaks at 0.25,
        // whereas a sum would reach 0.5 and fail the check below.
        tone.push_back(int16_t(std::lround(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0))));
        tone.push_back(0);
    }
    // The size is in bytes: both channels are already counted in tone.size(), and each sample
    // takes two.
    play("morvel_spk", {PA_SAMPLE_S16LE, 48000, 2}, tone.data(), tone.size() * 2);

    ASSERT_TRUE(c.wait([&] {
        size_t loud = 0;
        // Above 0.2 of a 0.25 peak lie 18 of the 48 samples in each period, about 9000 in the
        // whole tone. Waiting for 2000 leaves plenty of room for a start that the monitor misses.
        for (float v : c.samples) loud += std::fabs(v) > 0.2f;
        return loud >= 2000;
    }));
    mic.stop();
    std::lock_guard<std::mutex> l(c.m);
    float peak = 0;
    for (float v : c.samples) peak = std::max(peak, std::fabs(v));
    // The small margin allows for rounding on the way while still telling a mean from a sum or
    // from a single channel.
    EXPECT_NEAR(peak, 0.25f, 0.005f);
    for (double r : c.rates) EXPECT_EQ(r, 48000);
    EXPECT_TRUE(c.stops.empty());
}

TEST_F(Pulse, LoopbackOfARemovedOutputStops) {
    std::string module =
        pactl("load-module module-null-sink sink_name=gone_spk rate=32000 channels=1 format=float32le");
    ASSERT_TRUE(!module.empty() && std::isdigit(uint8_t(module[0]))) << module;
    morvel_mic mic(morvel_capture_pulse(server));
    collected c;
    ASSERT_TRUE(mic.start("out:gone_spk", c.samples_fn(), c.stopped_fn())) << mic.error;
    // A quiet output still keeps time: silence at its own rate.
    ASSERT_TRUE(c.wait([&] { return c.samples.size() >= 3200; }));
    {
        std::lock_guard<std::mutex> l(c.m);
        for (float v : c.samples) ASSERT_EQ(v, 0.0f);
        // The output runs at 32000 Hz while the default one runs at 48000, so a capture that had
        // fallen back to the default would show here.
        for (double r : c.rates) EXPECT_EQ(r, 32000);
    }
    // Removes the sink and its monitor together while the capture is reading, which must end it
    // with a report, just as for a microphone that is pulled out.
    pactl("unload-module " + module);
    ASSERT_TRUE(c.wait([&] { return !c.stops.empty(); }));
    EXPECT_EQ(c.stops[0], "The microphone stopped. Check it is plugged in, then press Start.");
    EXPECT_TRUE(morvel_test::eventually([&] { return !mic.running.load(); }));
}

}  // namespace
