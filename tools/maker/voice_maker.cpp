// Writes the synthetic own voice (code generator and codec decoder) with seeded random values scaled so
// that activations stay of order one; registered as kinds "voice" (the voice alone) and "orsek-mm"
// (the ears and the voice in one file).
#include "maker/voice_maker.h"

#include <cmath>

#include "runtime/gguf.h"
#include "maker/ears_maker.h"

// Fields start at the struct's tiny defaults, a full-size run replaces most of them, and options
// are read last so they win over either size. books (12) and stray (-1) have no full-size value of
// their own.
maker_gen_shape maker_gen_shape_for(const maker_args& a) {
    maker_gen_shape s;
    if (!a.tiny()) {
        s.in = 2048;
        s.embd = 1024;
        s.codes = 2049;
        s.layers = 6;
        s.heads = 16;
        s.kv_heads = 8;
        s.head_dim = 64;
        s.ff = 3072;
    }
    // The field's present value goes in as the default, so an option that is not given leaves the
    // tiny or full value standing.
    auto num = [&](const char* key, int32_t& v) { v = int32_t(a.opt_i(key, v)); };
    num("gen.in", s.in);
    num("gen.embd", s.embd);
    num("gen.codes", s.codes);
    num("gen.books", s.books);
    num("gen.layers", s.layers);
    num("gen.heads", s.heads);
    num("gen.kv_heads", s.kv_heads);
    num("gen.head_dim", s.head_dim);
    num("gen.ff", s.ff);
    num("gen.stray", s.stray);
    s.embd_type = a.opt("gen.embd_type", s.embd_type);
    return s;
}

// Same order as maker_gen_shape_for: defaults, full-size values, then options. bins and q4_layer
// are the same in both sizes unless an option sets them.
maker_wav_shape maker_wav_shape_for(const maker_args& a) {
    maker_wav_shape s;
    if (!a.tiny()) {
        s.code_dim = 4;
        s.code_rows = 2048;
        s.quant_out = 512;
        s.embd = 512;
        s.ff = 2304;
        s.heads = 16;
        s.kv_heads = 8;
        s.head_dim = 32;
        s.taps = 3;
        // Eight layers, with attention at 2, 5 and 7 counted from 0.
        s.layers = "ccaccaca";
        s.gate = "f16";
    }
    auto num = [&](const char* key, int32_t& v) { v = int32_t(a.opt_i(key, v)); };
    num("wav.code_dim", s.code_dim);
    num("wav.code_rows", s.code_rows);
    num("wav.quant_out", s.quant_out);
    num("wav.embd", s.embd);
    num("wav.ff", s.ff);
    num("wav.heads", s.heads);
    num("wav.kv_heads", s.kv_heads);
    num("wav.head_dim", s.head_dim);
    num("wav.taps", s.taps);
    num("wav.bins", s.bins);
    num("wav.q4_layer", s.q4_layer);
    s.layers = a.opt("wav.layers", s.layers);
    s.gate = a.opt("wav.gate", s.gate);
    return s;
}

namespace {

// Helpers over one writer and one random stream; `ok` turns false at the first table that fails.
struct table_writer {
    // The stream moves on with each random table, so the order of calls is part of the result: a
    // table added or moved in the middle changes the values of those drawn after it for the same
    // seed.
    gguf_writer& w;
    maker_rng rng;
    bool ok = true;

    // rows x cols with the spread that keeps a product's outputs near unit size (times gain).
    void matrix(const std::string& name, int32_t type, int64_t rows, int64_t cols, float gain = 1.0f) {
        // The row length comes first in the shape, hence {cols, rows}. Each output sums cols
        // products, so the spread shrinks with the root of cols: 64 columns give 0.125 at gain 1.
        ok &= maker_add_random(w, rng, name, type, {cols, rows}, gain / std::sqrt(float(cols)));
    }
    void vec(const std::string& name, int64_t n, float scale) {
        ok &= maker_add_random(w, rng, name, VEK_TYPE_F32, {n}, scale);
    }
    // Centred on one, not zero, because these weights multiply a normed value: around zero they
    // would wipe out most of the signal.
    void norm(const std::string& name, int64_t n, float spread = 0.1f) {
        std::vector<float> v = maker_random(rng, n, spread);
        for (float& x : v) x += 1.0f;
        ok &= maker_add_table(w, name, VEK_TYPE_F32, {n}, v);
    }
};

}  // namespace

// On false, tables added before the failure stay in w, so the caller has to drop the writer, as
// write_voice and write_orsek_mm do.
bool maker_add_code_gen(gguf_writer& w, const maker_args& a) {
    const maker_gen_shape s = maker_gen_shape_for(a);
    // Zero layers is allowed and gives a generator without blocks. The other sizes are table
    // dimensions, and some are divisors under a square root below.
    if (s.in <= 0 || s.embd <= 0 || s.codes <= 0 || s.books <= 0 || s.layers < 0 || s.heads <= 0 || s.kv_heads <= 0 ||
        s.head_dim <= 0 || s.ff <= 0)
        return false;
    // The added constant differs from the codec's, so both parts draw separate streams from one
    // seed. With seed 0 the product is 0 and the constants alone keep them apart.
    table_writer t{w, maker_rng(a.seed * 0x9E3779B97F4A7C15ull + 0x6e2c), true};
    const std::string P = "a.gen.code.";
    // Q8_0 packs a row in blocks of 32 values. Row lengths in both default shapes are multiples of
    // 32, such as 64, 96 and 128 in the tiny one; keep to that when changing widths.
    const int32_t Q8 = VEK_TYPE_Q8_0;
    // Only the exact text "f16" selects F16; other text means Q8_0.
    const int32_t embd_type = s.embd_type == "f16" ? int32_t(VEK_TYPE_F16) : Q8;
    // Input embeddings double as output tables: scores of a few units at the normed outputs.
    t.ok &= maker_add_random(w, t.rng, P + "embd.weight", embd_type, {s.embd, s.codes, s.books},
                             2.0f / std::sqrt(float(s.embd)));
    // Twelve rows are summed into Orsek's next input.
    t.ok &= maker_add_random(w, t.rng, P + "out_embd.weight", Q8, {s.in, int64_t(s.books) * s.codes},
                             1.0f / std::sqrt(float(s.books)));
    t.vec(P + "mask_embd", s.embd, 0.5f);
    t.norm(P + "output_norm.weight", s.embd);
    t.norm(P + "head_norm.weight", s.embd);
    t.matrix(P + "proj_in.weight", Q8, int64_t(s.books) * s.embd, s.in);
    t.vec(P + "proj_in.bias", int64_t(s.books) * s.embd, 0.1f);
    // Attention width is independent of embd: the tiny shape has 4 * 32 = 128 for queries and 2 *
    // 32 = 64 for keys and values, against an embd of 64.
    const int64_t att = int64_t(s.heads) * s.head_dim, kv = int64_t(s.kv_heads) * s.head_dim;
    auto layer = [&](int32_t i) {
        const std::string L = P + "blk." + std::to_string(i) + ".";
        t.norm(L + "ln1.weight", s.embd);
        t.norm(L + "ln2.weight", s.embd);
        // One head long, not att long, so the same weights serve every head.
        t.norm(L + "attn_q_norm.weight", s.head_dim);
        t.norm(L + "attn_k_norm.weight", s.head_dim);
        t.matrix(L + "attn_q.weight", Q8, att, s.embd);
        t.matrix(L + "attn_k.weight", Q8, kv, s.embd);
        t.matrix(L + "attn_v.weight", Q8, kv, s.embd);
        t.matrix(L + "attn_gate.weight", Q8, s.heads, s.embd);
        // This table and ffn_down lead back to embd width and get half the usual spread, which
        // holds down what each layer passes on.
        t.matrix(L + "attn_out.weight", Q8, s.embd, att, 0.5f);
        t.matrix(L + "ffn_gate.weight", Q8, s.ff, s.embd);
        t.matrix(L + "ffn_up.weight", Q8, s.ff, s.embd);
        t.matrix(L + "ffn_down.weight", Q8, s.embd, s.ff, 0.5f);
    };
    for (int32_t i = 0; i < s.layers; ++i) layer(i);
    // With 2 layers, blk.0 and blk.1 exist and stray=3 adds blk.3.ln1.weight alone. It is drawn
    // last, so the other tables keep their values with or without it.
    if (s.stray > s.layers) t.norm(P + "blk." + std::to_string(s.stray) + ".ln1.weight", s.embd);
    return t.ok;
}

bool maker_add_codec(gguf_writer& w, const maker_args& a) {
    const maker_wav_shape s = maker_wav_shape_for(a);
    if (s.code_dim <= 0 || s.code_rows <= 0 || s.quant_out <= 0 || s.embd <= 0 || s.ff <= 0 || s.heads <= 0 ||
        s.kv_heads <= 0 || s.head_dim <= 0 || s.taps <= 0 || s.bins <= 0)
        return false;
    // Checked before any table is added; the layer loop relies on it when it takes every letter
    // other than 'c' as attention. An empty string passes and gives no layers.
    for (char c : s.layers)
        if (c != 'c' && c != 'a') return false;
    table_writer t{w, maker_rng(a.seed * 0x9E3779B97F4A7C15ull + 0xc0dec), true};
    const std::string P = "a.gen.wav.";
    const int32_t Q8 = VEK_TYPE_Q8_0;
    // Fixed here, whatever gen.books says: out_proj rows are 12 * code_dim long, 48 by default.
    const int64_t books = 12, E = s.embd;
    t.ok &=
        maker_add_random(w, t.rng, P + "quant.first.codebook.weight", VEK_TYPE_F32, {s.code_dim, s.code_rows}, 1.0f);
    t.ok &= maker_add_random(w, t.rng, P + "quant.first.out_proj.weight", VEK_TYPE_F32,
                             {books * s.code_dim, s.quant_out}, 1.0f / std::sqrt(float(books * s.code_dim)));
    t.vec(P + "quant.first.out_proj.bias", s.quant_out, 0.1f);
    t.matrix(P + "tfm.in_proj.weight", Q8, E, s.quant_out);
    t.vec(P + "tfm.in_proj.bias", E, 0.1f);
    t.norm(P + "tfm.output_norm.weight", E);
    // Log-magnitudes and phases of order one.
    t.matrix(P + "tfm.out_proj.weight", Q8, 2 * int64_t(s.bins), E, 0.7f);
    t.vec(P + "tfm.out_proj.bias", 2 * int64_t(s.bins), 0.1f);
    const int64_t att = int64_t(s.heads) * s.head_dim, kv = int64_t(s.kv_heads) * s.head_dim;
    // Counts attention layers only. In "caca" they sit at 1 and 3, so alternating by layer number
    // would give both the same gate type; this count gives F16, then F32.
    int32_t attn_seen = 0;
    for (size_t i = 0; i < s.layers.size(); ++i) {
        const std::string L = P + "tfm.blk." + std::to_string(i) + ".";
        t.norm(L + "ln1.weight", E);
        t.norm(L + "ln2.weight", E);
        t.norm(L + "attn_post_norm.weight", E, 0.05f);
        t.norm(L + "ffn_post_norm.weight", E, 0.05f);
        if (s.layers[i] == 'c') {
            t.ok &= maker_add_random(w, t.rng, L + "conv_dw.weight", VEK_TYPE_F32, {s.taps, E},
                                     1.0f / std::sqrt(float(s.taps)));
            // Three outputs per channel, while conv_pw2 reads one: 192 against 64 in the tiny
            // shape, so the two do not chain directly.
            t.matrix(L + "conv_pw1.weight", Q8, 3 * E, E);
            t.matrix(L + "conv_pw2.weight", Q8, E, E);
        } else {
            t.norm(L + "attn_q_norm.weight", s.head_dim);
            t.norm(L + "attn_k_norm.weight", s.head_dim);
            t.matrix(L + "attn_q.weight", Q8, att, E);
            t.matrix(L + "attn_k.weight", Q8, kv, E);
            t.matrix(L + "attn_v.weight", Q8, kv, E);
            t.matrix(L + "attn_out.weight", Q8, E, att);
            // Text other than "f16" and "mixed" gives F32 throughout.
            const bool f16 = s.gate == "f16" || (s.gate == "mixed" && attn_seen % 2 == 0);
            t.matrix(L + "attn_gate.weight", f16 ? int32_t(VEK_TYPE_F16) : int32_t(VEK_TYPE_F32), s.heads, E);
            ++attn_seen;
        }
        t.matrix(L + "ffn_gate.weight", Q8, s.ff, E);
        t.matrix(L + "ffn_up.weight", Q8, s.ff, E);
        // q4_layer counts layers of both kinds from 0; -1 matches none.
        t.matrix(L + "ffn_down.weight", int32_t(i) == s.q4_layer ? int32_t(VEK_TYPE_Q4_0) : Q8, E, s.ff);
    }
    return t.ok;
}

// The codec is not tried once the generator fails. Its own stream keeps its values unchanged when
// only generator options change.
bool maker_add_voice(gguf_writer& w, const maker_args& a) { return maker_add_code_gen(w, a) && maker_add_codec(w, a); }

namespace {

bool write_voice(const maker_args& a, std::string& err) {
    gguf_writer w;
    w.set_str("general.architecture", "clip");
    // Nothing is written to a.out until all tables are made.
    if (!maker_add_voice(w, a)) {
        err = "the voice's shape options do not give valid tables";
        return false;
    }
    return w.write(a.out, err);
}

bool write_orsek_mm(const maker_args& args, std::string& err) {
    // The ears and the code generator both meet Orsek's width: one file, one width.
    maker_args a = args;
    // The width is taken after options: gen.in=512 sets ears.out to 512. An ears.out given by the
    // user is kept. The copy is needed because args is const.
    if (!a.has("ears.out")) a.opts["ears.out"] = std::to_string(maker_gen_shape_for(a).in);
    gguf_writer w;
    w.set_str("general.architecture", "clip");
    if (!maker_add_ears(w, a)) {
        err = "the ears' shape options do not give valid tables";
        return false;
    }
    if (!maker_add_voice(w, a)) {
        err = "the voice's shape options do not give valid tables";
        return false;
    }
    return w.write(a.out, err);
}

}  // namespace

MAKER_REGISTER(voice, "voice",
               "Orsek's own voice alone: code generator and codec decoder (options: gen.in, gen.embd, gen.codes, "
               "gen.layers, gen.heads, gen.kv_heads, gen.head_dim, gen.ff, gen.embd_type=q8_0|f16, gen.stray, "
               "wav.code_dim, wav.code_rows, wav.quant_out, wav.embd, wav.ff, wav.heads, wav.kv_heads, "
               "wav.head_dim, wav.taps, wav.bins, wav.layers=caca.., wav.gate=f16|f32|mixed, wav.q4_layer)",
               write_voice);
MAKER_REGISTER(orsek_mm, "orsek-mm",
               "orsek-mm.gguf: Orsek's ears and own voice in one file (the options of kinds ears and voice)",
               write_orsek_mm);
