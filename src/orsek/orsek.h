// Orsek's language model: short-convolution and gated attention blocks over one Q6_K word table,
// its current memory, the memory states of further conversations, and its three passes.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/printf_like.h"
#include "runtime/tables.h"
#include "runtime/team.h"

struct vek_ogg;         // memory codec (codec_mem.h)
struct vek_orsek_kept;  // compact snapshot (snapshot.h)

// One conversation's memory, swapped into the model for its passes.
struct vek_orsek_state {
    std::vector<std::vector<uint16_t>> k;  // per attention layer: n_ctx x kv_heads x head_dim halves (rotated keys)
    std::vector<std::vector<uint16_t>> v;  // per attention layer: the values, same layout
    std::vector<std::vector<float>> conv;  // per layer: conv_keep x n_embd past inputs (empty for attention)
    int32_t pos = 0;                       // rows in use = position of the next input
    std::vector<float> hidden;             // n_embd: the last pass's final hidden vector
    std::vector<float> logits;             // n_vocab: the last pass's word scores
};

struct vek_orsek {
    // A claim counter of the passes, alone on its cache line.
    struct alignas(64) counter {
        std::atomic<int32_t> n{0};
    };

    // Low-rank corrections of one table (the skill add-on's slot); empty unless an add-on is loaded.
    struct skill_t {
        vek_q8g a;
        vek_q8g b;
        std::vector<int32_t> offsets;
    };

    struct layer {
        const float* attn_norm = nullptr;
        const float* post_attn_norm = nullptr;
        const float* ffn_norm = nullptr;
        const float* post_ffn_norm = nullptr;
        const float* conv_w = nullptr;  // tap t's n_embd weights at t x n_embd; tap conv_keep takes the input
        const float* q_norm = nullptr;
        const float* k_norm = nullptr;
        vek_q4 in_proj, out_proj, qkvg, attn_out, gate_up, down;
        skill_t skill[6];
        bool is_conv = false;
        bool sliding = false;
        int32_t attn_index = -1;
    };

    // One member's private scratch.
    struct per_thread {
        std::vector<float> x;       // the member's copy of the residual stream
        std::vector<float> normed;  // max(n_embd, n_ff, n_ctx) floats each
        std::vector<float> scores;
        std::vector<float> conv_out;
        vek_q8 q8;
        vek_q8k q8k;
        std::vector<float> x2;  // paired pass: the second conversation's residual stream
        vek_q8 q8_2;
        vek_q8k q8k_2;  // paired pass: the second conversation's final vector
    };

    vek_file file;
    std::vector<layer> layers;
    const uint8_t* word_rows = nullptr;
    uint64_t word_row_bytes = 0;
    const float* out_norm = nullptr;
    const float* rope_freqs = nullptr;

    int32_t n_embd = 0, n_vocab = 0, n_heads = 0, kv_heads = 0, head_dim = 0, n_ff = 0, conv_keep = 0, window = 0,
            n_ctx = 0;
    float eps = 1e-5f, rope_base = 1000000.0f, rope_base_swa = 10000.0f;

    // The current memory (see vek_orsek_state).
    std::vector<std::vector<uint16_t>> k;
    std::vector<std::vector<uint16_t>> v;
    std::vector<std::vector<float>> conv;
    std::deque<std::vector<float>> conv_taps;  // owns every convolution layer's re-laid kernel
    int32_t pos = 0;
    std::vector<float> hidden;
    std::vector<float> logits;

    int32_t n_threads = 4;

    bool capture = false;
    std::vector<float> captured;  // layers x n_embd, sized by whoever sets `capture`
    bool skill_on = false;
    float skill_scale = 0.0f;

    std::vector<float> rot[2];     // rotary tables: [0] full attention, [1] sliding window
    int32_t rot_rows[2] = {0, 0};  // row p: head_dim/2 cosines, then head_dim/2 sines

    vek_team own_team;
    vek_team* team = &own_team;
    std::vector<struct per_thread> per_thread;

    std::vector<float> mix, qkvg, att, blk_out, ffn, ffn_out, skill_ax, skill_ax_batch;

    std::unique_ptr<counter[]> work;
    vek_claims step_claims;     // the phases of the pass under way (per-token, paired or a batch chunk)
    std::vector<float> stream;  // the residual stream: two values of n_embd (the paired pass: two a conversation)
    int32_t n_work = 512;       // set at load from the layer count: what the deepest pass needs

    // Paired pass scratch (sized by the first paired step).
    std::vector<float> mix2, qkvg2, att2, blk_out2, ffn2, ffn_out2;
    // Batch pass scratch for 64 rows (sized by the first batch step).
    std::vector<float> batch_x, batch_in, batch_wide, batch_out, batch_ffn;
    vek_q8b batch_q8;

    static constexpr int32_t batch_rows = 64;

    vek_orsek() = default;
    vek_orsek(const vek_orsek&) = delete;
    vek_orsek& operator=(const vek_orsek&) = delete;
    ~vek_orsek();

    // Opens orsek.gguf, checks every shape the passes rely on, rebuilds the tables and sizes the memory
    // for n_ctx positions. team may be null: then a team of n_threads members is started.
    bool load(const std::string& path, int32_t n_threads, int32_t n_ctx, vek_team* team);
    std::string error;  // why load() failed
    // Why the latest pass did nothing or stopped short ("context full (4096)"), "" while passes run; the
    // owner reports it and empties it. pass_failed also prints it with the component prefix.
    mutable std::string pass_error;
    void pass_failed(const char* fmt, ...) const VEK_PRINTF_LIKE(2, 3);

    // Per-token pass: one word (token >= 0) or one row of n_embd floats (token < 0).
    void step(int32_t token, const float* row, bool want_scores);
    void run(int32_t member, int32_t token, const float* row, bool want_scores);

    // Paired pass: the current memory takes (token_a, row_a), `other` takes (token_b, row_b).
    void step2(int32_t token_a, const float* row_a, bool scores_a, vek_orsek_state& other, int32_t token_b,
               const float* row_b, bool scores_b);
    void run2(int32_t member, vek_orsek_state& other, const int32_t* tokens, const float* const* rows,
              const bool* scores);

    // Batch pass: n words (tokens) or n rows of n_embd floats (rows, when tokens is null), in chunks of
    // 64; scores: the last row's word scores; out: optional n x n_embd final-normalised rows.
    void step_batch(const int32_t* tokens, const float* rows, int32_t n, bool scores, float* out);
    void run_batch(int32_t member, const int32_t* tokens, const float* rows, float* out, int32_t count);

    // Memory states.
    vek_orsek_state new_state() const;
    void reset();
    void swap_state(vek_orsek_state& state);
    void move_rows(int32_t from, int32_t n, int32_t to);

    // Skill add-on (skill.cpp): reads low-rank corrections into the layers' skill slots.
    bool load_skill(const std::string& path);
    // Table benchmark (table_bench.cpp): best ms of `repeats` runs of every 4-bit table product with one
    // test input, or two through the paired product (inputs > 1); 1e9 when repeats < 1.
    double bench_tables(int32_t inputs, int32_t repeats);
    // Compact snapshots (snapshot.cpp): keep does not change the model; pick_up refuses (false, with
    // the reason on standard error, memory untouched) a snapshot that does not fit the model or codec.
    vek_orsek_kept keep(const vek_ogg* codec, float bits) const;
    bool pick_up(const vek_orsek_kept& kept, const vek_ogg* codec);

    // Rotary tables hold at least n rows afterwards.
    void rot_fill(int32_t n);
    // Rotates n floats at x for position p with the given base (freqs may be null), computed afresh.
    static void rope(float* x, int32_t n, int32_t p, float base, const float* freqs);

    // Work counters one pass needs at most for this model (per-token, paired and batch).
    int32_t counters_needed() const;

    // ---- inside the passes ----
    // Every memory a pass writes to: the model's own, or the second conversation's in a paired step.
    struct memory_ref {
        std::vector<std::vector<uint16_t>>* k;
        std::vector<std::vector<uint16_t>>* v;
        std::vector<std::vector<float>>* conv;
        int32_t pos;
    };
    bool fits(const vek_orsek_state& s) const;
    // Scratch for every member the team may run (a team given to load may have grown since).
    void fit_members();
    bool word_ok(int32_t token, const float* row) const;
    void zero_work(int32_t n);
    // Groups g0 ... g1 - 1 of a table's product with one input (8 outputs a group); an active add-on
    // slot s adds its correction to every group. With two inputs, each group is read once for both.
    void product_groups(const vek_q4& t, const vek_q8& in, float* out, int32_t g0, int32_t g1, const skill_t* s) const;
    void product2_groups(const vek_q4& t, const vek_q8& in0, const vek_q8& in1, float* out0, float* out1, int32_t g0,
                         int32_t g1) const;
    // Gate and up with SiLU: groups g0 ... g1 - 1 of gate_up (g0 even) in pairs, 8 outputs a pair.
    void gate_up_groups(const layer& L, const vek_q8& in, float* out, int32_t g0, int32_t g1, const skill_t* s) const;
    void gate_up2_groups(const layer& L, const vek_q8& in0, const vek_q8& in1, float* out0, float* out1, int32_t g0,
                         int32_t g1) const;
    // Short convolution of one position for all channels: mix holds B, C, X; writes conv_out.
    void conv_mix(const layer& L, const float* mix, const std::vector<float>& state, float* conv_out) const;
    void conv_shift(const layer& L, const float* mix, std::vector<float>& state) const;
    // Key-value head g of an attention layer at position p: stores its key and value and attends
    // with each query head of its group, writing the gated outputs into att.
    void attend_group(const layer& L, int32_t g, int32_t p, const float* qkvg_row, uint16_t* kc, uint16_t* vc,
                      float* att_row, float* scores) const;
    void store_kv(const layer& L, int32_t g, int32_t p, const float* qkvg_row, uint16_t* kc, uint16_t* vc) const;
    void attend_query(const layer& L, int32_t h, int32_t p, const float* qkvg_row, const uint16_t* kc,
                      const uint16_t* vc, float* att_row, float* scores) const;
    const float* rot_row(const layer& L, int32_t p) const;
    int32_t first_visible(const layer& L, int32_t p) const;
    // Word scores of `normed` into logits, rows claimed 64 at a time from counter c.
    void word_scores(const float* normed, vek_q8k& q8k, float* logits_out, int32_t c);
    void word_scores_of(const vek_q8k& q8k, float* logits_out, int32_t c);
    // Scores of words r0 ... r1 - 1 from q8k into out[r].
    void word_score_rows(const vek_q8k& q8k, int32_t r0, int32_t r1, float* out) const;
    // Value k of a pass's residual stream into x (k = 0: the token's row, or `row` when token < 0; then
    // value k - 1 from streams[(k - 1) % 2] plus the normed output of the layer's block, blk, for odd k or
    // of its feed-forward, fout, for even k), and into streams[k % 2] when `store`. A stream slot holds
    // n_embd floats; normed is scratch.
    void stream_value(int32_t k, int32_t token, const float* row, const float* blk, const float* fout,
                      float* streams, float* x, float* normed, bool store) const;
    // Group g of a table's product with every row of batch_q8 (row r's 8 outputs at out + r x stride).
    void batch_group(const vek_q4& t, float* out, int32_t stride, int32_t g, const skill_t* s) const;
    // Skill add-on (skill.cpp): whether slot s applies (the add-on is on, its scale not 0, the slot not
    // empty); its A-products come in groups of 8 (skill_groups): group g of one float input into
    // skill_ax, or item r x groups + g of batch rows (row r at rows + r x stride) into skill_ax_batch.
    bool skill_live(const skill_t& s) const;
    int32_t skill_groups(const skill_t& s) const { return s.a.padded_rows / 8; }
    void skill_a_group(const skill_t& s, const float* v, int32_t g);
    void skill_a_batch_item(const skill_t& s, const float* rows, size_t stride, int32_t item);
    // Adds skill_scale x (group g of B times the A-products) to 8 results (per batch row: res[r x 8 ..]).
    void skill_up(const skill_t& s, int32_t g, float* out) const;
    void skill_up_batch(const skill_t& s, int32_t g, int32_t count, float* res) const;
};
