// The WAV reader on a table of well-formed, odd and broken files, and the feeder's schedule.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "sound/sound.h"
#include "support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// Low byte first, as WAV stores its numbers. Bits above the lowest 16 are dropped without notice.
void put16(bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(bytes& b, uint32_t v) {
    // The low half goes first so that all four bytes come out in little-endian order: 16000 is
    // 0x3E80 and is written 80 3E 00 00.
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// A negative length writes the body's true size. Another value goes into the header as it is while
// the whole body still follows, which is how the broken files get headers that lie. The parameter
// is 64 bits wide so that -1 stays apart from lengths such as 0xFFFFFFF0.
void chunk(bytes& b, const char* id, const bytes& body, int64_t length = -1) {
    b.insert(b.end(), id, id + 4);
    put32(b, length < 0 ? uint32_t(body.size()) : uint32_t(length));
    b.insert(b.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets, and the pad byte is not part of the stored length: a body
    // of 5 bytes stores 5 and takes up 6.
    if (body.size() & 1) b.push_back(0);
}
// With extensible_sub at 0 or more, tag is ignored: the format says 0xFFFE and the real tag moves
// into the sub-format. That body is 40 bytes long, the plain one 16.
bytes fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, int extensible_sub = -1) {
    bytes f;
    put16(f, extensible_sub >= 0 ? 0xFFFE : tag);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    // Bytes per frame, rounded down: 16-bit stereo gives 4, while 4-bit mono gives 4 / 8 = 0,
    // which the case about a frame of no bytes relies on.
    put16(f, channels * bits / 8);
    put16(f, bits);
    if (extensible_sub >= 0) {
        // Counts the extension bytes after this field: 2 for the valid bits, 4 for the channel
        // mask and 16 for the sub-format.
        put16(f, 22);
        put16(f, bits);
        put32(f, 3);
        // The format tag takes the first two bytes of the 16-byte sub-format identifier; the 14
        // bytes below complete it.
        put16(f, uint32_t(extensible_sub));
        const uint8_t guid_rest[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        f.insert(f.end(), guid_rest, guid_rest + 14);
    }
    return f;
}
bytes riff(const bytes& chunks) {
    bytes b = {'R', 'I', 'F', 'F'};
    // The RIFF length leaves out its own 8-byte header but counts the 4 bytes of WAVE, hence the +
    // 4.
    put32(b, uint32_t(chunks.size() + 4));
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}
bytes s16(std::initializer_list<int> v) {
    bytes b;
    // The conversion to unsigned keeps the two's complement pattern, so -32768 becomes 0x8000 and
    // is written 00 80.
    for (int x : v) put16(b, uint32_t(x) & 0xFFFF);
    return b;
}
bytes s24(std::initializer_list<int> v) {
    bytes b;
    for (int x : v) {
        // The low three bytes are enough for values from -0x800000 to 0x7FFFFF; -1 becomes FF FF
        // FF, so the reader has to extend the sign itself.
        b.push_back(uint8_t(x));
        b.push_back(uint8_t(x >> 8));
        b.push_back(uint8_t(x >> 16));
    }
    return b;
}
bytes f32(std::initializer_list<float> v) {
    bytes b;
    for (float x : v) {
        uint8_t q[4];
        // Copies the bytes in the machine's own order, which is the file's order on a
        // little-endian machine.
        std::memcpy(q, &x, 4);
        b.insert(b.end(), q, q + 4);
    }
    return b;
}
bytes simple(const bytes& fmt, const bytes& data) {
    bytes c;
    chunk(c, "fmt ", fmt);
    chunk(c, "data", data);
    return riff(c);
}

// The rate and samples are compared only when ok is true, so refused rows leave them at 0 and
// empty.
struct wav_case {
    const char* what;
    bytes file;
    bool ok;
    uint32_t rate;
    std::vector<float> samples;
};

std::vector<wav_case> cases() {
    std::vector<wav_case> t;
    // 16-bit samples are divided by 32768, so the lowest value gives exactly -1 and the highest
    // stays just under 1.
    t.push_back({"16-bit mono",
                 simple(fmt_body(1, 1, 16000, 16), s16({0, 16384, -32768, 32767})),
                 true,
                 16000,
                 {0.0f, 0.5f, -1.0f, 32767.0f / 32768}});
    // The divisor is 2^23 = 8388608. The sample -1 shows up a missing sign extension, which would
    // turn it into nearly +2.
    t.push_back({"24-bit mono",
                 simple(fmt_body(1, 1, 48000, 24), s24({0x7FFFFF, -0x800000, 0x400000, -1})),
                 true,
                 48000,
                 {float(8388607.0 / 8388608), -1.0f, 0.5f, float(-1.0 / 8388608)}});
    // The 1.5 has to come through as it is: float samples beyond full scale are not clipped.
    t.push_back({"float mono",
                 simple(fmt_body(3, 1, 22050, 32), f32({0.25f, -0.75f, 1.5f})),
                 true,
                 22050,
                 {0.25f, -0.75f, 1.5f}});
    // The last frame is (32767 - 32768) / 2 = -0.5 before scaling. A mean taken in whole numbers
    // would lose that half.
    t.push_back({"16-bit stereo is the mean of left and right",
                 simple(fmt_body(1, 2, 44100, 16), s16({16384, 0, -16384, -16384, 32767, -32768})),
                 true,
                 44100,
                 {0.25f, -0.5f, -0.5f / 32768}});
    t.push_back(
        {"float stereo", simple(fmt_body(3, 2, 8000, 32), f32({1.0f, 0.0f, 0.5f, 0.5f})), true, 8000, {0.5f, 0.5f}});
    t.push_back(
        {"extensible PCM", simple(fmt_body(0, 1, 16000, 16, 1), s16({8192, -8192})), true, 16000, {0.25f, -0.25f}});
    t.push_back({"extensible float", simple(fmt_body(0, 1, 16000, 32, 3), f32({0.125f})), true, 16000, {0.125f}});
    t.push_back({"not a number in a float file becomes silence",
                 simple(fmt_body(3, 1, 16000, 32), f32({NAN, INFINITY, 0.5f})),
                 true,
                 16000,
                 {0.0f, 0.0f, 0.5f}});
    {
        bytes c;
        chunk(c, "LIST", bytes{'I', 'N', 'F', 'O', 'a'});  // odd length: one pad byte follows
        chunk(c, "junk", bytes{1, 2, 3});
        chunk(c, "fmt ", fmt_body(1, 1, 16000, 16));
        // One more odd chunk, this time between format and data, so the pad byte must be skipped
        // there too.
        chunk(c, "fact", bytes{1});
        chunk(c, "data", s16({1000}));
        t.push_back({"LIST and odd chunks before the format are skipped", riff(c), true, 16000, {1000.0f / 32768}});
    }
    {
        bytes c;
        // Decoding this chunk would give three samples instead of the one expected.
        chunk(c, "data", s16({5, 5, 5}));
        chunk(c, "fmt ", fmt_body(1, 1, 16000, 16));
        chunk(c, "data", s16({-16384}));
        t.push_back({"data before the format is skipped", riff(c), true, 16000, {-0.5f}});
    }
    {
        bytes c;
        chunk(c, "fmt ", fmt_body(1, 1, 16000, 16));
        chunk(c, "data", s16({16384, 16384, 16384}), 100);  // says 100 bytes, has 6
        bytes f = riff(c);
        // Added after riff() wrote its length, so the byte lies beyond the RIFF size as well.
        // Seven bytes of data at 2 per frame make 3 whole frames, and the odd byte is dropped.
        f.push_back(0x40);  // half a frame more
        t.push_back({"a data chunk cut short decodes the whole frames there are", f, true, 16000, {0.5f, 0.5f, 0.5f}});
    }
    // A data chunk of length 0 is accepted, unlike a file with no data chunk at all, which is
    // refused below.
    t.push_back({"an empty data chunk is an empty recording", simple(fmt_body(1, 1, 16000, 16), {}), true, 16000, {}});
    // This row and the next are the inclusive ends of the accepted range; 384001 and 999 are
    // refused below.
    t.push_back({"384 kHz is taken", simple(fmt_body(1, 1, 384000, 16), s16({0})), true, 384000, {0.0f}});
    t.push_back({"1 kHz is taken", simple(fmt_body(1, 1, 1000, 16), s16({0})), true, 1000, {0.0f}});

    auto bad = [&](const char* what, bytes f) { t.push_back({what, std::move(f), false, 0, {}}); };
    bad("8-bit PCM", simple(fmt_body(1, 1, 16000, 8), bytes{128, 129}));
    bad("A-law", simple(fmt_body(6, 1, 8000, 8), bytes{0xD5, 0x55}));
    bad("mu-law", simple(fmt_body(7, 1, 8000, 8), bytes{0xFF}));
    bad("64-bit float", simple(fmt_body(3, 1, 16000, 64), bytes(8, 0)));
    bad("32-bit integer", simple(fmt_body(1, 1, 16000, 32), bytes(4, 0)));
    bad("extensible A-law", simple(fmt_body(0, 1, 16000, 8, 6), bytes{1}));
    bad("rate 0", simple(fmt_body(1, 1, 0, 16), s16({1})));
    bad("rate 999", simple(fmt_body(1, 1, 999, 16), s16({1})));
    bad("rate above 384 kHz", simple(fmt_body(1, 1, 384001, 16), s16({1})));
    bad("rate that wraps negative", simple(fmt_body(1, 1, 0xFFFFFFFFu, 16), s16({1})));
    // The frame size in the header is 0 here, so a frame count found by dividing by it would
    // divide by zero.
    bad("4 bits: a frame of no bytes", simple(fmt_body(1, 1, 16000, 4), bytes{1, 2}));
    bad("no RIFF", bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
    {
        bytes b = simple(fmt_body(1, 1, 16000, 16), s16({1}));
        // Byte 8 is the first letter of WAVE, after the 4 bytes of RIFF and the 4 of its length.
        b[8] = 'X';
        bad("no WAVE", b);
    }
    bad("shorter than a header", bytes{'R', 'I', 'F', 'F', 0, 0});
    bad("empty file", bytes{});
    bad("header only", riff({}));
    {
        bytes c;
        chunk(c, "fmt ", fmt_body(1, 1, 16000, 16));
        bad("no data chunk", riff(c));
    }
    {
        bytes c;
        chunk(c, "fmt ", fmt_body(1, 0, 16000, 16));
        chunk(c, "data", s16({1}));
        bad("no channels: the data is never decoded", riff(c));
    }
    {
        bytes c = {'f', 'm', 't', ' '};
        // Promises 16 bytes of format, but only 4 follow before the file ends.
        put32(c, 16);
        c.insert(c.end(), {1, 0, 1, 0});  // the rest of the format is missing
        bad("format chunk cut short", riff(c));
    }
    {
        bytes c = {'f', 'm', 't', ' '};
        put32(c, 40);
        bytes f = fmt_body(0, 1, 16000, 16, 1);
        // These 20 bytes are the 16 plain ones, the extension size and the valid bits. The tag
        // 0xFFFE is there, but the sub-format that would say what it means is not.
        c.insert(c.end(), f.begin(), f.begin() + 20);  // extensible, cut before the sub-format
        bad("extensible format cut short", riff(c));
    }
    {
        bytes c;
        // The body starts at offset 20, and 20 + 0xFFFFFFF0 wraps to 4 in 32 bits. An end worked
        // out that way would seem to lie inside the file.
        chunk(c, "LIST", bytes(4, 0), 0xFFFFFFF0u);  // a length that runs far past the end
        chunk(c, "fmt ", fmt_body(1, 1, 16000, 16));
        chunk(c, "data", s16({1}));
        bad("chunk length past the end", riff(c));
    }
    return t;
}

TEST(WavReader, Table) {
    for (const wav_case& c : cases()) {
        SCOPED_TRACE(c.what);
        morvel_wav w;
        std::string why;
        bool ok = morvel_wav_decode(c.file.data(), c.file.size(), w, why);
        ASSERT_EQ(ok, c.ok) << why;
        if (!ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(w.rate, c.rate);
        // The sizes must agree before the loop, which indexes both vectors by the expected count.
        ASSERT_EQ(w.samples.size(), c.samples.size());
        for (size_t i = 0; i < c.samples.size(); i++) EXPECT_FLOAT_EQ(w.samples[i], c.samples[i]) << i;
    }
}

// Every prefix and many damaged copies of good files must be read or refused, never read out of bounds.
TEST(WavReader, CutAndDamagedFilesAreRefusedSafely) {
    // The fixed seed damages the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (const wav_case& c : cases()) {
        if (!c.ok) continue;
        // Runs from the empty file up to the whole one. The result is not checked, because some
        // prefixes still decode; what counts is that the reader returns.
        for (size_t n = 0; n <= c.file.size(); n++) {
            bytes cut(c.file.begin(), c.file.begin() + n);  // own allocation, so overruns stay visible to tools
            morvel_wav w;
            std::string why;
            morvel_wav_decode(cut.data(), cut.size(), w, why);
        }
        for (int k = 0; k < 300; k++) {
            bytes d = c.file;
            int flips = 1 + int(rng() % 4);
            // The same byte may be picked twice or get its old value back, so a copy can still be
            // a good file. Hence no fixed result is expected below.
            for (int j = 0; j < flips; j++) d[rng() % d.size()] = uint8_t(rng());
            morvel_wav w;
            std::string why;
            if (morvel_wav_decode(d.data(), d.size(), w, why)) {
                EXPECT_TRUE(morvel_rate_ok(w.rate));
                // The smallest frame, 16-bit mono, takes 2 bytes and gives one sample, so more
                // samples than bytes would mean that a false length was believed.
                EXPECT_LE(w.samples.size(), d.size());
            }
        }
    }
}

// A clock that never sleeps: it jumps to each deadline, optionally late.
struct step_clock : morvel_feed_clock {
    // Time starts at 5 rather than 0, so a schedule that did not count from now() would miss the
    // expected deadlines.
    double t = 5.0, late = 0.0;
    std::vector<double> sleeps;
    std::function<void()> on_sleep;
    double now() override { return t; }
    void sleep_until(double when) override {
        sleeps.push_back(when);
        // The max keeps time from running backwards when the deadline has already passed. With
        // late at 0.037, a wait for 5.1 ends at 5.137.
        t = std::max(t, when) + late;
        if (on_sleep) on_sleep();
    }
};

struct push_log {
    explicit push_log(step_clock* c) : clock(c) {}
    step_clock* clock;
    std::vector<double> when;
    std::vector<int> counts;
    std::vector<float> all;
    morvel_push_fn fn() {
        // The function holds a pointer to this log, so the log must stay in place until the feeder
        // has made its last push.
        return [this](const float* s, int n) {
            when.push_back(clock->t);
            counts.push_back(n);
            all.insert(all.end(), s, s + n);
        };
    }
};

TEST(WavFeeder, PushesTenthsOfASecondOnSchedule) {
    step_clock clock;
    clock.late = 0.037;  // every wake-up is late; the deadlines still count from the start
    push_log log(&clock);
    std::atomic<bool> stop{false};
    // 32500 samples make 20 chunks of 1600 and a last one of 500, 21 in all.
    std::vector<float> x(16000 * 2 + 500);
    for (size_t i = 0; i < x.size(); i++) x[i] = float(i % 100) / 100.0f;
    morvel_wav_feeder::run(x, 16000, 0, log.fn(), stop, clock);
    ASSERT_EQ(clock.sleeps.size(), 21u);
    // Deadlines counted from the late wake-ups would drift: the second would be 5.137 + 0.1 =
    // 5.237 instead of 5.2.
    for (size_t n = 0; n < clock.sleeps.size(); n++) EXPECT_NEAR(clock.sleeps[n], 5.0 + 0.1 * double(n + 1), 1e-9);
    ASSERT_EQ(log.counts.size(), 21u);
    for (size_t n = 0; n < 20; n++) EXPECT_EQ(log.counts[n], 1600);
    EXPECT_EQ(log.counts.back(), 500);
    EXPECT_EQ(log.all, x);  // 16 kHz passes through untouched
}

TEST(WavFeeder, StereoFileAt44100IsResampledInChunksOf4410) {
    // A 16-bit stereo file through the whole road: reader, start offset, feeder.
    std::vector<int16_t> pcm;
    const size_t frames = 44100;
    for (size_t i = 0; i < frames; i++) {
        double v = 0.5 * std::sin(2 * std::numbers::pi * 500 * double(i) / 44100);
        pcm.push_back(int16_t(std::lround(v * 32767)));
        // The right channel is half as loud, so taking one channel instead of the mean would show
        // in the comparison at the end.
        pcm.push_back(int16_t(std::lround(v * 32767 * 0.5)));
    }
    bytes data(pcm.size() * 2);
    std::memcpy(data.data(), pcm.data(), data.size());
    bytes file = simple(fmt_body(1, 2, 44100, 16), data);
    const morvel_test::temp_dir tmp("morvel-wav");
    auto path = tmp.dir / "sound.wav";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    step_clock clock;
    push_log log(&clock);
    std::atomic<bool> stop{false};
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    morvel_wav_feeder feeder;
    ASSERT_TRUE(morvel_wav_play(path.string(), 0.5, log.fn(), stop, feeder, out, clock));
    // Join before the log is read: it has no lock, and the pushes come from the feeder's thread.
    feeder.join();
    // Closing the stream brings text up to date; before that the pointer may not be valid. The
    // buffer then has to be freed here.
    std::fclose(out);
    EXPECT_EQ(std::string(text), "Playing " + path.string() + " from 0.5 s (0.5 s) in as if live.\n");
    free(text);

    // 22050 frames left: 5 chunks of 4410 input samples, each pushed at t0 + 100 (n + 1) ms.
    ASSERT_EQ(log.counts.size(), 5u);
    for (size_t n = 0; n < 5; n++) EXPECT_NEAR(log.when[n], 5.0 + 0.1 * double(n + 1), 1e-9);
    // The channel means through one resampler, 4410 at a time.
    morvel_resampler rs;
    rs.reset(44100, 16000);
    std::vector<float> mono, want;
    // Starts at 0.5 s * 44100 = frame 22050, matching the start offset given to the player.
    for (size_t i = 22050; i < frames; i++)
        mono.push_back(float((pcm[2 * i] / 32768.0 + pcm[2 * i + 1] / 32768.0) / 2));
    // 22050 is exactly 5 * 4410, so the fixed block length does not run past the end.
    for (size_t at = 0; at < mono.size(); at += 4410) rs.push(mono.data() + at, 4410, want);
    ASSERT_EQ(log.all.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) ASSERT_NEAR(log.all[i], want[i], 1e-6) << i;
}

TEST(WavFeeder, StopsWhenTheProgramStops) {
    step_clock clock;
    push_log log(&clock);
    std::atomic<bool> stop{false};
    clock.on_sleep = [&] {
        // Sets the stop from inside the third wait, long before the 50 chunks of this 5 second
        // signal are used up.
        if (clock.sleeps.size() == 3) stop = true;
    };
    std::vector<float> x(16000 * 5, 0.1f);
    morvel_wav_feeder::run(x, 16000, 0, log.fn(), stop, clock);
    EXPECT_EQ(log.counts.size(), 3u);  // the chunk whose wait saw the stop still goes out
}

TEST(WavFeeder, RunsOnItsOwnThreadWithTheRealClock) {
    std::vector<float> x(1600 * 2, 0.2f);
    std::atomic<bool> stop{false};
    // Atomic because the feeder's thread adds to it.
    std::atomic<int> got{0};
    morvel_wav_feeder feeder;
    feeder.start(
        x, 16000, 0, [&](const float*, int n) { got += n; }, stop);
    feeder.join();
    EXPECT_EQ(got.load(), 3200);
}

// Plays the file on a step_clock and returns the printed text with the path replaced by F, so that
// callers can compare whole messages. The samples are appended to pushed, and ok takes the
// player's result.
std::string play_text(const bytes& file, double from, std::atomic<bool>& stop, std::vector<float>& pushed, bool& ok) {
    const morvel_test::temp_dir tmp("morvel-wav");
    auto path = tmp.dir / "sound.wav";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    step_clock clock;
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    morvel_wav_feeder feeder;
    ok = morvel_wav_play(
        path.string(), from, [&](const float* s, int n) { pushed.insert(pushed.end(), s, s + n); }, stop, feeder, out,
        clock);
    feeder.join();
    std::fclose(out);
    // The path must occur in the text, or replace throws std::out_of_range. Only its first
    // occurrence is replaced.
    std::string r = std::string(text).replace(std::string(text).find(path.string()), path.string().size(), "F");
    free(text);
    return r;
}

// A file whose data chunk promises more than the file holds is played as far as it goes, and says so.
TEST(WavPlay, ADataChunkCutShortSaysHowMuchItHolds) {
    std::atomic<bool> stop{false};
    std::vector<float> pushed;
    bool ok = false;
    bytes c;
    chunk(c, "fmt ", fmt_body(1, 1, 1000, 16));
    // At 1000 Hz and 2 bytes per frame, 4000 bytes are 2 s and the 1000 really present are 0.5 s.
    chunk(c, "data", bytes(1000, 0), 4000);  // says 2 s, holds 0.5 s
    std::string t = play_text(riff(c), 0.0, stop, pushed, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(t,
              "Playing F from 0.0 s (0.5 s) in as if live.\n"
              "  Its sound is cut short: the file holds 0.5 s of the 2.0 s its header gives.\n");
}

TEST(WavPlay, StartBeyondTheEndPushesNothing) {
    std::atomic<bool> stop{false};
    std::vector<float> pushed;
    bool ok = false;
    // 10 s is frame 160000 of a file with 4. That counts as a playback of no length, not as an
    // error, so the stop flag stays clear.
    std::string t = play_text(simple(fmt_body(1, 1, 16000, 16), s16({1, 2, 3, 4})), 10.0, stop, pushed, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(t, "Playing F from 10.0 s (0.0 s) in as if live.\n");
    EXPECT_TRUE(pushed.empty());
    EXPECT_FALSE(stop.load());
}

TEST(WavPlay, NegativeStartPlaysFromTheBeginning) {
    std::atomic<bool> stop{false};
    std::vector<float> pushed;
    bool ok = false;
    std::string t = play_text(simple(fmt_body(1, 1, 16000, 16), s16({16384, 16384})), -3.0, stop, pushed, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(t, "Playing F from -3.0 s (0.0 s) in as if live.\n");  // the start time as given
    EXPECT_EQ(pushed, (std::vector<float>{0.5f, 0.5f}));
}

TEST(WavPlay, UnreadableFileStopsTheProgram) {
    struct row {
        bytes file;
        const char* why;
    };
    for (const row& r :
         {row{simple(fmt_body(1, 1, 16000, 8), bytes{1, 2}), "format 1 with 8 bits is not 16-bit, 24-bit or float PCM"},
          row{bytes{1, 2, 3}, "not a RIFF WAVE file"}}) {
        std::atomic<bool> stop{false};
        std::vector<float> pushed;
        // Starts out true so that the false expected below has to come from the call.
        bool ok = true;
        std::string t = play_text(r.file, 0, stop, pushed, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(t, std::string("Can't read F (16-bit, 24-bit or float WAV).\n  ") + r.why + "\n");
        EXPECT_TRUE(stop.load());
    }
    std::atomic<bool> stop{false};
    morvel_wav_feeder feeder;
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    // The null push function is never called, since the refusal comes before there is a sample to
    // push.
    EXPECT_FALSE(morvel_wav_play("/nonexistent/x.wav", 0, nullptr, stop, feeder, out));
    std::fclose(out);
    EXPECT_STREQ(text, "Can't read /nonexistent/x.wav (16-bit, 24-bit or float WAV).\n  no such file\n");
    free(text);
    EXPECT_TRUE(stop.load());
}

// Only a regular file of bounded size is read whole: a device that never ends, a pipe that may never
// be written and a folder are refused with a reason, without reading them.
TEST(WavLoad, RefusesWhatIsNotARegularFile) {
    morvel_wav wav;
    std::string why;
    EXPECT_FALSE(morvel_wav_load("/dev/zero", wav, why));
    EXPECT_EQ(why, "not a regular file");
    EXPECT_FALSE(morvel_wav_load("/tmp", wav, why));
    EXPECT_EQ(why, "not a regular file");
    morvel_test::temp_dir dir("morvel-wav-load");
    const std::string fifo = (dir.dir / "pipe.wav").string();
    // Opening a pipe to read normally waits for a writer, and there is none here, so a loader that
    // opened it first would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(morvel_wav_load(fifo, wav, why));  // returns at once: never opened
    EXPECT_EQ(why, "not a regular file");
    const std::string big = (dir.dir / "big.wav").string();
    // truncate does not create a missing file, so this fails and the file has to be made with
    // fopen before it can be stretched.
    ASSERT_EQ(truncate(big.c_str(), 0), -1);
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fclose(f);
    // One byte over the limit is enough to be refused, and the reason changes from the one left in
    // why by the earlier calls.
    ASSERT_EQ(truncate(big.c_str(), off_t(morvel_wav_max_bytes) + 1), 0);  // sparse: no disk used
    EXPECT_FALSE(morvel_wav_load(big, wav, why));
    EXPECT_EQ(why, "larger than 1024 MB");
}

}  // namespace
