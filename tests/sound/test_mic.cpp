// morvel_mic over the scripted fake backend: listing, format conversions, start failures, device loss,
// stop, and the made-up silence of a quiet loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "sound/mic.h"
#include "fakes/capture_fake.h"
#include "support/eventually.h"
#include "support/sound_sink.h"

namespace {

using namespace std::chrono_literals;

using sink = morvel_test::sound_sink;

// The format's fields run float flag, channels, bytes per sample, rate: {false, 1, 2, 48000} is
// 16-bit mono at 48 kHz. With `output` set, the device is one whose own sound is captured, reached
// through an "out:" id.
morvel_fake_device dev(const std::string& id, const std::string& name, morvel_capture_format f, bool output = false) {
    morvel_fake_device d;
    d.id = id;
    d.name = name;
    d.format = f;
    d.output = output;
    return d;
}

// The order of these adds matters, because tests below reach into the fake by index: devices[0] is
// "usb" and devices[2] is "hdmi". The defaults are the second input and the second output, so a
// fallback that merely took the first device of a kind would give the wrong name and fail.
std::shared_ptr<morvel_capture_fake> standard_fake() {
    auto fake = std::make_shared<morvel_capture_fake>();
    fake->add(dev("usb", "USB Microphone", {false, 1, 2, 48000}));
    fake->add(dev("array", "Microphone Array", {true, 2, 4, 44100}));
    fake->add(dev("hdmi", "HDMI Output", {true, 2, 4, 48000}, true));
    fake->add(dev("speakers", "Speakers", {false, 2, 2, 44100}, true));
    fake->default_input = "array";
    fake->default_output = "speakers";
    return fake;
}

// Outputs share one id space with inputs by carrying an "out:" prefix. The "PC sound: " label
// belongs to the list alone: once started, the same device shows its bare name in mic.name, as the
// fallback test below checks.
TEST(Mic, ListsInputsThenOutputsForLoopback) {
    auto fake = standard_fake();
    morvel_mic mic(fake);
    EXPECT_TRUE(mic.available());
    std::vector<morvel_mic_device> l = mic.list();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].id, "usb");
    EXPECT_EQ(l[0].name, "USB Microphone");
    EXPECT_EQ(l[1].id, "array");
    EXPECT_EQ(l[2].id, "out:hdmi");
    EXPECT_EQ(l[2].name, "PC sound: HDMI Output");
    EXPECT_EQ(l[3].id, "out:speakers");
    EXPECT_EQ(l[3].name, "PC sound: Speakers");

    // The same mic object answered yes a moment ago, so both calls have to ask the backend afresh
    // instead of keeping an earlier result.
    fake->server = false;
    EXPECT_FALSE(mic.available());
    EXPECT_TRUE(mic.list().empty());
}

// Raw frames in each device format, and the mono floats they must become.
struct conversion {
    const char* what;
    morvel_capture_format format;
    // Interleaved frames with the low byte of each integer sample first.
    std::vector<uint8_t> bytes;
    // One float per frame, so its size doubles as the frame count handed to the mixer and to the
    // fake packet.
    std::vector<float> want;
};

std::vector<conversion> conversions() {
    // Copies the bit pattern of each float, so the float cases are exactly the values written
    // here.
    auto f32 = [](std::initializer_list<float> v) {
        std::vector<uint8_t> b;
        for (float x : v) {
            uint8_t q[4];
            std::memcpy(q, &x, 4);
            b.insert(b.end(), q, q + 4);
        }
        return b;
    };
    // Integers are divided by half their range, then the channels are averaged. For 16 bits,
    // 0x4000 is 16384 / 32768 = 0.5, 0x8000 is -1.0, and 0x7FFF stays just under 1.0. In the
    // stereo case the second frame is 0.5 and -0.5, which cancel to 0. The 24-bit stereo frame is
    // 0.5 and 0.25, giving 0.375, and the six-channel one is 1.8 / 6 = 0.3.
    return {
        {"16-bit mono", {false, 1, 2, 16000}, {0x00, 0x40, 0x00, 0x80, 0xFF, 0x7F}, {0.5f, -1.0f, 32767.0f / 32768}},
        {"16-bit stereo is the mean, not the sum",
         {false, 2, 2, 48000},
         {0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0xC0},
         {0.5f, 0.0f}},
        // The same levels at 24 and 32 bits give the same floats: full scale is 1.0 for both.
        {"24-bit",
         {false, 1, 3, 48000},
         {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F},
         {0.5f, -1.0f, 8388607.0f / 8388608}},
        {"32-bit",
         {false, 1, 4, 48000},
         {0, 0x00, 0x00, 0x40, 0, 0x00, 0x00, 0x80, 0, 0xFF, 0xFF, 0x7F},
         {0.5f, -1.0f, 8388607.0f / 8388608}},
        {"24-bit stereo", {false, 2, 3, 96000}, {0x00, 0x00, 0x40, 0x00, 0x00, 0x20}, {0.375f}},
        {"float stereo", {true, 2, 4, 48000}, f32({0.5f, -0.25f, 1.0f, 1.0f}), {0.125f, 1.0f}},
        {"float 6 channels", {true, 6, 4, 48000}, f32({0.6f, 0.6f, 0.6f, 0.0f, 0.0f, 0.0f}), {0.3f}},
    };
}

// Each case runs twice, first through the bare mixing function and then through a whole capture,
// so a failure tells whether the arithmetic or the path around it is at fault.
TEST(Mic, ConvertsEveryDeviceFormatToMonoFloat) {
    for (const conversion& c : conversions()) {
        SCOPED_TRACE(c.what);
        // Filled with a value outside the -1 to 1 range of the expected results, so a frame the
        // mixer skips cannot pass by chance.
        std::vector<float> direct(c.want.size(), -9.0f);
        morvel_mic_mix(c.bytes.data(), uint32_t(c.want.size()), c.format, direct.data());
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_FLOAT_EQ(direct[i], c.want[i]);

        // The same bytes through a capture: one packet replayed from the script.
        auto fake = std::make_shared<morvel_capture_fake>();
        fake->add(dev("d", "Device", c.format));
        // A packet is its bytes, its frame count and its silent flag. It is queued before the
        // start, so the capture finds it waiting.
        fake->feed("d", {c.bytes, uint32_t(c.want.size()), false});
        sink s;
        morvel_mic mic(fake);
        ASSERT_TRUE(mic.start("d", s.samples_fn(), s.stopped_fn())) << mic.error;
        ASSERT_TRUE(s.wait([&] { return s.samples.size() >= c.want.size(); }));
        // Stopping joins the capture thread, which is why the samples can be read below without
        // taking the sink's lock.
        mic.stop();
        ASSERT_EQ(s.samples.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_FLOAT_EQ(s.samples[i], c.want[i]);
        // The callback is told the device's own rate: nothing is resampled on the way, and the
        // receiver has to cope with whatever rate comes.
        EXPECT_EQ(s.rates[0], c.format.rate);
    }
}

TEST(Mic, PacketsArriveInOrderAndSilentPacketsAreZeros) {
    auto fake = standard_fake();
    morvel_capture_format f{false, 1, 2, 48000};
    std::vector<double> ramp;
    // A rising ramp from 0 to 0.479 gives each sample its own value, so swapped, lost or repeated
    // samples show up at their index.
    for (int i = 0; i < 480; i++) ramp.push_back(double(i) / 1000.0);
    fake->feed("usb", morvel_fake_encode(f, ramp));
    // Loud bytes under a silent flag: if the flag were ignored, 0.9 would come out where zeros are
    // expected.
    morvel_fake_packet quiet = morvel_fake_encode(f, std::vector<double>(240, 0.9));
    quiet.silent = true;  // the flag wins over whatever the bytes hold
    fake->feed("usb", quiet);
    fake->feed("usb", morvel_fake_encode(f, {0.5}));
    sink s;
    morvel_mic mic(fake);
    ASSERT_TRUE(mic.start("usb", s.samples_fn(), s.stopped_fn()));
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 721; }));
    mic.stop();
    // One callback per packet, with packet sizes kept: 480 + 240 + 1 makes the 721 samples waited
    // for above. Nothing is merged or split.
    EXPECT_EQ(s.counts, (std::vector<int>{480, 240, 1}));
    // Encoding to 16 bits rounds the ramp, so a difference of one step, 1/32768, is allowed.
    for (int i = 0; i < 480; i++) ASSERT_NEAR(s.samples[i], i / 1000.0, 1.0 / 32768);
    for (int i = 480; i < 720; i++) ASSERT_EQ(s.samples[i], 0.0f);
    // Exact comparison works here because 0.5 is 16384 / 32768, a value 16 bits hold without
    // rounding.
    EXPECT_EQ(s.samples[720], 0.5f);
    EXPECT_EQ(mic.name, "USB Microphone");
}

// An id that matches no device of its kind is no error: the start succeeds on the default, and
// mic.name is how the caller learns which device it really got. The "out:" prefix settles the kind
// before any lookup, so "out:usb" lands on the speakers even though "usb" exists.
TEST(Mic, DevicesFallBackToTheDefaultOfTheirKind) {
    struct pick {
        std::string id, name;
    } picks[] =
        {
            {"", "Microphone Array"}, {"gone-away", "Microphone Array"}, {"usb", "USB Microphone"},
            {"out:", "Speakers"},     {"out:hdmi", "HDMI Output"},       {"out:unplugged", "Speakers"},
            {"out:usb", "Speakers"},  // an input is not an output
        };
    auto fake = standard_fake();
    morvel_mic mic(fake);
    for (const pick& p : picks) {
        sink s;
        // There is no stop between rounds, so each start after the first replaces a running
        // capture.
        EXPECT_TRUE(mic.start(p.id, s.samples_fn(), s.stopped_fn())) << p.id << ": " << mic.error;
        EXPECT_EQ(mic.name, p.name) << p.id;
        EXPECT_TRUE(mic.error.empty());
        EXPECT_TRUE(mic.running.load());
    }
    mic.stop();
    EXPECT_FALSE(mic.running.load());
    // One stop after seven starts leaves no stream open, so the replaced captures closed theirs as
    // well.
    EXPECT_EQ(fake->open_streams(), 0);
}

// Each row breaks the standard fake in one way, then expects a start that returns false, an exact
// message in mic.error, and nothing left behind. The texts are compared whole because they are
// what the user reads, so a change of wording has to be made here too.
TEST(Mic, FailedStartsSayWhy) {
    struct failure {
        const char* what;
        // Changes the fresh fake before a morvel_mic is built on it, so the trouble is already
        // there when the start looks for a device.
        std::function<void(morvel_capture_fake&)> set;
        std::string id, message;
    } failures[] = {
        {"no microphone at all", [](morvel_capture_fake& f) { f.default_input = "nothing"; }, "",
         "No microphone found. Plug one in, then press Start."},
        {"no speakers at all", [](morvel_capture_fake& f) { f.default_output = ""; },
         "out:", "No speakers or headphones found on this computer."},
        {"held by another program",
         [](morvel_capture_fake& f) {
             // An error is a kind, the step that failed and the system's own words. For a
             // microphone held elsewhere the kind alone picks the text; "open" and "busy" do not
             // appear in it.
             f.devices[0]->dev.open_error = {morvel_capture_fault::in_use, "open", "busy"};
         },
         "usb", "Another program has the microphone to itself (Zoom, OBS). Close it, then press Start."},
        {"blocked",
         [](morvel_capture_fake& f) {
             // This one fails at the start step, after opening has succeeded, so the stream has to
             // be closed again on the way out.
             f.devices[0]->dev.start_error = {morvel_capture_fault::denied, "start", "no"};
         },
         "usb",
         "Windows is blocking the microphone. Open Settings, Privacy & security, Microphone, turn on microphone "
         "access and \"Let desktop apps access your microphone\", then press Start."},
        {"gone while opening",
         [](morvel_capture_fake& f) {
             // A device that vanishes during the start reads the same as having no microphone,
             // since the user's next step is the same.
             f.devices[0]->dev.start_error = {morvel_capture_fault::device_gone, "run", "x"};
         },
         "usb", "No microphone found. Plug one in, then press Start."},
        {"other trouble",
         [](morvel_capture_fake& f) {
             // Kinds without advice of their own show the step and the system's words in brackets.
             f.devices[0]->dev.start_error = {morvel_capture_fault::other, "run", "fake error 7"};
         },
         "usb", "The microphone could not start (run, fake error 7)."},
        {"8-bit device",
         [](morvel_capture_fake& f) {
             // Here the backend reports no error at all: the start itself refuses the format and
             // spells out its bytes, number kind and channels.
             f.devices[0]->dev.format = {false, 1, 1, 48000};
         },
         "usb", "The microphone could not start (an unknown sound format, 1 integer bytes per sample, 1 channels)."},
        {"double-precision device",
         [](morvel_capture_fake& f) {
             f.devices[0]->dev.format = {true, 2, 8, 48000};
         },
         "usb", "The microphone could not start (an unknown sound format, 8 float bytes per sample, 2 channels)."},
        {"no channels",
         [](morvel_capture_fake& f) {
             f.devices[0]->dev.format = {false, 0, 2, 48000};
         },
         "usb", "The microphone could not start (an unknown sound format, 2 integer bytes per sample, 0 channels)."},
        {"absurd rate",
         [](morvel_capture_fake& f) {
             // The sample layout is an accepted one, so the rate must be checked separately and
             // gets its own message.
             f.devices[0]->dev.format = {false, 1, 2, 0};
         },
         "usb", "The microphone could not start (an unsupported sample rate, 0 Hz)."},
        // The PC's own sound is no microphone: its failures name it (the system's own words kept).
        {"PC's sound that cannot be read",
         [](morvel_capture_fake& f) {
             f.devices[2]->dev.open_error = {morvel_capture_fault::other, "read", "Windows error 0x88890003"};
         },
         "out:hdmi", "The PC's sound could not be captured (read, Windows error 0x88890003)."},
        {"PC's sound blocked",
         [](morvel_capture_fake& f) {
             // The same kind of fault as the blocked microphone above, yet without the advice on
             // microphone settings, which would not fit a loopback capture.
             f.devices[2]->dev.start_error = {morvel_capture_fault::denied, "run", "no"};
         },
         "out:hdmi", "The PC's sound could not be captured (run, no)."},
        {"PC's sound gone while opening",
         [](morvel_capture_fake& f) {
             f.devices[2]->dev.start_error = {morvel_capture_fault::device_gone, "run", "x"};
         },
         "out:hdmi", "No speakers or headphones found on this computer."},
        {"PC's sound in an 8-bit format",
         [](morvel_capture_fake& f) {
             f.devices[2]->dev.format = {false, 1, 1, 48000};
         },
         "out:hdmi", "The PC's sound could not be captured (an unknown sound format, 1 integer bytes per sample, 1 "
                     "channels)."},
        {"no sound server", [](morvel_capture_fake& f) { f.server = false; }, "usb",
         "No sound server answered (fake: no server), so Morvel cannot capture sound itself. The browser "
         "microphone still works."},
    };
    for (const failure& c : failures) {
        SCOPED_TRACE(c.what);
        auto fake = standard_fake();
        c.set(*fake);
        sink s;
        morvel_mic mic(fake);
        EXPECT_FALSE(mic.start(c.id, s.samples_fn(), s.stopped_fn()));
        EXPECT_EQ(mic.error, c.message);
        EXPECT_FALSE(mic.running.load());
        // A thread object left joinable would end the program when destroyed or assigned over, so
        // a failed start must leave none.
        EXPECT_FALSE(mic.thread.joinable());
        EXPECT_TRUE(s.counts.empty());
        EXPECT_TRUE(s.stops.empty());  // a failed start calls neither callback
        // Covers the rows that fail after the stream was opened: their stream must be closed too.
        EXPECT_EQ(fake->open_streams(), 0);
    }
}

// The fixed wording takes 37 characters before the system's text and 2 after it, so a length of
// 159 leaves 120 for the 300 that went in.
TEST(Mic, LongSystemMessagesAreCut) {
    morvel_capture_error e{morvel_capture_fault::other, "run", std::string(300, 'x')};
    std::string m = morvel_mic_say(e, false);
    EXPECT_EQ(m.size(), 159u);
    // Searching backwards from position 0 can match only at the very front, which makes this a
    // prefix test.
    EXPECT_EQ(m.rfind("The microphone could not start (run, xxx", 0), 0u);
}

TEST(Mic, PullingTheDeviceOutStopsTheCaptureOnce) {
    auto fake = standard_fake();
    sink s;
    morvel_mic mic(fake);
    // The reason arrives while the capture still shows as running: a poll that sees it stopped has it.
    std::atomic<int> running_at_report{-1};
    const morvel_stopped_fn report = [&](const std::string& why) {
        // Runs inside the stopped callback, so it records what another thread polling at that
        // moment would see.
        running_at_report = mic.running.load() ? 1 : 0;
        s.stopped_fn()(why);
    };
    ASSERT_TRUE(mic.start("array", s.samples_fn(), report));
    // 882 values in a stereo format are 441 frames, hence the 441 mono samples waited for next.
    fake->feed("array", morvel_fake_encode({true, 2, 4, 44100}, std::vector<double>(882, 0.1)));
    ASSERT_TRUE(s.wait([&] { return s.samples.size() == 441; }));
    fake->lose("array");
    ASSERT_TRUE(s.wait([&] { return !s.stops.empty(); }));
    EXPECT_EQ(s.stops, std::vector<std::string>{"The microphone stopped. Check it is plugged in, then press Start."});
    EXPECT_EQ(running_at_report.load(), 1);
    // The flag drops after the callback returns, so it has to be waited for instead of read once.
    EXPECT_TRUE(morvel_test::eventually([&] { return !mic.running.load(); }));
    mic.stop();  // the finished thread is joined; no second report
    EXPECT_EQ(s.stops.size(), 1u);
    EXPECT_FALSE(mic.thread.joinable());
    // The list no longer shows it, and starting it again lands on what is left.
    fake->default_input = "usb";
    // The default had been "array" itself. Without moving it to "usb" there would be no microphone
    // to fall back to, and this start would fail.
    EXPECT_TRUE(mic.start("array", s.samples_fn(), s.stopped_fn()));
    EXPECT_EQ(mic.name, "USB Microphone");
}

// A switch opens the new device before it gives up the old one. That order is what lets a failure
// leave the first capture untouched, and it means two streams exist for a short while during a
// switch that works.
TEST(Mic, AFailedSwitchKeepsTheRunningCapture) {
    auto fake = standard_fake();
    fake->devices[2]->dev.open_error = {morvel_capture_fault::other, "read", "Windows error 0x88890003"};
    sink a, b;
    morvel_mic mic(fake);
    ASSERT_TRUE(mic.start("usb", a.samples_fn(), a.stopped_fn()));
    const morvel_capture_format f{false, 1, 2, 48000};
    fake->feed("usb", morvel_fake_encode(f, std::vector<double>(480, 0.25)));
    ASSERT_TRUE(a.wait([&] { return a.samples.size() == 480; }));

    bool between = false;
    // The fourth argument is a hook that runs between the old capture and the new one. On a failed
    // open it must not run, since the old capture has not ended.
    EXPECT_FALSE(mic.start("out:hdmi", b.samples_fn(), b.stopped_fn(), [&] { between = true; }));
    EXPECT_EQ(mic.error, "The PC's sound could not be captured (read, Windows error 0x88890003).");
    EXPECT_FALSE(between);
    // The microphone goes on as it was: same device, same callbacks, still delivering.
    EXPECT_TRUE(mic.running.load());
    EXPECT_EQ(mic.name, "USB Microphone");
    EXPECT_EQ(fake->open_streams(), 1);
    fake->feed("usb", morvel_fake_encode(f, std::vector<double>(240, 0.5)));
    // 480 + 240: the new packet reaches the first sink, and the second sink stays empty.
    ASSERT_TRUE(a.wait([&] { return a.samples.size() == 720; }));
    EXPECT_TRUE(a.stops.empty());
    EXPECT_TRUE(b.counts.empty());

    // A switch that works stops the old capture before the new one delivers, with `between` in between.
    std::atomic<bool> old_running_between{true};
    ASSERT_TRUE(mic.start("out:speakers", b.samples_fn(), b.stopped_fn(), [&] {
        // The new stream is already open at this point, so a count of 1 means the old one is gone.
        // A count of 2 would mean both are still open.
        old_running_between = fake->open_streams() != 1;
        between = true;
    }));
    EXPECT_TRUE(between);
    EXPECT_FALSE(old_running_between.load());
    EXPECT_TRUE(mic.error.empty());
    EXPECT_EQ(mic.name, "Speakers");
    EXPECT_EQ(fake->open_streams(), 1);
    mic.stop();
    // Being replaced or stopped on request is not a loss, so the first sink hears nothing about
    // it.
    EXPECT_TRUE(a.stops.empty());
}

// The stopped callback is kept for captures that end on their own. A stop call, a replacing start
// and the destructor are all the caller's doing, and none of them reports.
TEST(Mic, StopNeverReportsAndStartReplacesARunningCapture) {
    auto fake = standard_fake();
    sink a, b;
    morvel_mic mic(fake);
    ASSERT_TRUE(mic.start("usb", a.samples_fn(), a.stopped_fn()));
    ASSERT_TRUE(mic.start("out:hdmi", b.samples_fn(), b.stopped_fn()));  // stops the first one
    // opened() counts the streams opened so far, open_streams() those still open: two were opened
    // and the first has been closed.
    EXPECT_EQ(fake->opened(), 2);
    EXPECT_EQ(fake->open_streams(), 1);
    mic.stop();
    // A second stop finds nothing to end and must be harmless.
    mic.stop();
    EXPECT_EQ(fake->open_streams(), 0);
    EXPECT_FALSE(mic.running.load());
    EXPECT_TRUE(a.stops.empty());
    EXPECT_TRUE(b.stops.empty());
    // The object's own end stops a capture that is still running.
    {
        // Scoped so that its destructor runs at the closing brace with the capture still going.
        morvel_mic other(fake);
        ASSERT_TRUE(other.start("usb", a.samples_fn(), a.stopped_fn()));
    }
    EXPECT_EQ(fake->open_streams(), 0);
    EXPECT_TRUE(a.stops.empty());
}

TEST(Mic, QuietLoopbackMakesUpSilenceAtTheDeviceRate) {
    auto fake = standard_fake();
    sink s;
    morvel_mic mic(fake);
    // Atomic because the test sets it while the capture thread reads it.
    std::atomic<double> now{100.0};
    // Silence is measured on this clock, so the test decides how much time passes. It is set
    // before the start because the capture reads it from then on.
    mic.clock = [&] { return now.load(); };
    ASSERT_TRUE(mic.start("out:hdmi", s.samples_fn(), s.stopped_fn()));

    // Under 0.1 s without packets: nothing yet.
    now = 100.05;
    // Real time for several polls while the test's clock stands still at 0.05 s: this wait by
    // itself must add nothing.
    std::this_thread::sleep_for(50ms);
    {
        // The capture is still running and may append at any moment, so reading the sink needs its
        // lock.
        std::lock_guard<std::mutex> l(s.m);
        EXPECT_TRUE(s.counts.empty());
    }
    // Past 0.1 s: the whole gap comes as zeros at 48 kHz, then every poll adds the time since.
    now = 100.25;
    ASSERT_TRUE(s.wait([&] { return !s.counts.empty(); }));
    {
        std::lock_guard<std::mutex> l(s.m);
        // 0.25 s at 48000 Hz. The gap counts from the start at 100.0, not from the moment the 0.1
        // s limit was passed.
        EXPECT_EQ(s.counts[0], 12000);
        EXPECT_EQ(s.rates[0], 48000);
    }
    // Times in binary fractions of a second, so the expected counts are exact.
    now = 100.25 + 1.0 / 64;  // 750 samples
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 12750; }));
    now = 100.25 + 1.0 / 64 + 1.0 / 1024;  // 46.875: 46 now, the fraction carried
    // 12750 + 46. The 0.875 of a sample left over must be kept, or a long silence would slowly
    // fall behind the clock.
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 12796; }));
    now = 100.25 + 1.0 / 64 + 2.0 / 1024;  // 46.875 + 0.875 = 47.75
    // 12796 + 47, where 46 would be the result if the fraction had been dropped.
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 12843; }));
    // A PC back from sleep: one capped second, not the whole gap.
    now = 5000.0;
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 12843 + 48000; }));
    // Leaves time for further polls, so that a gap paid out second by second would show as extra
    // samples in the exact count below.
    std::this_thread::sleep_for(30ms);
    mic.stop();
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_EQ(s.samples.size(), 12843u + 48000u);
    for (int n : s.counts) EXPECT_LE(n, 48000);
    for (float v : s.samples) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(s.stops.empty());
}

// Real packets and made-up silence share one timeline: a packet resets the point from which quiet
// is measured, so zeros are not added on top of sound that arrived.
TEST(Mic, LoopbackPacketsEndTheSilence) {
    auto fake = standard_fake();
    sink s;
    morvel_mic mic(fake);
    std::atomic<double> now{10.0};
    mic.clock = [&] { return now.load(); };
    ASSERT_TRUE(mic.start("out:speakers", s.samples_fn(), s.stopped_fn()));
    now = 10.5;
    // 0.5 s at 44100 Hz.
    ASSERT_TRUE(s.wait([&] { return !s.counts.empty(); }));  // 22050 zeros
    // Four values in stereo make two frames, with means 0.5 and 0.25; together with the zeros that
    // is 22052 samples.
    fake->feed("speakers", morvel_fake_encode({false, 2, 2, 44100}, {0.5, 0.5, 0.25, 0.25}));
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 22052; }));
    // Sound came at 10.5: only after another 0.1 s of nothing does silence start again.
    now = 10.55;
    // Only 0.05 s since the packet on the test's clock, so the polls that run now must add
    // nothing.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> l(s.m);
        EXPECT_EQ(s.samples.size(), 22052u);
        EXPECT_EQ(s.samples[22050], 0.5f);
        EXPECT_EQ(s.samples[22051], 0.25f);
    }
    now = 10.75;
    // From 10.5 to 10.75 is 0.25 s, or 11025 samples at 44100 Hz. The 0.05 s held back earlier is
    // included.
    ASSERT_TRUE(s.wait([&] { return s.samples.size() >= 22052 + 11025; }));
    mic.stop();
}

}  // namespace
