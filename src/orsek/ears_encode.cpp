// The ears' encoding as a whole: sizes, scratch areas, the team helpers every stage runs through
// (par, pack, table, table_glu) and the projector that makes Orsek's rows.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "orsek/ears.h"
#include "runtime/per_thread.h"

namespace {

// A worker's normed row in the projection.
struct ProjectRow {
    // Grown to n_embd on a worker's first row and then reused, so projecting a row needs no
    // allocation.
    std::vector<float> y;
};

}  // namespace

// The shared kernel now keeps its 12 sums in registers; this name stays for the ears' header and tests.
void vek_ears_group12(const vek_wg& w, const float* x, int32_t g, float* out) { vek_wg_group12(w, x, g, out); }

// Counts the windows needed to cover n samples, rounding up, so a partial last window gets its own
// frame. With n_fft = 400 and hop = 160, 400 samples give 1 frame, 401 to 560 give 2 and 561 give
// 3. Short or empty input still gives 1.
int32_t vek_ears::frames_for(int64_t n, int32_t n_fft, int32_t hop) {
    if (n <= n_fft) return 1;
    return int32_t(1 + (n - n_fft + hop - 1) / hop);
}

// Halves the frame count three times, rounding up, once per stride-2 convolution: 9 frames become
// 5, 3, then 2 rows. encode computes T1, T2 and T3 by the same formula, and the two must stay in
// step.
int32_t vek_ears::rows_for(int64_t n, int32_t n_fft, int32_t hop) {
    int32_t T = frames_for(n, n_fft, hop);
    int32_t T1 = (T + 1) / 2, T2 = (T1 + 1) / 2;
    return (T2 + 1) / 2;
}

// ---- team helpers ----

void vek_ears::par(int32_t n, item_fn f) {
    if (n < 1) return;
    // While encode's job runs the caller is already a team member, so the items are shared out
    // through its walk instead of starting another team run.
    if (job_walk) {
        job_walk->items(
            n, 1, [] {}, [&](int32_t i, int32_t) { f(i); });
        return;
    }
    // The counter is reset before the team starts, and fetch_add then hands each index to exactly
    // one member. Items run in no fixed order, so they must not depend on each other.
    next.store(0, std::memory_order_relaxed);
    team->run([&](int32_t) {
        for (;;) {
            int32_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) break;
            f(i);
        }
    });
}

// Turns rows into blocks of 12 lanes, with element k of lane i at d[k * 12 + i]. Row 14 lands in
// block 1, lane 2. Lanes past the last row are zeroed, and dst must have room for the row count
// rounded up to 12.
void vek_ears::pack(const float* src, int32_t rows, int32_t w, int64_t stride, float* dst) {
    int32_t blocks = (rows + 11) / 12;
    par_each(blocks, [&](int32_t b) {
        float* d = dst + int64_t(b) * w * 12;
        for (int32_t i = 0; i < 12; ++i) {
            int64_t r = int64_t(b) * 12 + i;
            if (r < rows) {
                const float* s = src + r * stride;
                for (int32_t k = 0; k < w; ++k) d[int64_t(k) * 12 + i] = s[k];
            } else {
                for (int32_t k = 0; k < w; ++k) d[int64_t(k) * 12 + i] = 0.0f;
            }
        }
    });
}

// Multiplies packed rows by w and writes plain rows y_stride apart. The work is cut into items of
// up to 16 blocks (192 rows) by a few groups of 8 outputs, so no two items write the same floats
// of y. A null bias is skipped, and add accumulates onto what y already holds.
void vek_ears::table(const vek_wg& w, const float* x, int32_t rows, float* y, int64_t y_stride, const float* bias,
                     bool add) {
    const int32_t groups = w.padded_rows / 8;
    const int32_t per = w.cols <= 2048 ? 4 : 2;
    const int32_t chunks = (groups + per - 1) / per;
    const int32_t blocks = (rows + 11) / 12;
    if (groups < 1 || blocks < 1) return;
    const int32_t spans = (blocks + 15) / 16;
    const int64_t block_floats = int64_t(w.cols) * 12;
    par_each(spans * chunks, [&](int32_t a) {
        // An item number encodes both a span and a chunk. With 3 chunks and per = 4, a = 7 gives q
        // = 1 and span 2, so it covers blocks from 32 and groups 4 to 7.
        const int32_t q = a % chunks;
        const int32_t b0 = 16 * (a / chunks), b1 = std::min(b0 + 16, blocks);
        const int32_t g0 = q * per, g1 = std::min(g0 + per, groups);
        alignas(32) float p[96];
        for (int32_t b = b0; b < b1; ++b) {
            // The kernel computes all 12 lanes, but only real rows are written. With 14 rows,
            // block 1 writes 2.
            const int32_t n_i = std::min(12, rows - 12 * b);
            for (int32_t g = g0; g < g1; ++g) {
                vek_wg_group12(w, x + b * block_floats, g, p);
                const int32_t o0 = 8 * g;
                // The last group may be partly padding. With 20 outputs, group 2 starts at 16 and
                // has 4 real values; storing all 8 would run into the next row, so the scalar loop
                // below handles it.
                const int32_t n_o = std::min(8, w.rows - o0);
                for (int32_t i = 0; i < n_i; ++i) {
                    float* yr = y + (int64_t(b) * 12 + i) * y_stride + o0;
                    const float* pi = p + i * 8;
                    if (n_o == 8) {
                        vek_ears_finish8(pi, bias ? bias + o0 : nullptr, add, yr);
                    } else {
                        for (int32_t r = 0; r < n_o; ++r) {
                            float v = pi[r];
                            if (bias) v = bias[o0 + r] + v;
                            if (add) v = v + yr[r];
                            yr[r] = v;
                        }
                    }
                }
            }
        }
    });
}

// Output groups of w alternate: an even group of 8 holds gates and the following odd one the
// values they scale, so a pair yields 8 floats. Whole groups of 8 are stored, so w.rows / 2 must
// be a multiple of 8.
void vek_ears::table_glu(const vek_wg& w, const float* x, int32_t rows, float* y) {
    const int32_t pairs = w.padded_rows / 16;
    const int32_t chunks = (pairs + 1) / 2;
    const int32_t blocks = (rows + 11) / 12;
    const int32_t m = w.rows / 2;
    if (pairs < 1 || blocks < 1) return;
    const int32_t spans = (blocks + 15) / 16;
    const int64_t block_floats = int64_t(w.cols) * 12;
    par_each(spans * chunks, [&](int32_t a) {
        const int32_t q = a % chunks;
        const int32_t b0 = 16 * (a / chunks), b1 = std::min(b0 + 16, blocks);
        const int32_t p0 = 2 * q, p1 = std::min(p0 + 2, pairs);
        alignas(32) float pg[96], pu[96];
        for (int32_t b = b0; b < b1; ++b) {
            const int32_t n_i = std::min(12, rows - 12 * b);
            for (int32_t p = p0; p < p1; ++p) {
                vek_wg_group12(w, x + b * block_floats, 2 * p, pg);
                vek_wg_group12(w, x + b * block_floats, 2 * p + 1, pu);
                for (int32_t i = 0; i < n_i; ++i)
                    vek_ears_glu8(pg + i * 8, pu + i * 8, y + (int64_t(b) * 12 + i) * m + 8 * p);
            }
        }
    });
}

// ---- the encoding ----

namespace {
// Rounds up to whole blocks of 12, so 13 becomes 24 and 24 stays 24.
inline int64_t up12(int64_t v) { return (v + 11) / 12 * 12; }
// Never shrinks, so a later, shorter clip reuses the memory of a longer one.
template <class V>
void at_least(V& v, int64_t n) {
    if (int64_t(v.size()) < n) v.resize(size_t(n));
}
}  // namespace

// Returns the number of rows written to out, n_out floats each. A negative n counts as 0, and
// empty input still yields one frame of zeros and so one row. All shared buffers are sized before
// the team starts, because the stages only take pointers into them.
int32_t vek_ears::encode(const float* samples, int32_t n, std::vector<float>& out) {
    const auto start = std::chrono::steady_clock::now();
    if (n < 0) n = 0;
    const int32_t T = frames_for(n, n_fft, hop);
    const int32_t T1 = (T + 1) / 2, T2 = (T1 + 1) / 2, T3 = (T2 + 1) / 2;
    const int64_t F2 = n_mels / 2, F4 = n_mels / 4, F8 = n_mels / 8;
    const int64_t R = up12(T3);
    int64_t widest_in = 0;
    for (const layer& L : layers) widest_in = std::max<int64_t>(widest_in, L.in_proj.rows);
    const int64_t hid = mlp1.rows;

    // packed is reused by every stage, so it takes the largest need among them, counted in whole
    // blocks of 12 rows. A stage that packs something wider must be added here.
    int64_t need_packed = std::max({up12(F4 * T2) * width, up12(F8 * T3) * width, R * width * F8, R * n_ff, R * n_embd,
                                    R * int64_t(n_heads) * head_dim, R * hid});
    // products holds plain rows, so its sizes need no rounding up to 12.
    int64_t need_products = std::max({int64_t(T1) * F2 * width, int64_t(T2) * F4 * width, T3 * widest_in,
                                      int64_t(T3) * n_ff, T3 * hid, int64_t(T3) * n_out});
    mel_out.assign(size_t(T) * n_mels, 0.0f);
    at_least(packed, need_packed);
    at_least(hidden, int64_t(T3) * n_embd);
    at_least(products, need_products);
    at_least(conv_out, int64_t(T2) * F4 * width);

    make_rope(T3);
    out.resize(size_t(T3) * n_out);
    // The stages run as one team job: each stage's steps are walked by every member, each waiting only
    // for the step before to be finished (at most 13 steps before the layers, 9 a layer, 5 after).
    enc_claims.reset(20 + 9 * layers.size());
    // Every member makes the same stage calls in the same order, so the sequence of par steps must
    // not differ between members.
    team->run([&](int32_t) {
        vek_phase_walk walk(*team, enc_claims, "vek-ears");
        job_walk = &walk;
        log_mel(samples, n, T);
        downsample(T, T1, T2, T3);
        for (const layer& L : layers) run_block(L, T3);
        project(T3, out);
        // walk lives on this member's stack, so the pointer is cleared before it goes out of
        // scope.
        job_walk = nullptr;
    });

    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    team->note(8, ms, n / 16000.0);
    return T3;
}

// Final RMS norm, the projector's layer norm, mlp1, GELU, mlp3.
void vek_ears::project(int32_t T3, std::vector<float>& out) {
    const int32_t E = n_embd;
    const int32_t blocks = (T3 + 11) / 12;
    par_each(blocks, [&](int32_t b) {
        std::vector<float>& y = vek_per_thread<ProjectRow>().y;
        if (int32_t(y.size()) < E) y.resize(size_t(E));
        float* d = packed.data() + int64_t(b) * E * 12;
        for (int32_t i = 0; i < 12; ++i) {
            const int64_t r = int64_t(b) * 12 + i;
            if (r >= T3) {
                for (int32_t k = 0; k < E; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                continue;
            }
            vek_norm_mul(hidden.data() + r * E, post_norm.data(), y.data(), E, eps);
            // Mean and variance are summed in double to limit rounding. The 1e-5 inside the root
            // keeps a constant row finite: its variance is 0, its centred values are 0, and the
            // result is just mlp0_b.
            double sum = 0;
            for (int32_t k = 0; k < E; ++k) sum += y[k];
            const double mean = sum / E;
            double var = 0;
            for (int32_t k = 0; k < E; ++k) var += (y[k] - mean) * (y[k] - mean);
            var /= E;
            const float p = float(1.0 / std::sqrt(var + 1e-5));
            for (int32_t k = 0; k < E; ++k) d[int64_t(k) * 12 + i] = (float(y[k] - mean) * p) * mlp0_w[k] + mlp0_b[k];
        }
    });
    const int32_t h = mlp1.rows;
    table(mlp1, packed.data(), T3, products.data(), h, mlp1_bias.data(), false);
    const int64_t count = int64_t(T3) * h;
    // GELU works on single values, so the items ignore row boundaries. A count of 40000 makes 3
    // items, the last with 7232 values.
    par_each(int32_t((count + 16383) / 16384), [&](int32_t a) {
        float* v = products.data() + int64_t(a) * 16384;
        const int64_t m = std::min<int64_t>(16384, count - int64_t(a) * 16384);
        for (int64_t i = 0; i < m; ++i) v[i] = (v[i] * 0.5f) * (1.0f + std::erf(v[i] * 0.70710677f));
    });
    // mlp1's result is in plain rows while table needs packed input. packed can be overwritten
    // here because the mlp1 product has finished reading it.
    pack(products.data(), T3, h, h, packed.data());
    table(mlp3, packed.data(), T3, out.data(), n_out, mlp3_bias.data(), false);
}
