// Writer of synthetic gemma.gguf files: every key and table the Gemma 4 "E" model loads, with a small
// SentencePiece-style word list (space mark, byte words, merges), in a tiny shape for tests and a
// real-size shape (about 2 billion parameters) for benchmarks. All matrix tables are Q4_0.
//
// Options (key=value): layers, shared (layers reading another layer's memory), pattern (one letter per
// layer: s sliding, f full), n_embd, per_layer, heads, kv_heads, head_dim, head_dim_swa, window, ffn,
// vocab (at least the word list's minimum, a multiple of 8), softcap, no_v=1 (no attn_v tables),
// word_rows=N (a word table of N rows, for load tests), ple_type=q4_1 (a per-layer word table of the
// wrong type), drop=NAME (leave one table out), rope_freqs=0 (no rope_freqs table: the loader needs it),
// plain=1 (random weights that write ordinary words; for the demo and the end-to-end test), words=FILE
// (the word list of a model or word-list file, such as the published one gemma-words-from-json converts,
// in place of the synthetic one). For load tests of values that cannot run: eps, rope_base, rope_base_swa
// (the settings, "nan" and "-inf" read as such), bos, eos (the word ids the keys give), kind=ID:KIND (one
// word's kind), nan_in=NAME (the first value of one float table is NaN).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "maker/maker.h"

namespace {

const char* const space_mark = "\xE2\x96\x81";

struct gemma_words {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;  // 1 normal, 3 control, 4 user-defined, 6 byte
    std::vector<std::string> merges;
};

// Specials, line breaks, the 256 byte words, the space mark, single characters, a few whole words with
// the merges that build them, tab and space-mark runs, then unused words up to n_vocab. As in the
// published list, line breaks and tab and space-mark runs are user-defined words (kind 4).
gemma_words make_words(int64_t n_vocab) {
    gemma_words w;
    std::set<std::string> seen;
    auto add = [&](const std::string& t, int32_t type) {
        if (!seen.insert(t).second) return;
        w.tokens.push_back(t);
        w.types.push_back(type);
    };
    for (const char* s : {"<pad>", "<eos>", "<bos>", "<unk>", "<|turn>", "<turn|>"}) add(s, 3);
    add("\n", 4);
    add("\n\n", 4);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        add(name, 6);
    }
    add(space_mark, 1);
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c), 1);
    for (char c = 'A'; c <= 'Z'; ++c) add(std::string(1, c), 1);
    for (char c = '0'; c <= '9'; ++c) add(std::string(1, c), 1);
    for (const char* p : {".", ",", "!", "?", "'", ":", "-"}) add(p, 1);
    for (const char* word : {"the", "and", "you", "good", "morning", "thank", "meeting", "today", "user", "model",
                             "Translate", "into", "English", "Korean"}) {
        std::string piece = space_mark;
        for (const char* c = word; *c; ++c) {
            const std::string next = piece + *c;
            w.merges.push_back(piece + " " + std::string(1, *c));
            add(next, 1);
            piece = next;
        }
    }
    // Runs after the words, so that the words keep their ids and ranks.
    add("\t", 4);
    for (const std::string& unit : {std::string("\t"), std::string(space_mark)}) {
        std::string run = unit;
        for (int k = 2; k <= 3; ++k) {
            w.merges.push_back(run + " " + unit);
            run += unit;
            add(run, 4);
        }
    }
    for (int64_t i = 0; int64_t(w.tokens.size()) < n_vocab; ++i) add("<unused" + std::to_string(i) + ">", 1);
    return w;
}

// The word list of a model file or of a word-list file (gemma-words-from-json writes one from a published
// tokenizer.json): its texts, kinds and merges, and its start and end ids (-1 when it gives none).
bool read_words(const std::string& path, gemma_words& w, int64_t& bos, int64_t& eos, std::string& err) {
    std::string why;
    const std::unique_ptr<gguf_context> g = gguf_init_from_file(path, why);
    if (!g) {
        err = "gemma: cannot read the word list " + path + ": " + why;
        return false;
    }
    const int64_t tokens = gguf_find_key(*g, "tokenizer.ggml.tokens");
    const int64_t types = gguf_find_key(*g, "tokenizer.ggml.token_type");
    const int64_t merges = gguf_find_key(*g, "tokenizer.ggml.merges");
    if (tokens < 0 || types < 0 || merges < 0 || gguf_get_arr_type(*g, types) != GGUF_TYPE_INT32 ||
        gguf_get_arr_n(*g, types) != gguf_get_arr_n(*g, tokens)) {
        err = "gemma: " + path + " holds no word list";
        return false;
    }
    w.tokens = g->kv[size_t(tokens)].arr_str;
    w.merges = g->kv[size_t(merges)].arr_str;
    w.types.resize(w.tokens.size());
    std::memcpy(w.types.data(), gguf_get_arr_data(*g, types), w.types.size() * 4);
    const int64_t b = gguf_find_key(*g, "tokenizer.ggml.bos_token_id");
    const int64_t e = gguf_find_key(*g, "tokenizer.ggml.eos_token_id");
    bos = b < 0 ? -1 : int64_t(gguf_get_val_u32(*g, b));
    eos = e < 0 ? -1 : int64_t(gguf_get_val_u32(*g, e));
    return true;
}

bool write_gemma(const maker_args& a, std::string& err) {
    const bool tiny = a.tiny();
    const int64_t layers = a.opt_i("layers", tiny ? 4 : 35);
    const int64_t shared = a.opt_i("shared", tiny ? 2 : 15);
    const int64_t n_embd = a.opt_i("n_embd", tiny ? 64 : 1536);
    const int64_t per_layer = a.opt_i("per_layer", tiny ? 32 : 256);
    const int64_t heads = a.opt_i("heads", tiny ? 2 : 8);
    const int64_t kv_heads = a.opt_i("kv_heads", 1);
    const int64_t head_dim = a.opt_i("head_dim", tiny ? 64 : 512);
    const int64_t head_dim_swa = a.opt_i("head_dim_swa", tiny ? 32 : 256);
    const int64_t window = a.opt_i("window", tiny ? 4 : 512);
    const int64_t ffn = a.opt_i("ffn", tiny ? 64 : 6144);
    const float softcap = float(a.opt_f("softcap", 30.0));
    std::string pattern = a.opt("pattern", "");
    if (pattern.empty())  // four sliding layers to one full one (tiny: alternating)
        for (int64_t i = 0; i < layers; ++i) pattern += (tiny ? i % 2 == 0 : i % 5 != 4) ? 's' : 'f';
    // words=FILE: the word list of that file (any length; the word table gets rows up to a multiple of
    // 8, which no word names, as the published models' tables have).
    gemma_words words;
    const std::string words_file = a.opt("words", "");
    int64_t file_bos = 2, file_eos = 1;
    if (words_file.empty()) words = make_words(a.opt_i("vocab", tiny ? 512 : 65536));
    else if (!read_words(words_file, words, file_bos, file_eos, err)) return false;
    const int64_t n_vocab = int64_t(words.tokens.size());
    const int64_t word_rows = a.opt_i("word_rows", (n_vocab + 7) / 8 * 8);
    if (layers < 1 || n_embd % 32 || per_layer % 32 || head_dim % 32 || head_dim_swa % 32 || heads < 1 ||
        kv_heads < 1 || ffn % 8 || ffn < 8 || (words_file.empty() && n_vocab % 8) || int64_t(pattern.size()) < 1) {
        err = "gemma: unusable shape options";
        return false;
    }
    const std::string drop = a.opt("drop", "");
    const bool no_v = a.opt_i("no_v", 0) != 0;

    gguf_writer w;
    w.set_str("general.architecture", "gemma4");
    w.set_str("general.name", tiny ? "gemma tiny (synthetic)" : "gemma full (synthetic)");
    const std::string k = "gemma4.";
    w.set_u32(k + "block_count", uint32_t(layers));
    w.set_u32(k + "embedding_length", uint32_t(n_embd));
    w.set_u32(k + "embedding_length_per_layer_input", uint32_t(per_layer));
    w.set_u32(k + "attention.head_count", uint32_t(heads));
    w.set_u32(k + "attention.head_count_kv", uint32_t(kv_heads));
    w.set_u32(k + "attention.key_length", uint32_t(head_dim));
    w.set_u32(k + "attention.key_length_swa", uint32_t(head_dim_swa));
    w.set_u32(k + "attention.sliding_window", uint32_t(window));
    w.set_f32(k + "attention.layer_norm_rms_epsilon", float(a.opt_f("eps", 1e-6)));
    w.set_f32(k + "rope.freq_base", float(a.opt_f("rope_base", 1000000.0)));
    w.set_f32(k + "rope.freq_base_swa", float(a.opt_f("rope_base_swa", 10000.0)));
    w.set_f32(k + "final_logit_softcapping", softcap);
    w.set_u32(k + "attention.shared_kv_layers", uint32_t(shared));
    if (!a.has("no_pattern")) {
        std::vector<uint8_t> bits;
        for (char c : pattern) bits.push_back(c == 's' ? 1 : 0);
        if (a.opt("pattern_type", "") == "i32") {  // the same pattern in 4-byte elements
            std::vector<int32_t> wide(bits.begin(), bits.end());
            w.set_arr(k + "attention.sliding_window_pattern", GGUF_TYPE_INT32, wide.data(), wide.size());
        } else {
            w.set_arr(k + "attention.sliding_window_pattern", GGUF_TYPE_BOOL, bits.data(), bits.size());
        }
    }
    w.set_str("tokenizer.ggml.model", "gemma4");
    w.set_arr_str("tokenizer.ggml.tokens", words.tokens);
    std::vector<int32_t> kinds = words.types;
    if (const std::string kind = a.opt("kind", ""); !kind.empty()) {
        const size_t colon = kind.find(':');
        const int64_t id = colon == std::string::npos ? -1 : std::strtoll(kind.c_str(), nullptr, 10);
        if (id < 0 || id >= int64_t(kinds.size())) {
            err = "gemma: kind=ID:KIND names no word";
            return false;
        }
        kinds[size_t(id)] = int32_t(std::strtol(kind.c_str() + colon + 1, nullptr, 10));
    }
    w.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, kinds.data(), kinds.size());
    w.set_arr_str("tokenizer.ggml.merges", words.merges);
    if (const int64_t bos = a.opt_i("bos", file_bos); bos >= 0) w.set_u32("tokenizer.ggml.bos_token_id", uint32_t(bos));
    if (const int64_t eos = a.opt_i("eos", file_eos); eos >= 0) w.set_u32("tokenizer.ggml.eos_token_id", uint32_t(eos));

    std::vector<maker_table_job> jobs;
    uint64_t seq = 0;
    auto seed = [&] { return a.seed * 0x9E3779B97F4A7C15ull + (++seq) * 0xD1B54A32D192ED03ull; };
    auto add = [&](const std::string& name, int32_t type, std::vector<int64_t> ne, float scale) {
        if (name == drop) return;
        jobs.push_back({name, type, ne, maker_random_fill(seed(), ne[0], scale), {}, false});
    };
    const std::string nan_in = a.opt("nan_in", "");
    // Norm weights around 1 (post-norms smaller, so the residual stream grows slowly).
    auto norm = [&](const std::string& name, int64_t n, float lo, float hi) {
        if (name == drop) return;
        auto rng = std::make_shared<maker_rng>(seed());
        const bool nan = name == nan_in;
        jobs.push_back({name,
                        VEK_TYPE_F32,
                        {n},
                        [rng, n, lo, hi, nan](int64_t, float* v) {
                            for (int64_t i = 0; i < n; ++i) v[i] = rng->uniform(lo, hi);
                            if (nan) v[0] = std::nanf("");
                        },
                        {},
                        false});
    };
    const int32_t q4 = VEK_TYPE_Q4_0;
    const float in_scale = 1.0f / std::sqrt(float(n_embd));
    // plain=1: words without a letter (special, byte, line-break and unused words) get small rows, so
    // random weights pick ordinary words (the tied output head scores a word by its row) and a greedy
    // reader writes text.
    if (drop != "token_embd.weight") {
        auto fill = maker_random_fill(seed(), n_embd, 1.0f);
        auto quiet = std::make_shared<std::vector<bool>>();
        const bool plain = a.opt_i("plain", 0) != 0;
        for (int64_t i = 0; i < word_rows; ++i) {
            const std::string& t = i < n_vocab ? words.tokens[size_t(i)] : std::string();
            const bool letter = std::any_of(t.begin(), t.end(), [](char c) { return std::isalpha((unsigned char)c); });
            quiet->push_back(plain &&
                             (i >= n_vocab || words.types[size_t(i)] != 1 || !letter || t.rfind("<unused", 0) == 0));
        }
        jobs.push_back({"token_embd.weight",
                        a.opt("words_type", "") == "q4_1" ? VEK_TYPE_Q4_1 : q4,
                        {n_embd, word_rows},
                        [fill, quiet, n_embd](int64_t r, float* v) {
                            fill(r, v);
                            if ((*quiet)[size_t(r)])
                                for (int64_t i = 0; i < n_embd; ++i) v[i] *= 0.05f;
                        },
                        {},
                        false});
    }
    add("per_layer_token_embd.weight", a.opt("ple_type", "") == "q4_1" ? VEK_TYPE_Q4_1 : q4,
        {layers * per_layer, word_rows}, 1.0f);
    add("per_layer_model_proj.weight", q4, {n_embd, layers * per_layer}, in_scale);
    norm("output_norm.weight", n_embd, 0.8f, 1.2f);
    norm("per_layer_proj_norm.weight", per_layer, 0.8f, 1.2f);
    if (a.opt_i("rope_freqs", 1) != 0)
        jobs.push_back({"rope_freqs.weight",
                        VEK_TYPE_F32,
                        {head_dim / 2},
                        [n = head_dim / 2, nan = nan_in == "rope_freqs.weight"](int64_t, float* v) {
                            for (int64_t i = 0; i < n; ++i) v[i] = i < n / 2 ? 1.0f : 1e10f;
                            if (nan) v[0] = std::nanf("");
                        },
                        {},
                        false});
    const int64_t own = layers - shared;
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        const bool sliding = i < int64_t(pattern.size()) && pattern[size_t(i)] == 's';
        const int64_t d = sliding ? head_dim_swa : head_dim;
        norm(p + "attn_norm.weight", n_embd, 0.8f, 1.2f);
        norm(p + "post_attention_norm.weight", n_embd, 0.2f, 0.5f);
        norm(p + "ffn_norm.weight", n_embd, 0.8f, 1.2f);
        norm(p + "post_ffw_norm.weight", n_embd, 0.2f, 0.5f);
        norm(p + "attn_q_norm.weight", d, 0.8f, 1.2f);
        norm(p + "post_norm.weight", n_embd, 0.2f, 0.5f);
        norm(p + "layer_output_scale.weight", 1, 0.9f, 1.1f);
        add(p + "attn_q.weight", q4, {n_embd, heads * d}, in_scale);
        if (i < own) {
            norm(p + "attn_k_norm.weight", d, 0.8f, 1.2f);
            add(p + "attn_k.weight", q4, {n_embd, kv_heads * d}, in_scale);
            if (!no_v) add(p + "attn_v.weight", q4, {n_embd, kv_heads * d}, in_scale);
        }
        add(p + "attn_output.weight", q4, {heads * d, n_embd}, 1.0f / std::sqrt(float(heads * d)));
        add(p + "ffn_gate.weight", q4, {n_embd, ffn}, in_scale);
        add(p + "ffn_up.weight", q4, {n_embd, ffn}, in_scale);
        add(p + "ffn_down.weight", q4, {ffn, n_embd}, 1.0f / std::sqrt(float(ffn)));
        add(p + "inp_gate.weight", q4, {n_embd, per_layer}, in_scale);
        add(p + "proj.weight", q4, {per_layer, n_embd}, 1.0f / std::sqrt(float(per_layer)));
    }
    const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
    maker_make_jobs(jobs, std::min(tiny ? 2 : 8, hw));
    for (maker_table_job& j : jobs) {
        if (!j.ok) {
            err = "gemma: cannot make table " + j.name;
            return false;
        }
        w.add_tensor(j.name, j.type, j.ne, std::move(j.bytes));
    }
    return w.write(a.out, err);
}

}  // namespace

MAKER_REGISTER(
    gemma, "gemma",
    "Gemma 4 E model gemma.gguf (options: layers, shared, pattern=sf.., n_embd, per_layer, heads, kv_heads, "
    "head_dim, head_dim_swa, window, ffn, vocab, softcap, no_v=1, word_rows, ple_type=q4_1, drop=NAME, "
    "rope_freqs=0, no_pattern=1, plain=1, words=FILE, eps, rope_base, rope_base_swa, bos, eos, kind=ID:KIND, nan_in=NAME)",
    write_gemma);
