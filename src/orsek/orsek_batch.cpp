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

void vek_orsek::batch_group(const vek_q4& t, float* out, int32_t stride, int32_t g, const skill_t* s) const {
    const int32_t count = batch_q8.rows;
    alignas(32) float res[batch_rows * 8];
    vek_q4_group_batch(t, batch_q8, g, res);
    if (s) skill_up_batch(*s, g, count, res);
    for (int32_t r = 0; r < count; ++r)
        std::memcpy(out + size_t(r) * stride + size_t(g) * 8, res + size_t(r) * 8, sizeof(float) * 8);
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
    for (int32_t done = 0; done < n; done += batch_rows) {
        const int32_t count = std::min(n - done, batch_rows);
        if (int64_t(pos) + count > n_ctx) {
            pass_failed("context full (%d)", n_ctx);
            return;
        }
        rot_fill(pos + count);
        // The rows' quantised form is shaped once a chunk, for the widest row: each step quantises the
        // width it needs into it.
        batch_q8.shape(count, int32_t(in_w));
        // At most 16 steps a layer (five with an add-on) and two more.
        step_claims.reset(16 * layers.size() + 2);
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
    vek_recorder* const rec = vek_recorder::get();

    // Each step hands out its items (rows, 8-row groups, channel blocks, heads) by claims; a member goes
    // on to a step once the step before is finished, whoever finished it, so one the system keeps from
    // running holds the others up only while it holds an item. A step's rows are complete once it is
    // finished: the recorder takes them in the step after, by that step's lead (it claimed item 0).
    vek_phase_walk walk(*team, step_claims, "vek-orsek");
    struct rows_to_record {
        int32_t layer = -1, kind = 0, width = 0;
        const float* src = nullptr;
        size_t stride = 0;
    } pending;
    auto step = [&](int32_t total, auto&& item) {
        const rows_to_record r = pending;
        pending.layer = -1;
        walk.items(
            total, 1,
            [&](bool lead) {
                if (lead && rec && r.layer >= 0)
                    rec->rows(r.layer, r.kind, r.src, r.width, count, r.stride, rec->count);
            },
            [&](int32_t i, int32_t) { item(i); });
    };
    auto record = [&](int32_t li, int32_t kind, const float* src, int32_t width, size_t stride) {
        pending = {li, kind, width, src, stride};
    };
    // The add-on's first products of every row (from the rows' floats) as a step of its own; null
    // without one.
    auto skill = [&](const skill_t& s, const float* in, size_t stride) -> const skill_t* {
        if (!skill_live(s)) return nullptr;
        step(skill_groups(s) * count, [&](int32_t item) { skill_a_batch_item(s, in, stride, item); });
        return &s;
    };
    // A table's product with every row, an 8-row group an item.
    auto product = [&](const vek_q4& t, float* dst, int32_t stride, const skill_t* s) {
        step(t.rows / 8, [&](int32_t g) { batch_group(t, dst, stride, g, s); });
    };

    step(count, [&](int32_t r) {
        if (tokens)
            vek_q6k_dequant_row(word_rows + size_t(tokens[r]) * word_row_bytes, X + size_t(r) * E, E / 256);
        else
            std::memcpy(X + size_t(r) * E, rows + size_t(r) * E, sizeof(float) * size_t(E));
    });

    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        const int32_t lj = int32_t(li);
        step(count, [&](int32_t r) {
            vek_norm_mul(X + size_t(r) * E, L.attn_norm, IN + r * IS, E, eps);
            batch_q8.set(r, IN + r * IS, E);
        });
        record(lj, vek_recorder::in, IN, E, IS);
        if (L.is_conv) {
            product(L.in_proj, WIDE, int32_t(CW), skill(L.skill[0], IN, IS));
            std::vector<float>& st = conv[li];
            const int32_t nblocks = (E + 63) / 64;
            step(nblocks, [&](int32_t b) {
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
            step(count, [&](int32_t r) { batch_q8.set(r, IN + r * IS, E); });
            record(lj, vek_recorder::conv_out, IN, E, IS);
            product(L.out_proj, OUT, E, skill(L.skill[1], IN, IS));
        } else {
            product(L.qkvg, WIDE, int32_t(QW), skill(L.skill[2], IN, IS));
            uint16_t* kc = k[size_t(L.attn_index)].data();
            uint16_t* vc = v[size_t(L.attn_index)].data();
            step(count, [&](int32_t r) {
                for (int32_t h = 0; h < kv_heads; ++h) store_kv(L, h, pos + r, WIDE + r * QW, kc, vc);
            });
            // The per-member scores buffer holds n_ctx floats: no allocation here.
            step(n_heads * count, [&](int32_t item) {
                const int32_t r = item / n_heads, q = item % n_heads;
                attend_query(L, q, pos + r, WIDE + r * QW, kc, vc, IN + r * IS, P.scores.data());
            });
            step(count, [&](int32_t r) { batch_q8.set(r, IN + r * IS, E); });
            record(lj, vek_recorder::attn_out, IN, n_heads * head_dim, IS);
            product(L.attn_out, OUT, E, skill(L.skill[3], IN, IS));
        }
        step(count, [&](int32_t r) {
            float* x = X + size_t(r) * E;
            vek_norm_mul(OUT + size_t(r) * E, L.post_attn_norm, tmp, E, eps);
            for (int32_t i = 0; i < E; ++i) x[i] += tmp[i];
            vek_norm_mul(x, L.ffn_norm, IN + r * IS, E, eps);
            batch_q8.set(r, IN + r * IS, E);
        });
        record(lj, vek_recorder::ffn_in, IN, E, IS);
        {
            const skill_t* s = skill(L.skill[4], IN, IS);
            step(L.gate_up.rows / 16, [&](int32_t pk) {
                alignas(32) float a[batch_rows * 8], u[batch_rows * 8];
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
        step(count, [&](int32_t r) { batch_q8.set(r, FFN + size_t(r) * n_ff, n_ff); });
        record(lj, vek_recorder::ffn_down, FFN, n_ff, size_t(n_ff));
        product(L.down, OUT, E, skill(L.skill[5], FFN, size_t(n_ff)));
        step(count, [&](int32_t r) {
            float* x = X + size_t(r) * E;
            vek_norm_mul(OUT + size_t(r) * E, L.post_ffn_norm, tmp, E, eps);
            for (int32_t i = 0; i < E; ++i) x[i] += tmp[i];
        });
    }

    // The last step: the final norm of every row; the recorder's count moves on with the last row (every
    // step that recorded is finished by then).
    step(count, [&](int32_t r) {
        float* dst = IN + r * IS;
        vek_norm_mul(X + size_t(r) * E, out_norm, dst, E, eps);
        if (out) std::memcpy(out + size_t(r) * E, dst, sizeof(float) * size_t(E));
        if (r != count - 1) return;
        std::memcpy(hidden.data(), dst, sizeof(float) * size_t(E));
        if (rec) rec->count += count;
    });
}
