// Writes synthetic ears (the audio encoder's keys and tables of orsek-mm.gguf) with seeded random
// values scaled so that activations stay of order one through every stage; registered as kind "ears".
#include "maker/ears_maker.h"

#include <cmath>

#include "runtime/gguf.h"

// Settles the ears' shape, then fills a model file with random tables of that shape. A size preset
// comes first, and the ears.* options override it field by field. maker_add_ears works from the
// resulting shape and draws its tables from one seeded generator, so the order of its calls
// matters to the values. write_ears wraps this into a file of its own and is what the registration
// at the end hands out.
maker_ears_shape maker_ears_shape_for(const maker_args& a) {
    maker_ears_shape s;
    if (!a.tiny()) {
        s.mels = 128;
        s.width = 256;
        s.embd = 512;
        s.ff = 2048;
        s.heads = 8;
        s.kv_heads = 8;
        s.head_dim = 64;
        s.window = 32;
        s.conv_len = 3;
        s.hidden = 2048;
        s.out = 2048;
        // The loop appends, so the default text has to go first. Eight rounds of "ca" give 16
        // blocks, convolution at even indexes and attention at odd ones.
        s.blocks.clear();
        for (int i = 0; i < 8; ++i) s.blocks += "ca";
        s.type = "f16";
    }
    // The value already in the shape is passed as the fallback, so an absent option keeps the
    // preset.
    auto num = [&](const char* key, int32_t& v) { v = int32_t(a.opt_i(key, v)); };
    num("ears.mels", s.mels);
    num("ears.width", s.width);
    num("ears.embd", s.embd);
    num("ears.ff", s.ff);
    num("ears.heads", s.heads);
    num("ears.kv_heads", s.kv_heads);
    num("ears.head_dim", s.head_dim);
    num("ears.window", s.window);
    num("ears.conv_len", s.conv_len);
    num("ears.hidden", s.hidden);
    num("ears.out", s.out);
    s.blocks = a.opt("ears.blocks", s.blocks);
    s.type = a.opt("ears.type", s.type);
    s.keys = a.opt_i("ears.keys", 1) != 0;
    return s;
}

bool maker_add_ears(gguf_writer& w, const maker_args& a) {
    const maker_ears_shape s = maker_ears_shape_for(a);
    // The multiplier is odd, so different 64-bit seeds stay different after wrapping; the added
    // constant keeps seed 0 from giving 0.
    maker_rng rng(a.seed * 0x9E3779B97F4A7C15ull + 0xea75);
    bool ok = true;
    const int32_t F32 = VEK_TYPE_F32;
    auto big_type = [&](int block) {
        if (s.type == "f32") return F32;
        if (s.type == "f16") return int32_t(VEK_TYPE_F16);
        return block % 2 == 0 ? F32 : int32_t(VEK_TYPE_F16);
    };
    // A matrix of rows x cols with the spread that keeps a product's outputs near unit size.
    auto matrix = [&](const std::string& name, int32_t type, int64_t rows, int64_t cols, float gain = 1.0f) {
        // Columns go first because GGUF lists the fastest-varying dimension first. Each output
        // sums cols products, hence the square root: 512 columns at gain 1 give a spread of about
        // 0.044.
        ok &= maker_add_random(w, rng, name, type, {cols, rows}, gain / std::sqrt(float(cols)));
    };
    auto vec = [&](const std::string& name, int64_t n, float scale) {
        ok &= maker_add_random(w, rng, name, F32, {n}, scale);
    };
    // Scales are centred on one, not zero, so that multiplying by them roughly keeps a normalised
    // value's size and sign.
    auto norm = [&](const std::string& name, int64_t n) {
        std::vector<float> v = maker_random(rng, n, 0.1f);
        for (float& x : v) x += 1.0f;
        ok &= maker_add_table(w, name, F32, {n}, v);
    };

    if (s.keys) {
        w.set_u32("clip.audio.num_mel_bins", uint32_t(s.mels));
        w.set_u32("clip.audio.window_size", uint32_t(s.window));
        w.set_u32("clip.audio.attention.head_count", uint32_t(s.heads));
        w.set_f32("clip.audio.attention.layer_norm_epsilon", 1e-5f);
    }

    // Downsampler: 3x3 filter banks (GGUF dimensions 3, 3, 1, width), 1x1 mixes, projection.
    const int64_t W = s.width, E = s.embd;
    // Each output sums nine products, so the spread is 1 / sqrt(9).
    ok &= maker_add_random(w, rng, "a.conv1d.0.weight", F32, {3, 3, 1, W}, 1.0f / 3.0f);
    vec("a.conv1d.0.bias", W, 0.1f);
    ok &= maker_add_random(w, rng, "a.conv1d.2.weight", F32, {3, 3, 1, W}, 1.0f / 3.0f);
    vec("a.conv1d.2.bias", W, 0.1f);
    ok &= maker_add_random(w, rng, "a.conv1d.3.weight", F32, {1, 1, W, W}, 1.5f / std::sqrt(float(W)));
    vec("a.conv1d.3.bias", W, 0.1f);
    ok &= maker_add_random(w, rng, "a.conv1d.5.weight", F32, {3, 3, 1, W}, 1.0f / 3.0f);
    vec("a.conv1d.5.bias", W, 0.1f);
    ok &= maker_add_random(w, rng, "a.conv1d.6.weight", F32, {1, 1, W, W}, 1.5f / std::sqrt(float(W)));
    vec("a.conv1d.6.bias", W, 0.1f);
    // A frame arrives with its mel axis cut to an eighth, flattened over the channels: 128 mels at
    // width 256 give 256 x 16 = 4096 columns.
    matrix("a.pre_encode.out.weight", big_type(1), E, W * (s.mels / 8), 1.5f);
    vec("a.pre_encode.out.bias", E, 0.1f);

    // Blocks; each half's output is kept small so the residual stream grows slowly.
    for (size_t n = 0; n < s.blocks.size(); ++n) {
        const std::string p = "a.blk." + std::to_string(n) + ".";
        // With a type other than f32 or f16, even blocks get F32 and odd ones F16.
        const int32_t t = big_type(int(n));
        norm(p + "ln1.weight", E);
        norm(p + "ln2.weight", E);
        // Any letter other than 'c' makes an attention block.
        if (s.blocks[n] == 'c') {
            ok &= maker_add_random(w, rng, p + "conv_dw.weight", F32, {s.conv_len, E},
                                   1.0f / std::sqrt(float(s.conv_len)));
            matrix(p + "conv_pw1.weight", t, 3 * E, E);
            matrix(p + "conv_pw2.weight", t, E, E, 0.5f);
        } else {
            // One scale per position within a head, so the length is head_dim and not heads x
            // head_dim.
            norm(p + "attn_q_norm.weight", s.head_dim);
            norm(p + "attn_k_norm.weight", s.head_dim);
            matrix(p + "attn_q.weight", t, int64_t(s.heads) * s.head_dim, E);
            // Keys and values follow kv_heads, which may differ from the query's head count.
            matrix(p + "attn_k.weight", t, int64_t(s.kv_heads) * s.head_dim, E);
            matrix(p + "attn_v.weight", t, int64_t(s.kv_heads) * s.head_dim, E);
            matrix(p + "attn_out.weight", t, E, int64_t(s.heads) * s.head_dim, 0.5f);
        }
        matrix(p + "ffn_gate.weight", t, s.ff, E);
        matrix(p + "ffn_up.weight", t, s.ff, E);
        matrix(p + "ffn_down.weight", t, E, s.ff, 0.5f);
    }

    norm("a.post_ln.weight", E);
    norm("mm.a.mlp.0.weight", E);
    vec("mm.a.mlp.0.bias", E, 0.1f);
    matrix("mm.a.mlp.1.weight", big_type(0), s.hidden, E);
    vec("mm.a.mlp.1.bias", s.hidden, 0.1f);
    matrix("mm.a.mlp.3.weight", big_type(1), s.out, s.hidden);
    vec("mm.a.mlp.3.bias", s.out, 0.1f);
    // A failed table does not stop the later ones; it only turns this result false.
    return ok;
}

namespace {

bool write_ears(const maker_args& a, std::string& err) {
    gguf_writer w;
    w.set_str("general.architecture", "clip");
    if (!maker_add_ears(w, a)) {
        err = "the ears' shape options do not give valid tables";
        return false;
    }
    return w.write(a.out, err);
}

}  // namespace

MAKER_REGISTER(ears, "ears",
               "Orsek's ears alone (orsek-mm.gguf without the voice tables; options: ears.blocks=caca.., "
               "ears.mels, ears.width, ears.embd, ears.ff, ears.heads, ears.kv_heads, ears.head_dim, ears.window, "
               "ears.conv_len, ears.hidden, ears.out, ears.type=f32|f16|mixed, ears.keys=0)",
               write_ears);
