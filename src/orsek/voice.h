// vek_voice: the code generator of Orsek's own voice. A small bidirectional transformer over the 12
// codebooks of one audio frame scores codes from Orsek's hidden vector; a frame's codes give Orsek's
// next input embedding back (feedback).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tables.h"
#include "runtime/team.h"

struct vek_voice {
    // Limits of the layout the forward pass is written for; load() refuses files beyond them.
    static constexpr int32_t books = 12;         // codebooks per frame (the talker's two passes of six)
    static constexpr int32_t max_head_dim = 64;  // per-head work areas
    static constexpr int32_t max_layers = 15;
    static constexpr int32_t n_counters = 64;  // work counters (the frame's projection takes one)

    struct layer {
        std::vector<float> ln1, ln2, q_norm, k_norm;
        vek_q8g qkvg;  // queries, keys, values, then one gate row per head
        vek_q8g attn_out;
        vek_q8g gate_up;  // 8 gate rows, then the same 8 up rows, group pair by group pair
        vek_q8g down;
    };

    // One team member's private rows.
    struct work_area {
        std::vector<float> resid;   // n_books x n_embd, position-major
        std::vector<float> normed;  // n_books x max(n_embd, n_ff, n_in)
        std::vector<float> packed;  // the same size; product inputs value by value
    };

    struct alignas(64) counter {
        std::atomic<int32_t> n{0};
    };

    vek_file file;

    // Sizes from the tables' shapes.
    int32_t n_embd = 0, n_codes = 0, n_books = 0, n_in = 0;
    int32_t head_dim = 0, n_head = 0, n_head_kv = 0, n_ff = 0, qkvg_rows = 0;

    float eps = 1e-5f;
    float rope_base = 1000000.0f;
    int32_t threads = 4;

    // Kept copies (they outlive the file's data block).
    const vek_tensor* embd = nullptr;      // Q8_0, n_embd x n_codes x n_books
    const vek_tensor* out_embd = nullptr;  // Q8_0, n_in x (n_books x n_codes)
    std::vector<float> mask, out_norm, head_norm, proj_bias;

    vek_q8g proj_in;  // n_books x n_embd rows of n_in
    std::vector<layer> layers;
    std::vector<vek_q8g> book_out;  // per codebook: its n_codes input-embedding rows
    uint64_t table_bytes = 0;

    std::vector<float> cond;  // n_books x n_embd: this frame's projected hidden vector

    std::vector<work_area> scratch;  // one per team member
    std::vector<float> qkvg_out, attn_cat, proj_out, ffn_mid;
    std::unique_ptr<counter[]> counters;    // n_counters
    vek_claims pass_claims;                 // a pass's phases
    std::vector<float> stream;              // a pass's residual stream: two values of n_books x n_embd
    std::vector<float> rope_cos, rope_sin;  // n_books x head_dim/2: angles of each position

    vek_team own_team;
    vek_team* team = nullptr;
    std::string error;  // why load() failed

    vek_voice() = default;
    vek_voice(const vek_voice&) = delete;
    vek_voice& operator=(const vek_voice&) = delete;
    ~vek_voice();

    // Reads the generator ("a.gen.code." tables) from path and builds its tables. team may be null:
    // a team of `threads` members of its own is started then. False with a "vek-voice: " line on
    // standard error (and `error` set) when the file cannot be read or breaks the layout.
    bool load(const std::string& path, int32_t threads, vek_team* team);

    // Projects Orsek's last hidden vector (n_in floats) into `cond` for the frame's passes.
    void begin_frame(const float* hidden);

    // One forward pass: codes holds n_books codes (-1 = undecided); logits gets n_codes scores per
    // codebook of `list`, in list order.
    void pass(const int32_t* codes, const std::vector<int32_t>& list, std::vector<float>& logits);
    void run_pass(int32_t member, const int32_t* codes, const std::vector<int32_t>& list, float* out);

    // Orsek's next input embedding for a frame's n_books codes (each in 0 .. n_codes-1): n_in floats.
    void feedback(const int32_t* codes, float* out) const;

    // ---- inside the pass ----
    // Group g of table t for all positions from `member`'s packed rows; row o of position p lands at
    // out[p x out_stride + o].
    void product_group(int32_t member, const vek_q8g& t, int32_t g, float* out, int32_t out_stride) const;
};
