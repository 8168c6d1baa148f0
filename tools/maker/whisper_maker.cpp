// Writer of synthetic whisper.bin files in the recogniser's file format: the header, 80 triangular mel
// filters, a 50257-word list (the 256 byte words, some English and Korean words, then made-up Latin
// and Hangul words) and every table a many-language model has, the large weights as Q8_0, the
// convolutions as F16. A tiny shape for tests and a real-size one (768 wide, 12 + 12 layers, 12 heads)
// for benchmarks. The header's file type names the large weights' type the way whisper.cpp reads it
// (7: mostly Q8_0, 1: mostly F16), so whisper.cpp takes the files as they are.
//
// Options (key=value): layers, width, heads, vocab (at least 51865), audio_ctx, text_ctx, mels (the
// header's band count, for load tests), drop=NAME (leave one table out), f16=NAME (store a Q8_0 table
// as F16; f16=all stores every one so), twice=NAME (write a table twice), shuffle=1 (tables in a
// shuffled order), extra=1 (add a table of an unknown name and one of a layer the model has not),
// words=N (the word count).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "maker/maker.h"
#include "os/paths.h"

namespace {

// The word list: bytes, a few real words, then made-up words (Latin syllables, then Hangul).
std::vector<std::string> make_words(int64_t count) {
    std::vector<std::string> w;
    for (int b = 0; b < 256; ++b) w.push_back(std::string(1, char(b)));
    for (const char* s :
         {" the", " and", " you",  " good", " morning", " thank", " meeting", " today", " hello", " we", " are",
          " is",  " it",  " this", " that", " to",      " of",    ".",        ",",      "?",      "!",   " I"})
        w.push_back(s);
    for (const char* s : {" 안녕하세요", " 감사합니다", " 오늘", " 회의", " 좋은", " 아침", " 우리", " 네", "요", "다"})
        w.push_back(s);
    const char* cons = "bcdfghjklmnprstvwyz";
    const char* vow = "aeiou";
    for (int64_t i = 0; int64_t(w.size()) < std::min<int64_t>(count, 40000); ++i) {
        std::string s = " ";
        for (int64_t v = i + 19 * 5; v > 0; v /= 19 * 5) {
            s += cons[(v % 95) / 5];
            s += vow[v % 5];
        }
        w.push_back(s);
    }
    for (int64_t i = 0; int64_t(w.size()) < count; ++i) {
        // Hangul syllables (U+AC00 ...), one or two per word.
        auto syllable = [](int64_t k) {
            const uint32_t c = 0xAC00 + uint32_t(k % 11172);
            std::string s;
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
            return s;
        };
        w.push_back(" " + syllable(i) + (i >= 11172 ? syllable(i / 11172 * 37) : ""));
    }
    w.resize(size_t(count));
    return w;
}

// Triangular filters evenly spaced on the mel scale from 0 to 8 kHz over the 201 bins of a 400-point
// transform at 16 kHz, each normalised to its width.
std::vector<float> mel_filters() {
    auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges(82);
    for (int i = 0; i < 82; ++i) edges[size_t(i)] = hz(mel(8000.0) * i / 81.0);
    std::vector<float> f(80 * 201, 0.0f);
    for (int b = 0; b < 80; ++b)
        for (int k = 0; k < 201; ++k) {
            const double fk = 8000.0 * k / 200.0, lo = edges[size_t(b)], mid = edges[size_t(b + 1)],
                         hi = edges[size_t(b + 2)];
            double v = fk <= lo || fk >= hi ? 0.0 : fk <= mid ? (fk - lo) / (mid - lo) : (hi - fk) / (hi - mid);
            f[size_t(b * 201 + k)] = float(v * 2.0 / (hi - lo) * 100.0);
        }
    return f;
}

struct out_file {
    std::FILE* f;
    bool ok = true;
    void put(const void* p, size_t n) { ok = ok && std::fwrite(p, 1, n, f) == n; }
    void i32(int32_t v) { put(&v, 4); }
};

bool write_whisper(const maker_args& a, std::string& err) {
    const bool tiny = a.tiny();
    const int64_t L = a.opt_i("layers", tiny ? 2 : 12), S = a.opt_i("width", tiny ? 64 : 768);
    const int64_t H = a.opt_i("heads", tiny ? 2 : 12), vocab = a.opt_i("vocab", 51865);
    const int64_t audio_ctx = a.opt_i("audio_ctx", 1500), text_ctx = a.opt_i("text_ctx", 448);
    const int64_t mels = a.opt_i("mels", 80);
    const std::string drop = a.opt("drop", ""), f16 = a.opt("f16", ""), twice = a.opt("twice", "");
    if (L < 1 || S < 32 || S % 32 || H < 1 || S % H || vocab < 1 || audio_ctx < 1 || text_ctx < 1) {
        err = "whisper: bad shape";
        return false;
    }

    std::vector<maker_table_job> jobs;
    uint64_t seq = 0;
    auto seed = [&] { return a.seed * 0x9E3779B97F4A7C15ull + (++seq) * 0xD1B54A32D192ED03ull; };
    // The large weights are Q8_0 unless f16= names them; any F16 one makes the file an F16 file.
    bool any_f16 = false;
    auto type_of = [&](const std::string& name, int32_t type) {
        if (type != VEK_TYPE_Q8_0 || (name != f16 && f16 != "all")) return type;
        any_f16 = true;
        return int32_t(VEK_TYPE_F16);
    };
    auto add = [&](const std::string& name, int32_t type, std::vector<int64_t> ne, float scale) {
        if (name == drop) return;
        jobs.push_back({name, type_of(name, type), ne, maker_random_fill(seed(), ne[0], scale), {}, false});
    };
    auto constant = [&](const std::string& name, std::vector<int64_t> ne, float lo, float hi) {
        if (name == drop) return;
        auto rng = std::make_shared<maker_rng>(seed());
        jobs.push_back({name,
                        VEK_TYPE_F32,
                        ne,
                        [rng, n = ne[0], lo, hi](int64_t, float* v) {
                            for (int64_t i = 0; i < n; ++i) v[i] = rng->uniform(lo, hi);
                        },
                        {},
                        false});
    };
    // Sinusoid positions, rows of S.
    auto positions = [&](const std::string& name, int64_t rows, float scale) {
        if (name == drop) return;
        jobs.push_back({name,
                        VEK_TYPE_F32,
                        {S, rows},
                        [S, scale](int64_t r, float* v) {
                            for (int64_t i = 0; i < S / 2; ++i) {
                                const double t = double(r) / std::pow(10000.0, double(i) / double(S / 2 - 1));
                                v[i] = scale * float(std::sin(t));
                                v[S / 2 + i] = scale * float(std::cos(t));
                            }
                        },
                        {},
                        false});
    };
    const int32_t q8 = VEK_TYPE_Q8_0;
    const float in = 1.0f / std::sqrt(float(S)), in4 = 1.0f / std::sqrt(float(4 * S));
    positions("encoder.positional_embedding", audio_ctx, 0.5f);
    add("encoder.conv1.weight", VEK_TYPE_F16, {3, 80, S}, 1.0f / std::sqrt(240.0f));
    constant("encoder.conv1.bias", {1, S}, -0.05f, 0.05f);
    add("encoder.conv2.weight", VEK_TYPE_F16, {3, S, S}, 1.0f / std::sqrt(float(3 * S)));
    constant("encoder.conv2.bias", {1, S}, -0.05f, 0.05f);
    auto block = [&](const std::string& p, bool decoder) {
        constant(p + "attn_ln.weight", {S}, 0.8f, 1.2f);
        constant(p + "attn_ln.bias", {S}, -0.05f, 0.05f);
        add(p + "attn.query.weight", q8, {S, S}, in);
        constant(p + "attn.query.bias", {S}, -0.05f, 0.05f);
        add(p + "attn.key.weight", q8, {S, S}, in);
        add(p + "attn.value.weight", q8, {S, S}, in);
        constant(p + "attn.value.bias", {S}, -0.05f, 0.05f);
        add(p + "attn.out.weight", q8, {S, S}, in);
        constant(p + "attn.out.bias", {S}, -0.05f, 0.05f);
        if (decoder) {
            constant(p + "cross_attn_ln.weight", {S}, 0.8f, 1.2f);
            constant(p + "cross_attn_ln.bias", {S}, -0.05f, 0.05f);
            add(p + "cross_attn.query.weight", q8, {S, S}, in);
            constant(p + "cross_attn.query.bias", {S}, -0.05f, 0.05f);
            add(p + "cross_attn.key.weight", q8, {S, S}, in);
            add(p + "cross_attn.value.weight", q8, {S, S}, in);
            constant(p + "cross_attn.value.bias", {S}, -0.05f, 0.05f);
            add(p + "cross_attn.out.weight", q8, {S, S}, in);
            constant(p + "cross_attn.out.bias", {S}, -0.05f, 0.05f);
        }
        constant(p + "mlp_ln.weight", {S}, 0.8f, 1.2f);
        constant(p + "mlp_ln.bias", {S}, -0.05f, 0.05f);
        add(p + "mlp.0.weight", q8, {S, 4 * S}, in);
        constant(p + "mlp.0.bias", {4 * S}, -0.05f, 0.05f);
        add(p + "mlp.2.weight", q8, {4 * S, S}, in4);
        constant(p + "mlp.2.bias", {S}, -0.05f, 0.05f);
    };
    for (int64_t l = 0; l < L; ++l) block("encoder.blocks." + std::to_string(l) + ".", false);
    constant("encoder.ln_post.weight", {S}, 0.8f, 1.2f);
    constant("encoder.ln_post.bias", {S}, -0.05f, 0.05f);
    positions("decoder.positional_embedding", text_ctx, 0.2f);
    add("decoder.token_embedding.weight", q8, {S, vocab}, 1.0f);
    for (int64_t l = 0; l < L; ++l) block("decoder.blocks." + std::to_string(l) + ".", true);
    constant("decoder.ln.weight", {S}, 0.8f, 1.2f);
    constant("decoder.ln.bias", {S}, -0.05f, 0.05f);
    if (a.opt_i("extra", 0)) {
        constant("encoder.something_else", {S}, 0.0f, 1.0f);
        constant("decoder.blocks." + std::to_string(L) + ".attn_ln.weight", {S}, 0.0f, 1.0f);
        constant("encoder.blocks.0.not_a_field", {S}, 0.0f, 1.0f);
    }
    const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
    maker_make_jobs(jobs, std::min(tiny ? 2 : 8, hw));
    for (const maker_table_job& j : jobs)
        if (!j.ok) {
            err = "whisper: cannot make table " + j.name;
            return false;
        }
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (a.opt_i("shuffle", 0)) {
        maker_rng rng(a.seed + 99);
        for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[size_t(rng.below(int64_t(i)))]);
    }
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].name == twice) order.push_back(i);

    std::FILE* f = os_fopen(a.out, "wb");
    if (!f) {
        err = "whisper: cannot write " + a.out;
        return false;
    }
    out_file o{f};
    o.i32(0x67676d6c);
    const int64_t ftype = any_f16 ? 1 : 7;  // whisper.cpp's file types: 1 mostly F16, 7 mostly Q8_0
    for (int64_t v : {vocab, audio_ctx, S, H, L, text_ctx, S, H, L, mels, ftype}) o.i32(int32_t(v));
    o.i32(int32_t(mels));
    o.i32(201);
    const std::vector<float> filters = mel_filters();
    o.put(filters.data(), filters.size() * 4);
    const std::vector<std::string> words = make_words(a.opt_i("words", 50257));
    o.i32(int32_t(words.size()));
    for (const std::string& w : words) {
        o.i32(int32_t(w.size()));
        o.put(w.data(), w.size());
    }
    for (size_t i : order) {
        const maker_table_job& j = jobs[i];
        o.i32(int32_t(j.ne.size()));
        o.i32(int32_t(j.name.size()));
        o.i32(j.type == VEK_TYPE_F32 ? 0 : j.type == VEK_TYPE_F16 ? 1 : 8);
        for (int64_t d : j.ne) o.i32(int32_t(d));
        o.put(j.name.data(), j.name.size());
        o.put(j.bytes.data(), j.bytes.size());
    }
    const bool closed = std::fclose(f) == 0;
    if (!o.ok || !closed) {
        err = "whisper: cannot write " + a.out;
        return false;
    }
    return true;
}

}  // namespace

MAKER_REGISTER(whisper, "whisper",
               "Whisper model whisper.bin (options: layers, width, heads, vocab, audio_ctx, text_ctx, mels, drop=NAME, "
               "f16=NAME|all, twice=NAME, shuffle=1, extra=1, words=N)",
               write_whisper);
