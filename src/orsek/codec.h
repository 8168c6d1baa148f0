// vek_codec: the codec decoder of Orsek's own voice. A small hybrid transformer (gated short
// convolutions and sliding-window attention) turns one frame's 12 codes into six short-time spectra;
// an inverse STFT (1280-point Hann window, hop 320) overlap-adds them into 24 kHz samples.
#pragma once
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tables.h"
#include "runtime/team.h"

struct vek_codec {
    static constexpr int32_t max_layers = 15;
    static constexpr int32_t max_positions = 12;  // per-member rows of resid/normed/packed

    struct layer {
        std::vector<float> ln1, ln2, attn_post_norm, ffn_post_norm;
        vek_q8g gate_up;  // gate rows 8k..8k+7 in group 2k, up rows in group 2k+1
        vek_q8g down;
        const float* conv_w = nullptr;  // taps x n_embd, tap-major (into conv_copies)
        vek_q8g pw1, pw2;               // convolution layers
        vek_q8g qkv, attn_out;          // attention layers
        std::vector<float> gate;        // n_head x n_embd
        std::vector<float> q_norm, k_norm;
        bool is_conv = false;
    };

    // One team member's private rows (sized at load so that a frame allocates nothing).
    struct work_area {
        std::vector<float> resid;   // 12 x n_embd
        std::vector<float> normed;  // 12 x m
        std::vector<float> packed;  // 12 x m (m = max(2 n_bins + 8, 3 n_embd, n_ff))
        std::vector<float> keys;    // (window - 1 + P) x kv: this member's key rows of a layer
        std::vector<float> values;  // the same for values
        std::vector<float> embed;   // n_books x code_dim, then the quantiser output
        std::vector<float> head;    // one query head, then one window of weights
    };

    // Settings (filled from the tables' shapes where noted).
    int32_t n_books = 12;
    int32_t code_dim = 0;   // codebook row width
    int32_t code_rows = 0;  // codebook rows: codes at or beyond select a zero embedding
    int32_t quant_out = 0;  // rows of the quantiser projection (= in_proj row width)
    int32_t n_embd = 0;
    int32_t n_ff = 0;
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t conv_hist = 0;
    int32_t stft_per_frame = 6;
    int32_t window = 30;
    int32_t n_fft = 1280;
    int32_t hop = 320;
    int32_t n_bins = 641;
    float eps = 1e-5f;
    float rope_base = 1000000.0f;
    int32_t threads = 4;

    vek_file file;
    std::vector<float> codebook;  // code_rows x code_dim
    std::vector<float> quant_w;   // quant_out x (n_books x code_dim)
    std::vector<float> quant_b;   // quant_out
    std::vector<float> in_bias;   // n_embd
    std::vector<float> out_norm;  // n_embd
    std::vector<float> out_bias;  // 2 x n_bins
    vek_q8g in_proj, out_proj;
    std::vector<layer> layers;
    std::vector<std::vector<float>> conv_copies;

    vek_team own_team;
    vek_team* team = nullptr;
    std::vector<work_area> scratch;
    std::vector<float> mix_in, proj_out, inner, spectrum;
    std::vector<std::vector<float>> conv_state, k_cache, v_cache;
    std::vector<float> conv_tmp;  // the history update's rows
    int32_t frames_done = 0;
    vek_claims step_claims;     // a step's phases
    std::vector<float> stream;  // a step's residual stream: two values of 6 x n_embd
    std::vector<float> hann, ola, wsum;
    std::vector<std::complex<float>> twiddles;
    std::vector<std::complex<float>> fft_in, fft_out, fft_half;  // inverse transform buffers
    int32_t skip = 0;
    std::string error;  // why load() failed

    vek_codec() = default;
    vek_codec(const vek_codec&) = delete;
    vek_codec& operator=(const vek_codec&) = delete;
    ~vek_codec();

    // Reads the decoder ("a.gen.wav." tables) from path. team may be null: a team of `threads`
    // members of its own is started then. False with a "vek-codec: " line on standard error (and
    // `error` set) when the file cannot be read, a table is not 8-bit or a size breaks the layout.
    bool load(const std::string& path, int32_t threads, vek_team* team);

    // Starts a new stream: layer memories, overlap-add state and the position count cleared.
    void reset();
    // Appends the sound of one frame (n_books codes): 1440 samples after a reset, then 1920.
    void frame(const int32_t* codes, std::vector<float>& samples);
    // Appends the 480 samples still waiting in the overlap-add buffer, then resets.
    void flush(std::vector<float>& samples);
    // One spectrum (n_bins log-magnitudes, then n_bins phases) into `hop` samples (fewer while skipping).
    void istft(const float* spec, std::vector<float>& samples);
    // One team member's share of the transformer step; fills `spectrum`.
    void run(int32_t member, const int32_t* codes);

    // ---- inside the step ----
    // Groups g0 ... g1 - 1 of table t for the six positions in `packed` (value by value); row o of
    // position p (o < rows) lands at out[p x out_stride + o], plus bias[o] when there is a bias.
    void product_groups(const vek_q8g& t, int32_t g0, int32_t g1, const float* packed, int32_t rows, float* out,
                        int32_t out_stride, const float* bias) const;
};

// out[i] = sum over j < n of in[j x stride] x twiddles[twiddle_stride x ((i x j) mod n)], i < n:
// the inverse DFT without the 1/N factor when twiddles[m] = e^(2 pi i m / N) and n = N.
void vek_codec_ifft(const std::complex<float>* in, int32_t n, int32_t stride, std::complex<float>* out,
                    const std::complex<float>* twiddles, int32_t twiddle_stride);
