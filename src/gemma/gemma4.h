// The Gemma 4 translator's model and its translation driver, as the interpreter sees them; when gemma.gguf
// loads, Gemma translates instead of Orsek.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/model.h"
#include "runtime/printf_like.h"
#include "runtime/tables.h"
#include "runtime/team.h"

// The Gemma 4 "E" model on the processor: 4-bit weight tables in the runtime's 8-row layout, the memory of
// past positions (full layers by position, sliding layers in a ring with a row of its own for position 0,
// the last layers reading an earlier layer's memory), and the one-position pass run by a worker team.
struct vek_gemma4 {
    struct layer {
        std::vector<float> attn_norm, post_attn_norm, ffn_norm, post_ffn_norm, q_norm, k_norm, post_norm;
        float out_scale = 1.0f;
        vek_q4 qkv, wo, gate_up, down, inp_gate, proj;
        bool sliding = false;
        bool own_kv = false;
        bool v_is_k = false;
        int head_width = 0;
        int ffn = 0;
        int slot = -1;
    };
    // One part of a low-rank add-on: `a` is rank rows of `in` halves, `b` is `out` rows of rank halves;
    // absent while `in` is 0.
    struct lora {
        int in = 0, out = 0;
        std::vector<uint16_t> a, b;
    };
    // A layer's feed-forward transplant: rank rows of probe weights `ta` and output weights `tb` (ffn
    // floats each), a bias `tc` and, for compressed transplants, a cap `td` per neuron.
    struct transplant {
        int rank = 0;
        std::vector<float> ta, tb, tc, td;
    };
    // One worker's scratch.
    struct per_thread {
        std::vector<float> row, w1, w2, w3, lora_t, codes;
        std::vector<float> a, b, c;  // one head, or one layer's per-layer input (512 floats each)
        vek_q8 q8, q8_rest;
    };
    static constexpr int max_head = 512;

    // ---- hyper-parameters ----
    int n_layers = 0, n_embd = 0, n_per_layer = 0, n_heads = 8, n_kv_heads = 1;
    int head_dim = 512, head_dim_swa = 256, window = 512;
    float rms_eps = 1e-6f, rope_base = 1000000.0f, rope_base_swa = 10000.0f, softcap = 0.0f;
    int n_words = 0;
    int context = 0;
    int ffn_max = 0;
    int n_own = 0;

    // ---- weights ----
    vek_q4 words, pl_model_proj;
    std::vector<float> out_norm, rope_freqs, pl_proj_norm;
    std::vector<layer> layers;

    // ---- memory (16-bit unless kv8) ----
    std::vector<std::vector<uint16_t>> kmem, vmem, kscale8, vscale8;
    std::vector<std::vector<int8_t>> kmem8, vmem8;
    bool kv8 = false, kv8_wanted = false;
    int ring = 0;                  // rows of a sliding layer's ring (its slot has one more, for position 0)
    int win_rows_wanted = 0;       // above 0: ring rows asked for (at least window + 64)
    std::vector<int> ring_pos;     // the position each sliding row holds, -1 for none
    int pos = 0;                   // positions in the memory; the next word's position
    std::vector<float> rot_swa, rot_full;  // rotation rows (cosines then sines) of the positions being fed

    // ---- per-position scratch and results ----
    std::vector<float> pl_proj_out, pl_in, qkv_out, attn_out, proj_out, ffn_act, ffn_out, gate_out;
    std::vector<float> hidden, logits;
    std::vector<float> stream;  // the one-position pass's residual stream, two values (see run)
    std::vector<uint8_t> ple_row;
    // Batch scratch for 64 rows, sized by the first step_batch.
    std::vector<float> b_x, b_out, b_out2, b_t1, b_t2, b_qkv, b_act, b_pl_proj, b_pl_in, b_gate1, b_gate2;
    std::vector<uint8_t> b_ple_rows;
    vek_q8b b_q8, b_q8_rest;
    uint64_t ple_offset = 0, ple_row_bytes = 0;
    std::FILE* ple_file = nullptr;
    std::string path;

    // ---- add-on and overlays (loaded by adapter_from and mask_from; nothing in the program arms them) ----
    // Parts per layer: 0 q, 1 k, 2 v, 3 o, 4 gate, 5 up, 6 down.
    std::vector<std::array<lora, 7>> addons;
    int addon_rank = 0;
    float addon_scale = 0.0f;
    uint64_t addon_id = 0;
    bool addon_on = false;
    int addon_from = 0;
    bool overlay_on = false;
    std::vector<std::vector<int32_t>> zero_lists;
    std::vector<std::vector<std::pair<int32_t, float>>> scale_lists, add_lists;
    std::vector<transplant> transplants;
    std::vector<float> transplant_tmp;
    float transplant_gain = 1.0f;
    bool answers_only = false;
    int answers_from = -1;
    int overlay_version = 0;
    std::vector<float> b_lora;  // a chunk's first add-on products: (64 part + row) x rank

    // ---- research hooks of the one-position pass (the batch pass honours pos_mask and steering) ----
    std::vector<uint8_t> pos_mask;             // non-zero: the position is left out of every attention
    std::vector<std::vector<float>> steering;  // per layer, n_embd values added to the residual, or none
    int steering_from = -1;
    bool layer_states_on = false;
    std::vector<float> layer_states;                   // n_layers x n_embd
    int probe_pos = -1;                                // the position whose vectors are captured
    std::vector<std::vector<float>> probe, probe_ffn;  // layer x 8 + kind; per layer
    bool attn_sums_on = false;
    std::vector<float> attn_sums;  // head x context + position

    // ---- research counters of the batch pass (nothing in the program turns them on) ----
    // Per layer and feed-forward neuron n, over every row fed by step_batch while counters_on: of the
    // activation a, the sums of |a| and a^2 and the largest |a|; and, when the layer has `weights` (one
    // per neuron), of the down product's share v = |a| w[n] / e (e the norm of the row's down output
    // weighed by post_ffn_norm), the sum of v^2, the largest v, how many rows had v >= 0.05, and the
    // sum of a^2 over the first row of chunks that start at position 0.
    struct counter_set {
        std::vector<double> abs_sum, sq_sum;
        std::vector<float> abs_max;
        std::vector<float> weights;  // the down counters' per-neuron weights: none, or one per neuron
        std::vector<double> share_sq, first_sq;
        std::vector<float> share_max;
        std::vector<int64_t> share_hits;
    };
    bool counters_on = false;
    int64_t counted_tokens = 0;
    std::vector<counter_set> counters;  // one per layer, sized by step_batch
    std::vector<double> counter_rows;   // the current chunk's rows' down-output norms e

    // Loads a low-rank add-on file, replacing the earlier one; false leaves the earlier one.
    bool adapter_from(const std::string& path);
    // Loads a what-if mask, neuron edit or transplant file; false leaves the earlier overlay.
    bool mask_from(const std::string& path);

    // ---- the graph path (a ggml back end; not part of this build) ----
    static bool gpu_wanted;  // load tries the graph path first
    bool on_gpu = false;
    // Always false here, with the reason in `gpu_reason`; the processor passes run.
    bool gpu_load(const std::string& path);
    std::string gpu_reason;
    // The app is away (graph work waits until it is back); any thread.
    static void set_away(bool away);

    // ---- team ----
    vek_team* team = nullptr;
    std::unique_ptr<vek_team> own_team;
    int threads = 4;
    std::vector<per_thread> per_thread_;
    static constexpr int work_n = 2048;
    std::unique_ptr<std::atomic<int>[]> work;
    int counters_per_pass = 0;  // the most counters a chunk's pass takes
    vek_claims pass_claims;     // the one-position pass's phases
    vek_claims batch_claims;    // a chunk's phases (counters_per_pass of them)

    size_t layout_bytes = 0;
    std::unique_ptr<vek_file> file_owner;
    vek_file* file = nullptr;  // the open model file, for the word list
    std::string error;         // why load failed
    // Why the latest pass did nothing or stopped short ("context full (4096)"), "" while passes run; the
    // owner reports it and empties it. pass_failed also prints it with the component prefix.
    mutable std::string pass_error;
    void pass_failed(const char* fmt, ...) const VEK_PRINTF_LIKE(2, 3);

    vek_gemma4() : work(new std::atomic<int>[work_n]) {
        for (int i = 0; i < work_n; ++i) work[i].store(0);
    }
    ~vek_gemma4() { release(); }
    vek_gemma4(const vek_gemma4&) = delete;
    vek_gemma4& operator=(const vek_gemma4&) = delete;

    // Loads gemma.gguf; `team` (or, when null, a team of `threads` of its own) runs the passes.
    bool load(const std::string& path, int threads, int context, vek_team* team);
    size_t kv_bytes() const;
    bool read_ple(int32_t word);

    // Feeding words (failures print a "vek-gemma4: " line and leave pos as it was).
    void step(int32_t word, bool want_logits);
    void step_batch(const int32_t* words, int n, bool want_logits);

    // The one-position pass, on every active member of the team (inside the step's job).
    void run(int member, int32_t token, bool want_logits);
    // The pass over one chunk of 1 to 64 rows at positions pos ... (inside step_batch's job).
    void run_batch(int member, const int32_t* words, int rows);
    // Feed prompts one word at a time (unset: the environment's VEK_G4_STEPWISE decides at the first
    // step_batch).
    std::optional<bool> stepwise;

    // ---- memory ----
    void rot_rows(int first, int rows);
    void forget(int start, int count, int end);
    int resume_at(int n) const;
    bool write_rows(std::FILE* f, int n) const;
    bool read_rows(std::FILE* f, int n);
    // The memory row of position p in a slot's layer (sliding or full).
    int row_of(int p, bool sliding) const { return sliding ? (p == 0 ? ring : p % ring) : p; }

private:
    bool fail(const std::string& why);
    void size_batch();
    // The pieces both passes share. KV head k of position p (from the layer's key and value products)
    // normed, the key rotated, into the memory; query head h of position p (its product Q) attending
    // the memory, its output into dest; the word scores of h (claims of per_claim groups from c).
    void put_kv(const layer& l, int p, int k, const float* K0, const float* V0, const float* rot, per_thread& t);
    void attend(const layer& l, int p, int h, const float* Q, const float* rot, per_thread& t, float* dest, bool sums);
    // The research outputs the armed hooks write, sized before a pass.
    void size_outputs();
    // The research counters, made for every layer's neurons (counts already made are kept).
    void size_counters();
    // Whether the add-on joins a pass at position p.
    bool addon_at(int p) const { return addon_on && !addons.empty() && p >= addon_from; }
    // Which add-on part owns the 8 outputs of group g of a layer's qkv table, and its first part row.
    std::pair<int, int> qkv_part(const layer& l, int g) const;
    // The transplant of layer L, when one applies at position p.
    const transplant* transplant_at(int L, int p) const;
    // Layer L's steering row, when it applies at position p.
    const float* steering_at(int L, int p) const;
    // One row of layer L's activations through the neuron lists.
    void edit_neurons(int L, float* act) const;
    // Neurons from ... to - 1 of one row of activations gain the transplant's terms of the codes.
    void transplant_run(const transplant& tr, int F, const float* codes, float* act, int from, int to) const;
    // Whether position p is left out of attention.
    bool masked(int p) const { return size_t(p) < pos_mask.size() && pos_mask[size_t(p)] != 0; }
    void score_words(per_thread& t, const float* h, std::atomic<int>& c, int per_claim);
    void score_groups(per_thread& t, int g0, int g1);  // from the input in t.q8
    // Frees the tables, closes the second file handle, stops a team of its own, closes the file.
    void release() {
        words.release();
        pl_model_proj.release();
        for (layer& l : layers)
            for (vek_q4* t : {&l.qkv, &l.wo, &l.gate_up, &l.down, &l.inp_gate, &l.proj}) t->release();
        if (ple_file) std::fclose(ple_file);
        ple_file = nullptr;
        own_team.reset();
        file = nullptr;
        file_owner.reset();
    }
};

class vek_gemma_words;

// The translation driver: prompts of kept sentence pairs, read-ahead and answer picking.
struct vek_gemma_translator {
    vek_gemma4* model = nullptr;
    vek_gemma_words* word_list = nullptr;
    bool into_english = false;
    int32_t grows = 24;
    int32_t keep = 4;
    int32_t chunk = 32;
    bool ask_once = false;
    bool slides = true;
    std::vector<std::pair<std::string, std::string>> past;
    int32_t read_again = 0;
    int32_t slides_done = 0;
    int32_t state = 0;  // 0 idle, 1 reading the prompt, 2 writing the answer, 3 finished
    std::string source;
    std::vector<int32_t> in_memory;
    std::vector<int32_t> prompt;
    std::vector<int32_t> ahead;
    size_t ahead_at = 0;
    size_t ahead_again = 0;
    size_t prompt_at = 0;
    size_t prompt_again = 0;
    std::vector<int32_t> answer;
    int32_t next = -1;
    int32_t guard = 0;
    bool cut = false;

    bool begin(const std::string& sentence);
    void pick();
    void make_room();
    void slide(int n);
    void ahead_start(const std::string& text);
};

std::string vek_gemma_turn(const std::string& role, const std::string& message);
