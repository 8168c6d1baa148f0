// The ears' encoder blocks: RMS norms into the packed layout, the causal short gated convolution,
// windowed attention with normalised and rotated queries and keys, and the gated feed-forward half.
#include <algorithm>
#include <cmath>

#include "orsek/ears.h"
#include "orsek/ears_kernels.h"
#include "runtime/per_thread.h"
#include "runtime/tables.h"

namespace {

// A worker's attention rows: the scores of one query and its weighted sum.
struct AttentionScratch {
    // Both vectors only grow and keep old values between queries. That does no harm, because
    // vek_ears_attend_put12 overwrites the first count scores and clears acc before adding to it.
    std::vector<float> scores, acc;
};

}  // namespace

// Fills one row of D floats per position, cosines in the first half and sines in the second, the
// layout vek_ears_norm_rotate reads. It may resize rope, so encode calls it before the team job
// starts taking pointers into it.
void vek_ears::make_rope(int32_t T3) {
    if (head_dim <= 1) return;
    const int32_t D = head_dim, half = D / 2;
    if (int64_t(rope.size()) < int64_t(T3) * D) rope.resize(size_t(T3) * D);
    // Each pair's angle is the previous one times r. With D = 4 and a base of 10000, r is 0.01, so
    // position 3 gets the angles 3 and 0.03.
    const float r = float(std::pow(double(rope_base), double(-2.0f / float(D))));
    for (int32_t p = 0; p < T3; ++p) {
        float* row = rope.data() + int64_t(p) * D;
        float angle = float(p);
        for (int32_t i = 0; i < half; ++i) {
            row[i] = std::cos(angle);
            row[half + i] = std::sin(angle);
            angle = angle * r;
        }
    }
}

// Each half normalises hidden into packed, multiplies into products, and adds its result back onto
// hidden. The next half reads that updated hidden, so the steps cannot be reordered.
void vek_ears::run_block(const layer& L, int32_t T3) {
    const int32_t E = n_embd;
    const int32_t blocks = (T3 + 11) / 12;

    auto norm_into_packed = [&](const std::vector<float>& w) {
        par_each(blocks, [&](int32_t b) {
            float* d = packed.data() + int64_t(b) * E * 12;
            for (int32_t i = 0; i < 12; ++i) {
                const int64_t r = int64_t(b) * 12 + i;
                // The table product works on 12 lanes at a time, so lanes past the last row are
                // cleared of what an earlier stage left. With T3 = 14, lanes 2 to 11 of the second
                // block become zero.
                if (r >= T3) {
                    for (int32_t k = 0; k < E; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                    continue;
                }
                const float* x = hidden.data() + r * E;
                vek_ears_norm_put12(x, w.data(), vek_rms_inv(x, E, eps), E, d + i);
            }
        });
    };

    // Mixing half.
    norm_into_packed(L.norm1);
    // S is the distance between rows of products. An attention row holds H queries, then KV keys,
    // then KV values, each D wide.
    const int32_t S = L.in_proj.rows;
    table(L.in_proj, packed.data(), T3, products.data(), S, nullptr, false);
    if (!L.attention) {
        const int32_t K = conv_len;
        par_each(blocks, [&](int32_t b) {
            float* d = packed.data() + int64_t(b) * E * 12;
            for (int32_t i = 0; i < 12; ++i) {
                const int64_t t = int64_t(b) * 12 + i;
                if (t >= T3) {
                    for (int32_t k = 0; k < E; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                    continue;
                }
                vek_ears_gated_conv_put12(products.data(), S, E, t, K, L.conv_taps.data(), d + i);
            }
        });
    } else {
        const int32_t H = n_heads, KV = kv_heads, D = head_dim;
        // This changes products in place and must finish for every row before attention starts,
        // since a query also reads the keys of earlier rows. Values are left as they are.
        par_each(T3, [&](int32_t t) {
            float* row = products.data() + int64_t(t) * S;
            const float* cs = rope.data() + int64_t(t) * D;
            for (int32_t h = 0; h < H; ++h) vek_ears_norm_rotate(row + int64_t(h) * D, L.q_norm.data(), cs, D, eps);
            for (int32_t g = 0; g < KV; ++g) vek_ears_norm_rotate(row + int64_t(H + g) * D, L.k_norm.data(), cs, D, eps);
        });
        const int32_t HD = H * D;
        // Consecutive query heads share a key and value head. With 8 heads and 2 key heads per_kv
        // is 4, so head 5 uses g = 1.
        const int32_t per_kv = H / KV;
        const float scale = 1.0f / std::sqrt(float(D));
        par_each(blocks, [&](int32_t b) {
            AttentionScratch& scratch = vek_per_thread<AttentionScratch>();
            std::vector<float>& scores = scratch.scores;
            std::vector<float>& acc = scratch.acc;
            float* d = packed.data() + int64_t(b) * HD * 12;
            for (int32_t i = 0; i < 12; ++i) {
                const int64_t t = int64_t(b) * 12 + i;
                if (t >= T3) {
                    for (int32_t k = 0; k < HD; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                    continue;
                }
                // A row sees itself and at most window - 1 rows before it. With a window of 4, t =
                // 6 gives start 3 and count 4, while t = 1 gives start 0 and count 2.
                const int64_t start = std::max<int64_t>(0, t - window + 1);
                const int64_t count = t - start + 1;
                if (int64_t(scores.size()) < count) scores.resize(size_t(count));
                if (int32_t(acc.size()) < D) acc.resize(size_t(D));
                const float* window_rows = products.data() + start * S;
                for (int32_t h = 0; h < H; ++h) {
                    const int32_t g = h / per_kv;
                    vek_ears_attend_put12(products.data() + t * S + int64_t(h) * D, window_rows + int64_t(H + g) * D,
                                          window_rows + int64_t(H + KV + g) * D, S, count, D, scale, scores.data(),
                                          acc.data(), d + int64_t(h) * D * 12 + i);
                }
            }
        });
    }
    // The true adds onto hidden instead of replacing it, which is the block's residual path.
    table(L.out_proj, packed.data(), T3, hidden.data(), E, nullptr, true);

    // Feed-forward half.
    norm_into_packed(L.norm2);
    // table_glu spaces its rows gate_up.rows / 2 floats apart and pack reads them n_ff apart, so
    // the two must be equal.
    table_glu(L.gate_up, packed.data(), T3, products.data());
    pack(products.data(), T3, n_ff, n_ff, packed.data());
    table(L.down, packed.data(), T3, hidden.data(), E, nullptr, true);
}
