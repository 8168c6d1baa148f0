// Orsek's batch pass: many positions of the current memory at once, in chunks of up to 64 rows, each
// table read once per chunk; the word scores of the last row afterwards.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kit.h"
#include "orsek/orsek.h"
#include "orsek/recorder.h"

void vek_orsek::batch_product(const vek_q4& t, float* out, int32_t stride, int32_t c, const skill_t* s) {
    const int32_t groups = t.rows / 8;
    const int32_t count = batch_q8.rows;
    alignas(32) float res[batch_rows * 8];
    for (;;) {
        const int32_t g = work[c].n.fetch_add(1);
        if (g >= groups) return;
        vek_q4_group_batch(t, batch_q8, g, res);
        if (s) skill_up_batch(*s, g, count, res);
        for (int32_t r = 0; r < count; ++r)
            std::memcpy(out + size_t(r) * stride + size_t(g) * 8, res + size_t(r) * 8, sizeof(float) * 8);
    }
}

void vek_orsek::step_batch(const int32_t* tokens, const float* rows, int32_t n, bool scores, float* out) {
    const int32_t E = n_embd;
    const size_t in_w = size_t(std::max(n_embd, n_ff));
    const size_t wide_w =
        std::max(size_t(n_heads) * head_dim + 2 * size_t(kv_heads) * head_dim + size_t(n_heads), 3 * size_t(E));
    if (batch_x.empty()) {
        batch_x.assign(size_t(batch_rows) * E, 0.0f);
        batch_in.assign(size_t(batch_rows) * in_w, 0.0f);
        batch_wide.assign(size_t(batch_rows) * wide_w, 0.0f);
        batch_out.assign(size_t(batch_rows) * E, 0.0f);
        batch_ffn.assign(size_t(batch_rows) * n_ff, 0.0f);
        // Room for the widest shape, so that later reshaping never allocates.
        batch_q8.shape(batch_rows, int32_t(in_w));
    }
    if (n > 0) {
        if (!tokens && !rows) {
            pass_failed("a batch of %d inputs without words or rows", n);
            return;
        }
        if (tokens) {
            for (int32_t i = 0; i < n; ++i) {
                if (tokens[i] < 0 || tokens[i] >= n_vocab) {
                    pass_failed("word %d is outside the word table (%d words)", tokens[i], n_vocab);
                    return;
                }
            }
        }
    }
    fit_members();
    const int32_t needed = counters_needed();
    if (needed > n_work) {
        pass_failed("%d work counters needed, %d made", needed, n_work);
        return;
    }
    for (int32_t done = 0; done < n; done += batch_rows) {
        const int32_t count = std::min(n - done, batch_rows);
        if (int64_t(pos) + count > n_ctx) {
            pass_failed("context full (%d)", n_ctx);
            return;
        }
        rot_fill(pos + count);
        zero_work(n_work);
        const int32_t* t = tokens ? tokens + done : nullptr;
        const float* r = (!tokens && rows) ? rows + size_t(done) * E : nullptr;
        float* o = out ? out + size_t(done) * E : nullptr;
        team->run([&](int32_t m) { run_batch(m, t, r, o, count); }, count < 32 ? 6 : 5, double(count));
        pos += count;
    }
    if (scores) {
        zero_work(1);
        team->run([&](int32_t m) { word_scores(hidden.data(), per_thread[size_t(m)].q8k, logits.data(), 0); }, 7, 1.0);
    }
}

void vek_orsek::run_batch(int32_t member, const int32_t* tokens, const float* rows, float* out, int32_t count) {
    struct per_thread& P = per_thread[size_t(member)];
    const int32_t E = n_embd;
    const size_t IS = size_t(std::max(n_embd, n_ff));
    const size_t QW = size_t(n_heads) * head_dim + 2 * size_t(kv_heads) * head_dim + size_t(n_heads);
    const size_t CW = 3 * size_t(E);
    float* X = batch_x.data();
    float* IN = batch_in.data();
    float* WIDE = batch_wide.data();
    float* OUT = batch_out.data();
    float* FFN = batch_ffn.data();
    float* tmp = P.normed.data();
    int32_t j = 0;
    // Claims rows (or items) one at a time from the next counter, then meets the others.
    auto each = [&](int32_t total, auto&& fn) {
        for (;;) {
            const int32_t i = work[j].n.fetch_add(1);
            if (i >= total) break;
            fn(i);
        }
        ++j;
    };

    vek_recorder* rec = member == 0 ? vek_recorder::get() : nullptr;
    // Table inputs of all rows, once they are complete (after a barrier).
    auto record = [&](int32_t li, int32_t kind, const float* src, int32_t width, size_t stride) {
        if (rec) rec->rows(li, kind, src, width, count, stride, rec->count);
    };

    if (member == 0) batch_q8.shape(count, E);
    each(count, [&](int32_t r) {
        if (tokens)
            vek_q6k_dequant_row(word_rows + size_t(tokens[r]) * word_row_bytes, X + size_t(r) * E, E / 256);
        else
            std::memcpy(X + size_t(r) * E, rows + size_t(r) * E, sizeof(float) * size_t(E));
    });
    team->sync();

    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        if (member == 0) batch_q8.shape(count, E);
        team->sync();
        each(count, [&](int32_t r) {
            vek_norm_mul(X + size_t(r) * E, L.attn_norm, IN + r * IS, E, eps);
            batch_q8.set(r, IN + r * IS);
        });
        team->sync();
        const int32_t lj = int32_t(li);
        record(lj, vek_recorder::in, IN, E, IS);
        if (L.is_conv) {
            const skill_t* s = skill_down_batch(L.skill[0], IN, IS, count, j);
            batch_product(L.in_proj, WIDE, int32_t(CW), j++, s);
            team->sync();
            std::vector<float>& st = conv[li];
            const int32_t nblocks = (E + 63) / 64;
            each(nblocks, [&](int32_t b) {
                const int32_t i0 = b * 64, i1 = std::min(E, i0 + 64);
                const float* cur = L.conv_w + size_t(conv_keep) * E;
                for (int32_t r = 0; r < count; ++r) {
                    const float* B = WIDE + r * CW;
                    const float* C = B + E;
                    const float* Xr = B + 2 * size_t(E);
                    float* o = IN + r * IS;
                    for (int32_t i = i0; i < i1; ++i) {
                        const float bx = B[i] * Xr[i];
                        float s = bx * cur[i];
                        for (int32_t t = 0; t < conv_keep; ++t)
                            s = std::fma(L.conv_w[size_t(t) * E + i], st[size_t(t) * E + i], s);
                        o[i] = s * C[i];
                        for (int32_t t = 0; t + 1 < conv_keep; ++t) st[size_t(t) * E + i] = st[size_t(t + 1) * E + i];
                        st[size_t(conv_keep - 1) * E + i] = bx;
                    }
                }
            });
            team->sync();
            each(count, [&](int32_t r) { batch_q8.set(r, IN + r * IS); });
            team->sync();
            record(lj, vek_recorder::conv_out, IN, E, IS);
            s = skill_down_batch(L.skill[1], IN, IS, count, j);
            batch_product(L.out_proj, OUT, E, j++, s);
            team->sync();
        } else {
            const skill_t* s = skill_down_batch(L.skill[2], IN, IS, count, j);
            batch_product(L.qkvg, WIDE, int32_t(QW), j++, s);
            team->sync();
            uint16_t* kc = k[size_t(L.attn_index)].data();
            uint16_t* vc = v[size_t(L.attn_index)].data();
            each(count, [&](int32_t r) {
                for (int32_t h = 0; h < kv_heads; ++h) store_kv(L, h, pos + r, WIDE + r * QW, kc, vc);
            });
            team->sync();
            // The per-member scores buffer holds n_ctx floats: no allocation here.
            each(n_heads * count, [&](int32_t item) {
                const int32_t r = item / n_heads, q = item % n_heads;
                attend_query(L, q, pos + r, WIDE + r * QW, kc, vc, IN + r * IS, P.scores.data());
            });
            team->sync();
            each(count, [&](int32_t r) { batch_q8.set(r, IN + r * IS); });
            team->sync();
            record(lj, vek_recorder::attn_out, IN, n_heads * head_dim, IS);
            s = skill_down_batch(L.skill[3], IN, IS, count, j);
            batch_product(L.attn_out, OUT, E, j++, s);
            team->sync();
        }
        each(count, [&](int32_t r) {
            float* x = X + size_t(r) * E;
            vek_norm_mul(OUT + size_t(r) * E, L.post_attn_norm, tmp, E, eps);
            for (int32_t i = 0; i < E; ++i) x[i] += tmp[i];
            vek_norm_mul(x, L.ffn_norm, IN + r * IS, E, eps);
            batch_q8.set(r, IN + r * IS);
        });
        team->sync();
        record(lj, vek_recorder::ffn_in, IN, E, IS);
        {
            const skill_t* s = skill_down_batch(L.skill[4], IN, IS, count, j);
            const int32_t pairs = L.gate_up.rows / 16;
            alignas(32) float a[batch_rows * 8], u[batch_rows * 8];
            each(pairs, [&](int32_t pk) {
                vek_q4_group_batch(L.gate_up, batch_q8, 2 * pk, a);
                vek_q4_group_batch(L.gate_up, batch_q8, 2 * pk + 1, u);
                if (s) {
                    skill_up_batch(*s, 2 * pk, count, a);
                    skill_up_batch(*s, 2 * pk + 1, count, u);
                }
                for (int32_t r = 0; r < count; ++r) {
                    float* o = FFN + size_t(r) * n_ff + size_t(pk) * 8;
                    for (int kk = 0; kk < 8; ++kk) o[kk] = vek_silu_taylor(a[r * 8 + kk]) * u[r * 8 + kk];
                }
            });
        }
        team->sync();
        if (member == 0) batch_q8.shape(count, n_ff);
        team->sync();
        each(count, [&](int32_t r) { batch_q8.set(r, FFN + size_t(r) * n_ff); });
        team->sync();
        record(lj, vek_recorder::ffn_down, FFN, n_ff, size_t(n_ff));
        const skill_t* s = skill_down_batch(L.skill[5], FFN, size_t(n_ff), count, j);
        batch_product(L.down, OUT, E, j++, s);
        team->sync();
        each(count, [&](int32_t r) {
            float* x = X + size_t(r) * E;
            vek_norm_mul(OUT + size_t(r) * E, L.post_ffn_norm, tmp, E, eps);
            for (int32_t i = 0; i < E; ++i) x[i] += tmp[i];
        });
        team->sync();
    }

    each(count, [&](int32_t r) {
        float* dst = IN + r * IS;
        vek_norm_mul(X + size_t(r) * E, out_norm, dst, E, eps);
        if (out) std::memcpy(out + size_t(r) * E, dst, sizeof(float) * size_t(E));
        if (r == count - 1) std::memcpy(hidden.data(), dst, sizeof(float) * size_t(E));
    });
    if (rec) rec->count += count;
}
