// The in-house Whisper recogniser: whisper.bin read into the runtime's 8-bit row-group tables, the
// log-mel front end, the encoder shortened to the piece's audio rows with its cross memory in halves,
// and the text decoder with a float memory of past positions. Every stage runs as jobs of a borrowed
// worker team (the encoder, a pass and a one-token step each as one job of claimed steps); each piece of
// work is done by whichever member claims it, with the same kernel and order, so results never depend on
// the member count.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/tables.h"
#include "runtime/team.h"

struct vek_whisper {
    // One decoded token: its id, probability and log-probability.
    struct piece {
        int32_t id = 0;
        float p = 0.0f;
        float logp = 0.0f;
    };
    // Sees the window's pieces so far and may bar tokens in the logits row (a letter filter).
    using filter_fn = std::function<void(const std::vector<piece>&, float*)>;

    struct enc_layer {
        std::vector<float> attn_ln_w, attn_ln_b, q_b, v_b, out_b, mlp_ln_w, mlp_ln_b, mlp0_b, mlp2_b;
        std::vector<float> qkv_b;  // q_b, zeros, v_b
        vek_q8g qkv, out, mlp0, mlp2;
    };
    struct dec_layer {
        std::vector<float> attn_ln_w, attn_ln_b, q_b, v_b, out_b, cross_ln_w, cross_ln_b, cross_q_b, cross_v_b,
            cross_out_b, mlp_ln_w, mlp_ln_b, mlp0_b, mlp2_b;
        std::vector<float> qkv_b;      // q_b, zeros, v_b
        std::vector<float> qkv_scale;  // the key scale on queries and keys, 1 on values
        vek_q8g qkv, out, cross_q, cross_out, mlp0, mlp2;
    };
    // Options of mm: a scale per output column (after the bias); 0 store, 1 add, 2 store GELU; output
    // planes of `plane` columns; half output (stored, no mode); inputs and/or outputs in 12-row blocks.
    struct mm_opt {
        const float* scale = nullptr;
        int32_t mode = 0;
        int32_t plane = 0;
        uint16_t* out16 = nullptr;
        bool in_blocked = false;
        bool out_blocked = false;
    };

    // ---- the file's shapes ----
    int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0, n_text_ctx = 0;
    int32_t n_mels = 0;
    int32_t token_eot = 50257, token_sot = 50258, token_translate = 0, token_transcribe = 0, token_solm = 0,
            token_prev = 0, token_nosp = 0, token_not = 0, token_beg = 0;
    int32_t token_space = -1;
    float no_speech_p = 0.0f;

    // ---- counters (milliseconds unless said), only added to ----
    double mel_ms = 0, encode_ms = 0, decode_ms = 0, pick_ms = 0, stem_ms = 0, attend_ms = 0, cross_ms = 0,
           dec_attend_ms = 0, logits_ms = 0, mm_ms = 0, mm_gmac = 0, pack_ms = 0;
    int32_t encodes = 0, decodes = 0;

    vek_team* team = nullptr;  // borrowed
    std::string error;         // why load failed

    // ---- weights ----
    std::vector<std::string> words;
    std::unordered_map<std::string, int32_t> word_ids;
    std::vector<float> mel_filters;  // 80 x 201
    vek_wg conv1, conv2;
    std::vector<float> conv1_b, conv2_b, enc_pos, ln_post_w, ln_post_b, dec_pos, dec_ln_w, dec_ln_b;
    std::vector<enc_layer> enc;
    std::vector<dec_layer> dec;
    vek_q8g token_table, cross_table;
    std::vector<float> cross_bias, cross_scale;
    float key_scale = 1.0f;

    // ---- the last hearing ----
    std::vector<float> mel;  // n_mels x mel_frames, band by band
    float mel_pad = 0.0f;    // every frame from mel_frames to mel_len
    int32_t mel_frames = 0, mel_len = 0, mel_len_org = 0, n_samples = 0, audio_rows = 0;
    int32_t encoded_at = -1;
    std::vector<uint16_t> cross_kv;  // per layer a key plane and a value plane of audio_rows x state halves
    std::vector<float> self_k, self_v;
    int32_t n_past = 0;
    std::vector<float> scratch;   // packed input blocks; only grows
    std::vector<float> enc_work;  // the encoder's working rows; only grows
    std::vector<float> pick_row;  // the pick step's row of exponentials and log-probabilities
    std::vector<float> step_work;    // the one-token step's rows, shared and per member; only grows
    std::vector<int16_t> step_cut;   // its members' split input rows; only grows
    std::vector<float> decode_work;   // the several-token pass's rows, cleared per pass
    std::vector<int16_t> decode_cut;  // its last row, split for the word scores
    // The one-token step's phases: what the members have claimed and finished of each.
    vek_claims step_claims;
    // A product's phases: its input blocks to pack, then (12 rows at a time) its work items, pairs of
    // groups over a run of input blocks.
    vek_claims mm_claims;
    // The encoder's phases (one job: the stem, every layer's, the cross memory's), and those of the
    // decoder's pass over several tokens (one job too).
    vek_claims enc_claims, dec_claims;
    // Bytes of input blocks a 12-row product keeps in one core's cache while every group of the member
    // passes over them.
    size_t mm_run_bytes = size_t(768) << 10;

    // For tests: when set, encode and decode run these in place of the network (the search's seam).
    std::function<bool(int32_t offset)> scripted_encode;
    std::function<void(const int32_t* tokens, int32_t T, std::vector<float>& logits)> scripted_decode;

    // Fills the recogniser from whisper.bin; false with `error` on a file it cannot use.
    bool load(const std::string& path, vek_team* team);
    // The spectrogram of n samples (16 kHz mono), then the encoder over `rows` audio rows at offset 0.
    bool hear(const float* samples, int32_t n, int32_t rows);
    // The encoder over 2 x audio_rows frames from `offset`, into the cross memory.
    bool encode(int32_t offset);
    // T tokens at positions n_past ...; logits gets the word scores after the last.
    void decode(const int32_t* tokens, int32_t T, std::vector<float>& logits);
    // decode of one token: the whole pass as one job of the team.
    void step(int32_t token, std::vector<float>& logits);
    // The transcript of the sound taken in: windows of up to 30 s, greedy picks under Whisper's token
    // and timestamp rules, a silence test per window. False only when an encode failed.
    bool write(int32_t lang_token, int32_t token_limit, const filter_fn& filter, std::vector<piece>& pieces,
               float no_speech_threshold, const std::vector<int32_t>& prompt_ids,
               const std::vector<int32_t>& forced_ids);
    // The language token of a code ("en", "ko", ...), or -1.
    int32_t lang_mark(const std::string& code) const;
    // The scores after the start token over the window at frame 0.
    bool lang_scores(std::vector<float>& logits);
    // A text into word ids, greedily by the longest known word within each regex word.
    std::vector<int32_t> tokenize(const std::string& text) const;
    // One piece from the logits row of the last fed token (the row is changed).
    piece pick(std::vector<float>& logits, const std::vector<piece>& window, bool has_ts, int32_t seek_delta,
               bool forced, const filter_fn& filter);

    // n input rows times the table's rows (plain or 12-row blocks), bias, then opt's scale and finish.
    void mm(const vek_q8g& table, const float* x, int32_t n, float* out, const float* bias, const mm_opt& opt);
    // n plain input rows times a float table, bias, finished by mode.
    void mmf(const vek_wg& table, const float* x, int32_t n, float* out, const float* bias, int32_t mode);
    // The same products as phases of a job whose members walk them together (each member calls them
    // with the same arguments): the input blocks to pack, when they are packed, then the products.
    // `scratch` already holds pack_floats floats.
    void mm_phases(int32_t member, vek_phase_walk& walk, const vek_q8g& table, const float* x, int32_t n, float* out,
                   const float* bias, const mm_opt& opt);
    void mmf_phases(vek_phase_walk& walk, const vek_wg& table, const float* x, int32_t n, float* out, const float* bias,
                    int32_t mode);
    // Floats of packed blocks a product of n plain rows of K takes (blocked: 12-row blocks whatever n).
    static size_t pack_floats(int32_t K, int32_t n, bool blocked);
};

namespace whisper_own {

// Milliseconds since t on the steady clock (the recogniser's counters).
inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// sin(2 pi j / 400) at j, cos at 400 + j, the periodic Hann window at 800 + j; built once.
const float* tabs();
// N real values into N complex ones (re, im pairs): split in halves down to 25 points, direct there.
void fft(const float* in, int32_t N, float* out);
// GELU in tanh form, the tanh through an accurate exp-minus-one on the clamped argument.
float gelu(float x);
// (x - mean) / sqrt(var + 1e-5) x w + b over n values (sums in double).
void layernorm(const float* x, const float* w, const float* b, float* out, int32_t n);
// One input row split into two 16-bit parts per block of 32 (vek_cut16), for the one-row products.
struct row16 {
    int16_t* hi = nullptr;  // n values
    int16_t* lo = nullptr;  // n values
    float* scales = nullptr;  // n / 32 values
    // Splits n values (a multiple of 32); returns *this.
    const row16& cut(const float* x, int32_t n) const {
        vek_cut16(x, n, hi, lo, scales);
        return *this;
    }
};
// Groups g0 ... g1 - 1 (8 table rows each) times one split input row (vek_q8g_groups16): column
// j = 8g + s, plus bias[j], times scale[j] (either may be null), finished by mode (0 store, 1 add,
// 2 GELU) into out[j - 8 g0]; columns past the table's rows are not written.
void row_groups(const vek_q8g& table, const row16& x, int32_t g0, int32_t g1, float* out, const float* bias,
                const float* scale, int32_t mode);
// One query head over n half keys and values of row stride `stride`: scores times factor, softmax,
// the weighted values into out (d values); scratch holds n floats.
void attend_h(const float* q, const uint16_t* K, const uint16_t* V, int32_t n, int32_t stride, int32_t d, float factor,
              float* scratch, float* out);
// The weighted sum of n value rows (row stride `stride`, d values a row, d a multiple of 8; floats or
// halves): out[s] = sum over t of w[t] V[t][s], each value's terms fused-multiply-added in t order from
// zero. Sixty-four values are summed side by side, so the sums do not wait on one another.
void weigh_rows(const float* w, const float* V, int32_t n, size_t stride, int32_t d, float* out);
void weigh_rows(const float* w, const uint16_t* V, int32_t n, size_t stride, int32_t d, float* out);
// One head of self-attention at position p: the query against the memory's keys of positions 0 ... p
// (float rows `stride` apart, already offset to the head), softmax (the weights summed in double), the
// weighted values into out (d values, a multiple of 8); e holds p + 1 floats.
void self_head(const float* q, const float* K, const float* V, int32_t p, size_t stride, int32_t d, float* e,
               float* out);
// Query rows per item of the encoder's self-attention: two tiles of six rows.
constexpr int32_t rows_per_item = 12;
// One item of the encoder's self-attention: `rows` query rows (q: rows_per_item rows of d scaled values,
// zeros past rows) of one head against its n keys (kt: blocks of 16 keys, zero past n, each d rows of 16)
// and values (v: blocks of 16 columns, and one of 8 when d is an odd number of eights, each n rows; the
// block at column c starts at n x c); `keys` is n rounded up to 16. Per row: the scores, m = their
// largest, e_t = e^(score - m) in single precision (vek_exp_float8: under 1e-7 relative), sum = the e_t
// summed in double (sixteen running sums, added in a fixed order), inv = 1 / sum as a float, and out =
// inv x the e-weighted values (rows `stride` apart; each weighted sum fused-multiply-added in key order
// from zero). e is scratch of rows_per_item rows of `keys` floats.
void attend_item(const float* q, const float* kt, const float* v, int32_t n, int32_t keys, int32_t d, int32_t rows,
                 float* e, float* out, size_t stride);

// The largest of x[from, to) (-inf for none; NaNs are passed over), sixteen values at a time.
float largest(const float* x, int32_t from, int32_t to);
// The log-probabilities of n scores L into logp (n rounded up to 8 are written): m = the largest score,
// e^(L - m) in single precision (vek_exp_float8) summed in double over the finite scores (four running
// sums of two lanes each, added (0 + 2) + (1 + 3)), then L - (log(sum) + m) as floats; -inf where L is
// not finite, and past n.
void log_probs(const float* L, int32_t n, float* logp);

}  // namespace whisper_own

// Every x becomes exp(x - m): the argument clamped to [-150, 90], reduced by ln 2 in two parts, e^r by
// its Taylor series to r^11 / 11!.
void vek_exp_sub(float* x, int32_t n, float m);
