// Writer of synthetic orsek.gguf files: every key and table Orsek's language model loads, plus a small
// valid word list, in a tiny shape for tests and the real 1.2-billion-parameter shape for benchmarks.
//
// Options (key=value): layers=PATTERN (c convolution, a full attention, s sliding-window attention),
// n_embd, n_heads, kv_heads, head_dim, n_ff, vocab, l_cache, window, q4=Q4_0|Q4_1|mixed,
// rope_freqs=0|1, favour=ID|im_end (that word wins after any word input), favour_strength=F,
// plain=1 (no special word but "<|im_end|>" ever wins, whatever the input, and words led by a blank
// lead the others), plain_strength=F, plain_lead=F;
// word_rows=N writes a word table of N rows whatever the word list holds (for load tests).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "maker/maker.h"
#include "maker/words_maker.h"

namespace {

struct orsek_shape {
    std::string layers;  // one letter per layer
    int64_t n_embd, n_heads, kv_heads, head_dim, n_ff, vocab, l_cache, window;
    std::string q4;  // "Q4_0", "Q4_1" or "mixed" (even layers Q4_0, odd Q4_1)
    bool rope_freqs;
};

bool write_orsek(const maker_args& a, std::string& err) {
    const bool tiny = a.tiny();
    orsek_shape s;
    s.layers = a.opt("layers", tiny ? "cacscs" : "ccaccaccaccscscs");
    s.n_embd = a.opt_i("n_embd", tiny ? 256 : 2048);
    s.n_heads = a.opt_i("n_heads", tiny ? 8 : 16);
    s.head_dim = a.opt_i("head_dim", tiny ? 32 : 128);
    s.kv_heads = a.opt_i("kv_heads", tiny ? 2 : 8);
    s.n_ff = a.opt_i("n_ff", tiny ? 512 : 8192);
    s.vocab = a.opt_i("vocab", tiny ? 512 : 65536);
    s.l_cache = a.opt_i("l_cache", 3);
    s.window = a.opt_i("window", tiny ? 8 : 512);
    s.q4 = a.opt("q4", tiny ? "mixed" : "Q4_0");
    s.rope_freqs = a.opt_i("rope_freqs", tiny ? 1 : 0) != 0;
    if (s.n_embd <= 0 || s.n_embd % 256 || s.n_heads <= 0 || s.kv_heads <= 0 || s.head_dim <= 0 || s.n_ff <= 0 ||
        s.n_ff % 32 || s.l_cache < 1 || s.vocab <= 0) {
        err = "orsek: unusable shape options";
        return false;
    }
    if (s.q4 != "Q4_0" && s.q4 != "Q4_1" && s.q4 != "mixed") {
        err = "orsek: q4 must be Q4_0, Q4_1 or mixed";
        return false;
    }
    for (char c : s.layers)
        if (c != 'c' && c != 'a' && c != 's') {
            err = "orsek: layers takes the letters c, a and s";
            return false;
        }

    gguf_writer w;
    maker_words words = maker_make_words(a.seed, int(s.vocab));
    // word_rows (tests only) makes the word table shorter than the word list.
    const int64_t n_vocab = a.opt_i("word_rows", std::max<int64_t>(s.vocab, int64_t(words.tokens.size())));
    if (n_vocab <= 0) {
        err = "orsek: word_rows must be positive";
        return false;
    }

    // A favoured word wins after every word input: all word rows carry a constant in the last channel,
    // the blocks never write that channel (its post-norm weights are 0), so the final norm keeps it
    // positive, and the favoured row has a much larger value there.
    int64_t favour = -1;
    if (a.has("favour")) {
        std::string f = a.opt("favour", "");
        if (f == "im_end") {
            auto it = std::find(words.tokens.begin(), words.tokens.end(), "<|im_end|>");
            favour = it - words.tokens.begin();
        } else {
            favour = a.opt_i("favour", -1);
        }
        if (favour < 0 || favour >= n_vocab) {
            err = "orsek: favour must be a word id below " + std::to_string(n_vocab) + " or im_end";
            return false;
        }
    }
    const float strength = float(a.opt_f("favour_strength", 64.0));
    const int64_t mark = s.n_embd - 1;

    // Plain files keep the special words (all but the end of a turn) from winning, as trained models do:
    // random weights otherwise often pick them again and again. Special rows carry -P in the marked
    // channel, so they lose after every ordinary input. After a special input the marked channel is -P
    // too and would favour the specials, so a second unwritten channel holds S > P on special rows
    // (0 elsewhere) with a negative output-norm weight: there the specials score 4(P^2 - S^2) < 0 while
    // every ordinary row scores -4*4*P, the same for all of them.
    // Random tied word rows also favour the input word itself, so a greedy reader repeats one piece
    // without blanks for ever; a third unwritten channel holds 4 on every row and 4 + `plain_lead` on
    // words led by a blank, enough to beat that pull after any input (specials included), so the text
    // becomes blank-separated words a repeat check can see. The pull grows with the width, so does the lead.
    const bool plain = a.opt_i("plain", 0) != 0;
    const float plain_p = float(a.opt_f("plain_strength", 64.0));
    const float plain_s = 1.5f * plain_p;
    const float plain_lead = float(a.opt_f("plain_lead", 20.0 * double(s.n_embd) / 256.0));
    const int64_t mark2 = s.n_embd - 2, mark3 = s.n_embd - 3;
    if (plain && (plain_p <= 4.0f || s.n_embd < 3)) {
        err = "orsek: plain_strength must be above 4";
        return false;
    }
    auto special = std::make_shared<std::vector<uint8_t>>();  // per row: 1 special, 2 blank-led word
    if (plain) {
        special->assign(size_t(n_vocab), 0);
        // Only a blank then two or more plain letters: a blank with part of a longer character would
        // write broken text.
        const std::string blank = "\xC4\xA0";  // the word list's letter for a leading blank
        for (size_t id = 0; id < words.tokens.size() && id < size_t(n_vocab); ++id) {
            const std::string& t = words.tokens[id];
            if (t.size() < blank.size() + 2 || t.compare(0, blank.size(), blank) != 0) continue;
            const bool letters = std::all_of(t.begin() + std::ptrdiff_t(blank.size()), t.end(),
                                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
            if (letters) (*special)[id] = 2;
        }
        for (const auto& sp : maker_words_specials()) {
            if (sp.first == "<|im_end|>") continue;
            auto it = std::find(words.tokens.begin(), words.tokens.end(), sp.first);
            const int64_t id = it - words.tokens.begin();
            if (it != words.tokens.end() && id < n_vocab) (*special)[size_t(id)] = 1;
        }
    }

    w.set_str("general.architecture", "orsek");
    w.set_str("general.name", tiny ? "orsek tiny (synthetic)" : "orsek full (synthetic)");
    w.set_u32("orsek.block_count", uint32_t(s.layers.size()));
    w.set_u32("orsek.embedding_length", uint32_t(s.n_embd));
    w.set_u32("orsek.feed_forward_length", uint32_t(s.n_ff));
    w.set_u32("orsek.attention.head_count", uint32_t(s.n_heads));
    w.set_u32("orsek.attention.head_count_kv", uint32_t(s.kv_heads));
    w.set_u32("orsek.attention.key_length", uint32_t(s.head_dim));
    w.set_u32("orsek.attention.sliding_window", uint32_t(s.window));
    w.set_u32("orsek.shortconv.l_cache", uint32_t(s.l_cache));
    w.set_f32("orsek.attention.layer_norm_rms_epsilon", 1e-5f);
    w.set_f32("orsek.rope.freq_base", 1000000.0f);
    w.set_f32("orsek.rope.freq_base_swa", 10000.0f);
    std::vector<uint8_t> pattern;
    for (char c : s.layers) pattern.push_back(c == 's' ? 1 : 0);
    w.set_arr("orsek.attention.sliding_window_pattern", GGUF_TYPE_BOOL, pattern.data(), pattern.size());
    maker_add_words(w, words);

    std::vector<maker_table_job> jobs;
    uint64_t seq = 0;
    auto seed = [&] { return a.seed * 0x9E3779B97F4A7C15ull + (++seq) * 0xD1B54A32D192ED03ull; };
    auto add_random = [&](const std::string& name, int32_t type, std::vector<int64_t> ne, float scale) {
        jobs.push_back({name, type, ne, maker_random_fill(seed(), ne[0], scale), {}, false});
    };
    // Norm weights around 1 (post-norms smaller, so the residual stream grows slowly).
    auto add_norm = [&](const std::string& name, int64_t n, float lo, float hi, bool zero_mark) {
        auto rng = std::make_shared<maker_rng>(seed());
        jobs.push_back({name,
                        VEK_TYPE_F32,
                        {n},
                        [rng, n, lo, hi, zero_mark, mark, mark2, mark3, plain](int64_t, float* v) {
                            for (int64_t i = 0; i < n; ++i) v[i] = rng->uniform(lo, hi);
                            if (zero_mark) v[mark] = 0.0f;
                            if (zero_mark && plain) v[mark2] = v[mark3] = 0.0f;
                        },
                        {},
                        false});
    };

    {
        auto fill = maker_random_fill(seed(), s.n_embd, 1.0f);
        const bool marked = favour >= 0 || plain;
        jobs.push_back({"token_embd.weight",
                        VEK_TYPE_Q6_K,
                        {s.n_embd, n_vocab},
                        [fill, marked, favour, strength, mark, plain, special, plain_p, plain_s, plain_lead, mark2,
                         mark3](int64_t r, float* v) {
                            fill(r, v);
                            if (marked) v[mark] = r == favour ? strength : 4.0f;
                            if (plain) {
                                const bool sp = (*special)[size_t(r)] == 1;
                                if (sp) v[mark] = -plain_p;
                                v[mark2] = sp ? plain_s : 0.0f;
                                v[mark3] = (*special)[size_t(r)] == 2 ? 4.0f + plain_lead : 4.0f;
                            }
                        },
                        {},
                        false});
    }
    add_norm("output_norm.weight", s.n_embd, 0.8f, 1.2f, false);
    if (favour >= 0 || plain) {
        // The output norm's weight on the marked channel decides how far the favoured word leads.
        jobs.back().fill = [inner = jobs.back().fill, mark, mark2, mark3, plain](int64_t r, float* v) {
            inner(r, v);
            v[mark] = 4.0f;
            if (plain) {
                v[mark2] = -4.0f;
                v[mark3] = 4.0f;
            }
        };
    }
    if (s.rope_freqs)
        jobs.push_back({"rope_freqs.weight",
                        VEK_TYPE_F32,
                        {s.head_dim / 2},
                        [n = s.head_dim / 2](int64_t, float* v) {
                            for (int64_t i = 0; i < n; ++i) v[i] = 1.0f + 0.25f * float(i % 5);
                        },
                        {},
                        false});

    const bool marked = favour >= 0 || plain;
    for (size_t i = 0; i < s.layers.size(); ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        const int32_t q4 = s.q4 == "Q4_0"   ? VEK_TYPE_Q4_0
                           : s.q4 == "Q4_1" ? VEK_TYPE_Q4_1
                                            : (i % 2 ? VEK_TYPE_Q4_1 : VEK_TYPE_Q4_0);
        const float in_scale = 1.0f / std::sqrt(float(s.n_embd));
        add_norm(p + "attn_norm.weight", s.n_embd, 0.8f, 1.2f, false);
        add_norm(p + "post_attention_norm.weight", s.n_embd, 0.2f, 0.5f, marked);
        add_norm(p + "ffn_norm.weight", s.n_embd, 0.8f, 1.2f, false);
        add_norm(p + "post_ffw_norm.weight", s.n_embd, 0.2f, 0.5f, marked);
        if (s.layers[i] == 'c') {
            add_random(p + "shortconv.conv.weight", VEK_TYPE_F32, {s.l_cache, s.n_embd}, 0.5f);
            add_random(p + "shortconv.in_proj.weight", q4, {s.n_embd, 3 * s.n_embd}, in_scale);
            add_random(p + "shortconv.out_proj.weight", q4, {s.n_embd, s.n_embd}, in_scale);
        } else {
            add_random(p + "attn_q.weight", q4, {s.n_embd, s.n_heads * s.head_dim}, in_scale);
            add_random(p + "attn_k.weight", q4, {s.n_embd, s.kv_heads * s.head_dim}, in_scale);
            add_random(p + "attn_v.weight", q4, {s.n_embd, s.kv_heads * s.head_dim}, in_scale);
            add_random(p + "attn_gate.weight", q4, {s.n_embd, s.n_heads}, in_scale);
            add_random(p + "attn_output.weight", q4, {s.n_heads * s.head_dim, s.n_embd},
                       1.0f / std::sqrt(float(s.n_heads * s.head_dim)));
            add_norm(p + "attn_q_norm.weight", s.head_dim, 0.8f, 1.2f, false);
            add_norm(p + "attn_k_norm.weight", s.head_dim, 0.8f, 1.2f, false);
        }
        add_random(p + "ffn_gate.weight", q4, {s.n_embd, s.n_ff}, in_scale);
        add_random(p + "ffn_up.weight", q4, {s.n_embd, s.n_ff}, in_scale);
        add_random(p + "ffn_down.weight", q4, {s.n_ff, s.n_embd}, 1.0f / std::sqrt(float(s.n_ff)));
    }

    const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
    maker_make_jobs(jobs, std::min(4, hw));
    for (maker_table_job& j : jobs) {
        if (!j.ok) {
            err = "orsek: cannot make table " + j.name;
            return false;
        }
        w.add_tensor(j.name, j.type, j.ne, std::move(j.bytes));
    }
    return w.write(a.out, err);
}

MAKER_REGISTER(orsek, "orsek",
               "Orsek language model orsek.gguf (options: layers=cacs.., n_embd, n_heads, kv_heads, head_dim, n_ff, "
               "vocab, l_cache, window, q4=Q4_0|Q4_1|mixed, rope_freqs=0|1, favour=ID|im_end, favour_strength, plain=1 "
               "(no special word but "
               "<|im_end|> wins, blank-led words lead), plain_strength, plain_lead)",
               write_orsek);

}  // namespace
