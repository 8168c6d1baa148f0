// Writers of silero_vad.safetensors for tests and the demo: random weights ("vad") and a hand-set
// loudness detector ("vad-loudness"), in the safetensors layout (8-byte header length, JSON header,
// float32 data).
#include "maker/vad_maker.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "maker/maker.h"
#include "os/files.h"

namespace {

constexpr int enc_in[4] = {129, 128, 64, 64};
constexpr int enc_out[4] = {128, 64, 64, 128};

// Hann-windowed DFT rows: 0..128 the real part, 129..257 the imaginary part of bins 0..128.
std::vector<float> dft_front() {
    std::vector<float> f(258 * 256);
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 129; ++k)
        for (int n = 0; n < 256; ++n) {
            double w = 0.5 - 0.5 * std::cos(2 * pi * n / 256);
            double a = 2 * pi * k * n / 256;
            f[k * 256 + n] = static_cast<float>(w * std::cos(a));
            f[(129 + k) * 256 + n] = static_cast<float>(-w * std::sin(a));
        }
    return f;
}

std::vector<vad_maker_table> empty_tables() {
    std::vector<vad_maker_table> t;
    t.push_back({"stft.conv.weight", {258, 1, 256}, dft_front()});
    for (int i = 0; i < 4; ++i) {
        std::string p = "encoder." + std::to_string(i) + ".conv.";
        t.push_back({p + "weight", {enc_out[i], enc_in[i], 3}, std::vector<float>(enc_out[i] * enc_in[i] * 3)});
        t.push_back({p + "bias", {enc_out[i]}, std::vector<float>(enc_out[i])});
    }
    t.push_back({"decoder.lstm.weight_ih_l0", {512, 128}, std::vector<float>(512 * 128)});
    t.push_back({"decoder.lstm.weight_hh_l0", {512, 128}, std::vector<float>(512 * 128)});
    t.push_back({"decoder.lstm.bias_ih_l0", {512}, std::vector<float>(512)});
    t.push_back({"decoder.lstm.bias_hh_l0", {512}, std::vector<float>(512)});
    t.push_back({"decoder.output.weight", {1, 128, 1}, std::vector<float>(128)});
    t.push_back({"decoder.output.bias", {1}, std::vector<float>(1)});
    return t;
}

std::vector<float>& table(std::vector<vad_maker_table>& t, const std::string& name) {
    for (auto& x : t)
        if (x.name == name) return x.values;
    std::abort();  // every name asked for is made by empty_tables
}

bool write_vad(const maker_args& args, std::string& err) {
    return vad_maker_write(args.out, vad_maker_random(args.seed), err);
}
bool write_vad_loudness(const maker_args& args, std::string& err) {
    return vad_maker_write(args.out, vad_maker_loudness(), err);
}

}  // namespace

std::vector<vad_maker_table> vad_maker_random(uint64_t seed) {
    maker_rng rng(seed);
    auto t = empty_tables();
    for (int i = 0; i < 4; ++i) {
        std::string p = "encoder." + std::to_string(i) + ".conv.";
        table(t, p + "weight") = maker_random(rng, enc_out[i] * enc_in[i] * 3, std::sqrt(2.0f / (3.0f * enc_in[i])));
        table(t, p + "bias") = maker_random(rng, enc_out[i], 0.1f);
    }
    const float r = 1.0f / std::sqrt(128.0f);
    table(t, "decoder.lstm.weight_ih_l0") = maker_uniform(rng, 512 * 128, -r, r);
    table(t, "decoder.lstm.weight_hh_l0") = maker_uniform(rng, 512 * 128, -r, r);
    table(t, "decoder.lstm.bias_ih_l0") = maker_uniform(rng, 512, -r, r);
    table(t, "decoder.lstm.bias_hh_l0") = maker_uniform(rng, 512, -r, r);
    table(t, "decoder.output.weight") = maker_random(rng, 128, 0.3f);
    table(t, "decoder.output.bias") = maker_random(rng, 1, 0.1f);
    return t;
}

std::vector<vad_maker_table> vad_maker_loudness() {
    auto t = empty_tables();
    // Level: the mean magnitude a of bins 2..64 (125 Hz to 4 kHz), about the RMS of white noise.
    auto& w0 = table(t, "encoder.0.conv.weight");
    const float band = 1.0f / (63.0f * std::sqrt(96.0f));
    for (int k = 2; k <= 64; ++k) w0[(0 * 129 + k) * 3 + 1] = band;
    // Layer 1 averages frame pairs, layer 2 the two pairs: b = mean of a over the window.
    auto& w1 = table(t, "encoder.1.conv.weight");
    w1[(0 * 128 + 0) * 3 + 1] = 0.5f;
    w1[(0 * 128 + 0) * 3 + 2] = 0.5f;
    // Layer 2: for thresholds th_j = 1e-5 * 2^j, channel j = relu(b / th_j) and channel 16 + j =
    // relu(b / th_j - 1); layer 3 sums their differences, sum_j clamp(b / th_j, 0, 1): the level L
    // in 6 dB steps, 0 for digital silence and about 17 at full scale.
    auto& w2 = table(t, "encoder.2.conv.weight");
    auto& b2 = table(t, "encoder.2.conv.bias");
    auto& w3 = table(t, "encoder.3.conv.weight");
    for (int j = 0; j < 16; ++j) {
        float g = 0.5f / (1e-5f * std::ldexp(1.0f, j));
        for (int ch : {j, 16 + j}) {
            w2[(ch * 64 + 0) * 3 + 1] = g;
            w2[(ch * 64 + 0) * 3 + 2] = g;
        }
        b2[16 + j] = -1.0f;
        w3[(0 * 64 + j) * 3 + 1] = 1.0f;
        w3[(0 * 64 + 16 + j) * 3 + 1] = -1.0f;
    }
    // LSTM, gate blocks input (0), forget (128), cell (256), output (384). Levels are scaled by s
    // so that tanh stays close to the identity.
    //   unit 0: the level of this window, c0 = tanh(s L);
    //   unit 2: whether this window lies below the floor of the windows before it;
    //   unit 1: the floor F, held as c1 = s (top - F) and starting at 0 (the floor at the top). It
    //           learns from the previous window only (its level from unit 0, its verdict from unit 2):
    //           when that window lay below the floor, the floor moves almost at once to its level;
    //           otherwise it rises slowly towards it (a time constant of about 20 s). So the window
    //           being judged never hides itself in the floor, and a speech onset is heard at once.
    const float s = 0.005f, top = 18.0f, kappa = 2000.0f, big = 20.0f;
    const float alpha = 12.5f / std::tanh(1.0f) / 2.0f, beta = -0.25f;  // gate +6 below, -6.5 above
    auto& wi = table(t, "decoder.lstm.weight_ih_l0");
    auto& wh = table(t, "decoder.lstm.weight_hh_l0");
    auto& bi = table(t, "decoder.lstm.bias_ih_l0");
    auto& bh = table(t, "decoder.lstm.bias_hh_l0");
    bi[0] = big, bi[128] = -big, wi[256 * 128 + 0] = s, bh[384] = big;
    wh[1 * 128 + 2] = alpha, bi[1] = beta;
    wh[129 * 128 + 2] = -alpha, bi[129] = -beta;
    bi[257] = s * top, wh[257 * 128 + 0] = -1.0f, bh[385] = big;
    bi[2] = big, bi[130] = -big, bh[386] = big;
    bi[258] = kappa * s * top, wi[258 * 128 + 0] = -kappa * s, wh[258 * 128 + 1] = -kappa;
    // Output: speech when L - F > margin, about 2 logits per 6 dB step beyond it.
    const float gain = 400.0f, margin = 2.5f;
    auto& ow = table(t, "decoder.output.weight");
    ow[0] = gain, ow[1] = gain;
    table(t, "decoder.output.bias")[0] = -gain * s * (top + margin);
    return t;
}

std::string vad_maker_bytes(const std::vector<vad_maker_table>& tables) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    uint64_t at = 0;
    for (const auto& t : tables) {
        header += ",\"" + t.name + "\":{\"dtype\":\"F32\",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
        uint64_t end = at + t.values.size() * 4;
        header += "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(end) + "]}";
        at = end;
    }
    header += "}";
    while (header.size() % 8) header += ' ';
    std::string out(8, '\0');
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out += header;
    for (const auto& t : tables) out.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * 4);
    return out;
}

bool vad_maker_write(const std::string& path, const std::vector<vad_maker_table>& tables, std::string& err) {
    std::string bytes = vad_maker_bytes(tables);
    // Written aside and renamed into place: a stopped run never leaves a detector cut short.
    const std::string part = path + ".part";
    std::string why;
    if (!maker_write_file(part, bytes) || os_replace_file(part, path, why) != 0) {
        err = "can't write " + path;
        os_remove_file(part);
        return false;
    }
    return true;
}

MAKER_REGISTER(vad, "vad", "speech detector with random weights (silero_vad.safetensors)", write_vad);
MAKER_REGISTER(vad_loudness, "vad-loudness",
               "speech detector that says speech when a window is well above the room's floor "
               "(silero_vad.safetensors)",
               write_vad_loudness);
