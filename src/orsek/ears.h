// Orsek's ears: the audio encoder of orsek-mm.gguf. 16 kHz mono sound in, one row of Orsek's width
// per 80 ms out; every stage runs on the worker team over 12-row packed blocks.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "orsek/ears_kernels.h"
#include "runtime/tables.h"
#include "runtime/team.h"

struct alignas(64) vek_ears {
    // One encoder block: a short gated convolution or windowed attention, then a gated feed-forward.
    struct layer {
        bool attention = false;
        std::vector<float> norm1;      // n_embd
        std::vector<float> norm2;      // n_embd
        std::vector<float> conv_taps;  // convolution blocks: conv_len rows of n_embd, tap-major
        std::vector<float> q_norm;     // attention blocks: head_dim
        std::vector<float> k_norm;
        vek_wg in_proj;  // conv: B, C, X rows (3 x n_embd); attention: q, k, v rows
        vek_wg out_proj;
        vek_wg gate_up;  // gate and up rows alternating in groups of 8
        vek_wg down;
    };

    std::vector<layer> layers;
    std::vector<float> conv0_taps, conv0_bias;  // 3x3 over one input channel, tap-major (9 x width)
    std::vector<float> conv2_taps, conv2_bias;  // 3x3 per channel, tap-major
    std::vector<float> conv3_bias;
    std::vector<float> conv5_taps, conv5_bias;
    std::vector<float> conv6_bias;
    vek_wg dft;  // 2 x n_bins rows (cos, -sin) of n_fft columns
    vek_wg conv3, conv6;
    vek_wg pre_out;  // n_embd x (width x n_mels / 8)
    vek_wg mlp1, mlp3;
    std::vector<float> hann;  // n_fft
    std::vector<float> mel;   // n_mels rows of n_bins
    std::vector<float> pre_out_bias;
    std::vector<float> post_norm;
    std::vector<float> mlp0_w, mlp0_b;
    std::vector<float> mlp1_bias, mlp3_bias;
    int32_t n_mels = 128;
    int32_t n_bins = 201;
    int32_t n_fft = 400;
    int32_t hop = 160;
    int32_t width = 256;
    int32_t n_embd = 768;
    int32_t n_ff = 0;
    int32_t n_heads = 0;
    int32_t kv_heads = 0;
    int32_t head_dim = 0;
    int32_t window = 32;
    int32_t n_out = 0;
    int32_t conv_len = 3;
    float eps = 1e-5f;
    float rope_base = 1e6f;
    int32_t n_threads = 4;
    std::vector<float> mel_out;  // the last encoding's log-mel frames, T x n_mels
    vek_team own_team;
    vek_team* team = &own_team;
    alignas(64) std::atomic<int32_t> next{0};
    vek_claims enc_claims;  // an encoding's steps, as one team job
    std::vector<float> packed, hidden, products, conv_out;
    std::vector<float> rope;  // rotary table of the current encoding: T3 rows of head_dim

    vek_ears() = default;
    vek_ears(const vek_ears&) = delete;
    vek_ears& operator=(const vek_ears&) = delete;
    ~vek_ears();

    // Reads the ears from path (orsek-mm.gguf). With team null, starts an own team of n_threads
    // members. expect_out > 0 is Orsek's width: the output rows must have it. False after a line on
    // standard error; a file without ears says so and is not an error of the process.
    bool load(const std::string& path, int32_t n_threads, vek_team* team, int32_t expect_out = 0);
    std::string error;  // why load() failed

    // Encodes n samples (16 kHz mono); out gets T3 x n_out floats, row-major; returns T3.
    int32_t encode(const float* samples, int32_t n, std::vector<float>& out);

    // Output rows for n samples: ceil(T / 8) with T = 1 + ceil((n - n_fft) / hop), at least 1.
    static int32_t frames_for(int64_t n, int32_t n_fft = 400, int32_t hop = 160);
    static int32_t rows_for(int64_t n, int32_t n_fft = 400, int32_t hop = 160);

    // ---- helpers every stage runs through ----

    // A work item function without allocation: f(i) for an item index.
    struct item_fn {
        void (*call)(void* ctx, int32_t i) = nullptr;
        void* ctx = nullptr;
        void operator()(int32_t i) const { call(ctx, i); }
    };
    template <class F>
    static item_fn items(F& f) {
        return item_fn{[](void* c, int32_t i) { (*static_cast<F*>(c))(i); }, static_cast<void*>(&f)};
    }

    // f(0) … f(n-1) on the worker team, each exactly once. Inside an encoding (one team job that every
    // member runs the stages of) a step of that job's walk: the items are claimed from enc_claims and the
    // member goes on once they are all finished. Otherwise a job of its own, items handed out from `next`.
    void par(int32_t n, item_fn f);
    // The calling member's walk through the encoding's job; null outside it.
    static inline thread_local vek_phase_walk* job_walk = nullptr;
    template <class F>
    void par_each(int32_t n, F&& f) {
        par(n, items(f));
    }
    // rows rows of width floats (row r at src[r x stride]) into dst in the packed layout:
    // element (12b + i, k) at (b x width + k) x 12 + i, the last block completed with zeros.
    void pack(const float* src, int32_t rows, int32_t width, int64_t stride, float* dst);
    // y[r x y_stride + o] = (add ? y : 0) + (bias ? bias[o] : 0) + row o of w . packed row r.
    void table(const vek_wg& w, const float* x, int32_t rows, float* y, int64_t y_stride, const float* bias, bool add);
    // Fused gate/up table of 2m rows: y[r x m + o] = silu(gate o . row r) x (up o . row r).
    void table_glu(const vek_wg& w, const float* x, int32_t rows, float* y);

    // ---- stages (every active member calls each, inside the encoding's job; rope and out are sized first) ----
    void log_mel(const float* samples, int32_t n, int32_t T);
    void downsample(int32_t T, int32_t T1, int32_t T2, int32_t T3);
    void make_rope(int32_t T3);
    void run_block(const layer& L, int32_t T3);
    void project(int32_t T3, std::vector<float>& out);
};

// The 12-row table product of vek_wg_group12 (same sums in the same order), accumulators in registers.
void vek_ears_group12(const vek_wg& w, const float* x, int32_t g, float* out);

