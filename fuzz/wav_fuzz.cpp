// libFuzzer target for the WAV reader: any bytes must decode or fail with a reason, never crash, and
// decoded sound must be finite, at an accepted rate, and no longer than the bytes allow.
// The hand-made seeds below (built by seed_files) are written into the corpus folder when the run starts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hand_seeds.h"
#include "sound/sound.h"

namespace {

void put16(std::string& s, uint32_t v) { s += char(v & 255), s += char(v >> 8 & 255); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// A RIFF WAVE file of the given chunks (each "tag" + body, odd bodies padded).
std::string riff(const std::vector<std::pair<std::string, std::string>>& chunks) {
    std::string body = "WAVE";
    for (const auto& [tag, bytes] : chunks) {
        body += tag;
        put32(body, uint32_t(bytes.size()));
        body += bytes;
        if (bytes.size() & 1) body += '\0';
    }
    std::string out = "RIFF";
    put32(out, uint32_t(body.size()));
    return out + body;
}

std::string fmt(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, bool extensible) {
    std::string f;
    put16(f, extensible ? 0xFFFE : tag);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    put16(f, channels * bits / 8);
    put16(f, bits);
    if (extensible) {
        put16(f, 22);
        put16(f, bits);
        put32(f, channels == 2 ? 3 : 4);
        put16(f, tag);
        f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    return f;
}

std::vector<std::string> seed_files() {
    std::string pcm16, pcm24, flt;
    for (int i = 0; i < 12; ++i) put16(pcm16, uint32_t(int16_t(i * 5000 - 30000)) & 0xFFFF);
    for (int i = 0; i < 12; ++i) pcm24 += std::string{char(i), char(i * 7), char(i * 40 - 128)};
    for (float x : {0.0f, 0.5f, -1.0f, 1e30f, -0.25f, 1.0f}) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        put32(flt, u);
    }
    return {
        riff({{"fmt ", fmt(1, 1, 16000, 16, false)}, {"data", pcm16}}),
        riff({{"fmt ", fmt(1, 2, 44100, 24, false)}, {"LIST", "INFOISFT\x03\0\0\0ab"}, {"data", pcm24}}),
        riff({{"fmt ", fmt(3, 2, 48000, 32, true)}, {"fact", std::string(4, '\0')}, {"data", flt}}),
        riff({{"data", pcm16}, {"fmt ", fmt(1, 1, 8000, 16, false)}, {"data", pcm16.substr(0, 5)}}),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, seed_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvel_wav wav;
    std::string why;
    if (!morvel_wav_decode(data, size, wav, why)) {
        if (why.empty()) std::abort();  // every failure carries a reason
        return 0;
    }
    if (!morvel_rate_ok(wav.rate)) std::abort();
    if (wav.samples.size() > size / 2) std::abort();  // at least two bytes per frame
    for (float x : wav.samples)
        if (!std::isfinite(x)) std::abort();
    return 0;
}
