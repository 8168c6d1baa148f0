// The WAV replay's lines name the file as the system writes paths: given with '/' (as users also type it
// on Windows), in a folder with Korean letters, it is shown with the system's separator, both when it
// plays and when it cannot be read. On Linux the path is shown as given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "os/paths.h"
#include "sound/sound.h"
#include "support/temp_dir.h"

namespace {

// Everything written to the stream so far.
std::string written(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

std::string slashed(std::string p) {
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// 0.1 s of silence: 16 kHz, mono, 16-bit.
void write_wav(const std::string& path) {
    std::string b = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b += char(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) { b += char(v), b += char(v >> 8); };
    u32(36 + 3200);
    b += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    b += "data";
    u32(3200);
    b.append(3200, '\0');
    std::FILE* f = os_fopen(path, "wb");
    ASSERT_TRUE(f) << path;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

TEST(WavShown, TheFileIsNamedWithTheSystemsSeparator) {
    const morvel_test::temp_dir tmp("morvel-wav \xeb\x85\xb9\xec\x9d\x8c");  // 녹음
    // As the system names them (temp_dir joins with the system's separator).
    const std::string sound = tmp.path("\xeb\xa7\x90.wav"),
                      none = tmp.path("\xec\x97\x86\xec\x9d\x8c.wav");  // 말, 없음
    write_wav(sound);
    struct row {
        std::string shown;
        bool plays;
        std::string says;
    } rows[] = {
        {sound, true, "Playing " + sound + " from 0.0 s (0.1 s) in as if live.\n"},
        {none, false, "Can't read " + none + " (16-bit, 24-bit or float WAV).\n  no such file\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(out);
        std::atomic<bool> stop{r.plays};  // the feeder ends at once: only the line matters here
        morvel_wav_feeder feeder;
        EXPECT_EQ(morvel_wav_play(
                      slashed(r.shown), 0.0, [](const float*, int) {}, stop, feeder, out),
                  r.plays);
        feeder.join();
        EXPECT_EQ(written(out), r.says);
        std::fclose(out);
    }
}

}  // namespace
