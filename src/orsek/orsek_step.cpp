// Orsek's per-token pass, and what every pass shares: the exponential, the rotary tables, table products
// claimed by the team's members, the short convolution and attention over one conversation's caches.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/kit.h"
#include "orsek/orsek.h"
#include "orsek/recorder.h"

namespace {

// The ratio between neighbouring angles: base^(-2/n) in double, rounded to float.
float angle_ratio(float base, int32_t n) {
    const float q = -2.0f / float(n);
    return float(std::pow(double(base), double(q)));
}

}  // namespace

void vek_orsek::rope(float* x, int32_t n, int32_t p, float base, const float* freqs) {
    const int32_t half = n / 2;
    const float r = angle_ratio(base, n);
    float theta = float(p);
    for (int32_t i = 0; i < half; ++i) {
        float a = freqs ? theta / freqs[i] : theta;
        float s, c;
        sincosf(a, &s, &c);
        const float x0 = x[i], x1 = x[i + half];
        x[i] = x0 * c - x1 * s;
        x[i + half] = x0 * s + x1 * c;
        theta *= r;
    }
}

void vek_orsek::rot_fill(int32_t n) {
    if (head_dim <= 0) return;
    const int32_t half = head_dim / 2;
    for (int t = 0; t < 2; ++t) {
        if (rot_rows[t] >= n) continue;
        if (rot[t].size() < size_t(n) * head_dim) {
            int32_t rows = std::max(n, std::min(n_ctx, 2 * rot_rows[t]));
            rot[t].resize(size_t(head_dim) * rows);
        }
        const float base = t == 0 ? rope_base : rope_base_swa;
        const float* freqs = t == 0 ? rope_freqs : nullptr;
        const float r = angle_ratio(base, head_dim);
        for (int32_t p = rot_rows[t]; p < n; ++p) {
            float* row = rot[t].data() + size_t(p) * head_dim;
            float theta = float(p);
            for (int32_t i = 0; i < half; ++i) {
                float a = freqs ? theta / freqs[i] : theta;
                sincosf(a, &row[half + i], &row[i]);
                theta *= r;
            }
        }
        rot_rows[t] = n;
    }
}

const float* vek_orsek::rot_row(const layer& L, int32_t p) const {
    return rot[L.sliding ? 1 : 0].data() + size_t(p) * head_dim;
}

int32_t vek_orsek::first_visible(const layer& L, int32_t p) const {
    return (L.sliding && window >= 1) ? std::max(0, p - window + 1) : 0;
}

void vek_orsek::fit_members() {
    const size_t need = size_t(std::max(team->members(), team->active()));
    if (per_thread.size() >= need) return;
    const size_t wide = size_t(std::max({n_embd, n_ff, n_ctx}));
    const size_t had = per_thread.size();
    per_thread.resize(need);
    for (size_t i = had; i < need; ++i) {
        struct per_thread& p = per_thread[i];
        p.x.assign(size_t(n_embd), 0.0f);
        p.normed.assign(wide, 0.0f);
        p.scores.assign(wide, 0.0f);
        p.conv_out.assign(wide, 0.0f);
        if (!mix2.empty()) p.x2.assign(size_t(n_embd), 0.0f);
    }
}

void vek_orsek::zero_work(int32_t n) {
    for (int32_t i = 0; i < n; ++i) work[i].n.store(0, std::memory_order_relaxed);
}

bool vek_orsek::word_ok(int32_t token, const float* row) const {
    if (token >= n_vocab) {
        pass_failed("word %d is outside the word table (%d words)", token, n_vocab);
        return false;
    }
    if (token < 0 && row == nullptr) {
        pass_failed("a row input without its row");
        return false;
    }
    return true;
}

void vek_orsek::product_groups(const vek_q4& t, const vek_q8& in, float* out, int32_t g0, int32_t g1,
                               const skill_t* s) const {
    for (int32_t g = g0; g < g1; ++g) {
        vek_q4_group(t, in, g, out + size_t(g) * 8);
        if (s) skill_up(*s, g, out + size_t(g) * 8);
    }
}

void vek_orsek::product2_groups(const vek_q4& t, const vek_q8& in0, const vek_q8& in1, float* out0, float* out1,
                                int32_t g0, int32_t g1) const {
    for (int32_t g = g0; g < g1; ++g) vek_q4_group2(t, in0, in1, g, out0 + size_t(g) * 8, out1 + size_t(g) * 8);
}

void vek_orsek::gate_up_groups(const layer& L, const vek_q8& in, float* out, int32_t g0, int32_t g1,
                               const skill_t* s) const {
    alignas(32) float a[8], u[8];
    for (int32_t g = g0; g < g1; g += 2) {
        vek_q4_group(L.gate_up, in, g, a);
        vek_q4_group(L.gate_up, in, g + 1, u);
        if (s) {
            skill_up(*s, g, a);
            skill_up(*s, g + 1, u);
        }
        float* o = out + size_t(g / 2) * 8;
        for (int k = 0; k < 8; ++k) o[k] = vek_silu_taylor(a[k]) * u[k];
    }
}

void vek_orsek::gate_up2_groups(const layer& L, const vek_q8& in0, const vek_q8& in1, float* out0, float* out1,
                                int32_t g0, int32_t g1) const {
    alignas(32) float a0[8], u0[8], a1[8], u1[8];
    for (int32_t g = g0; g < g1; g += 2) {
        vek_q4_group2(L.gate_up, in0, in1, g, a0, a1);
        vek_q4_group2(L.gate_up, in0, in1, g + 1, u0, u1);
        float* o0 = out0 + size_t(g / 2) * 8;
        float* o1 = out1 + size_t(g / 2) * 8;
        for (int k = 0; k < 8; ++k) {
            o0[k] = vek_silu_taylor(a0[k]) * u0[k];
            o1[k] = vek_silu_taylor(a1[k]) * u1[k];
        }
    }
}

void vek_orsek::conv_mix(const layer& L, const float* m, const std::vector<float>& state, float* out) const {
    const int32_t n = n_embd;
    const float* B = m;
    const float* C = m + n;
    const float* X = m + 2 * size_t(n);
    const float* cur = L.conv_w + size_t(conv_keep) * n;
    for (int32_t i = 0; i < n; ++i) out[i] = B[i] * X[i] * cur[i];
    for (int32_t t = 0; t < conv_keep; ++t) {
        const float* w = L.conv_w + size_t(t) * n;
        const float* s = state.data() + size_t(t) * n;
        for (int32_t i = 0; i < n; ++i) out[i] = std::fma(s[i], w[i], out[i]);
    }
    for (int32_t i = 0; i < n; ++i) out[i] *= C[i];
}

void vek_orsek::conv_shift(const layer& L, const float* m, std::vector<float>& state) const {
    const int32_t n = n_embd;
    if (conv_keep > 1) std::memmove(state.data(), state.data() + n, sizeof(float) * size_t(conv_keep - 1) * n);
    float* last = state.data() + size_t(conv_keep - 1) * n;
    for (int32_t i = 0; i < n; ++i) last[i] = m[i] * m[2 * size_t(n) + i];
}

void vek_orsek::store_kv(const layer& L, int32_t g, int32_t p, const float* row, uint16_t* kc, uint16_t* vc) const {
    const int32_t hd = head_dim;
    alignas(32) float kb[512];
    const float* key = row + size_t(n_heads) * hd + size_t(g) * hd;
    const float* val = row + size_t(n_heads + kv_heads) * hd + size_t(g) * hd;
    vek_rms_norm_fma(key, L.k_norm, kb, hd, eps);
    const float* cs = rot_row(L, p);
    vek_rotate_half(kb, hd / 2, cs, cs + hd / 2);
    const size_t at = (size_t(p) * kv_heads + g) * hd;
    for (int32_t d = 0; d < hd; ++d) {
        kc[at + d] = vek_f2h(kb[d]);
        vc[at + d] = vek_f2h(val[d]);
    }
}

void vek_orsek::attend_query(const layer& L, int32_t h, int32_t p, const float* row, const uint16_t* kc,
                             const uint16_t* vc, float* att_row, float* scores) const {
    const int32_t hd = head_dim;
    const int32_t g = h / (n_heads / kv_heads);
    alignas(32) float q[512];
    alignas(32) float o[512];
    vek_rms_norm_fma(row + size_t(h) * hd, L.q_norm, q, hd, eps);
    const float* cs = rot_row(L, p);
    vek_rotate_half(q, hd / 2, cs, cs + hd / 2);
    const float scale = 1.0f / std::sqrt(float(hd));
    const int32_t first = first_visible(L, p);
    const size_t stride = size_t(kv_heads) * hd;
    float m = -INFINITY;
    for (int32_t r = first; r <= p; ++r) {
        float s = scale * vek_dot_half(q, kc + size_t(r) * stride + size_t(g) * hd, hd);
        scores[r - first] = s;
        m = std::max(m, s);
    }
    double sum = 0.0;
    for (int32_t r = first; r <= p; ++r) {
        float e = vek_exp_taylor(scores[r - first] - m);
        scores[r - first] = e;
        sum += e;
    }
    const float w = float(1.0 / sum);
    for (int32_t d = 0; d < hd; ++d) o[d] = 0.0f;
    for (int32_t r = first; r <= p; ++r)
        vek_add_half(o, scores[r - first] * w, vc + size_t(r) * stride + size_t(g) * hd, hd);
    const float gate = vek_sigmoid_taylor(row[size_t(n_heads) * hd + 2 * size_t(kv_heads) * hd + h]);
    float* dst = att_row + size_t(h) * hd;
    for (int32_t d = 0; d < hd; ++d) dst[d] = o[d] * gate;
}

void vek_orsek::attend_group(const layer& L, int32_t g, int32_t p, const float* row, uint16_t* kc, uint16_t* vc,
                             float* att_row, float* scores) const {
    store_kv(L, g, p, row, kc, vc);
    const int32_t G = n_heads / kv_heads;
    for (int32_t h = g * G; h < (g + 1) * G; ++h) attend_query(L, h, p, row, kc, vc, att_row, scores);
}

void vek_orsek::word_scores(const float* normed, vek_q8k& q8k, float* out, int32_t c) {
    q8k.from(normed, n_embd);
    word_scores_of(q8k, out, c);
}

void vek_orsek::word_scores_of(const vek_q8k& q8k, float* out, int32_t c) {
    for (;;) {
        const int32_t r0 = work[c].n.fetch_add(64);
        if (r0 >= n_vocab) return;
        word_score_rows(q8k, r0, std::min(r0 + 64, n_vocab), out);
    }
}

void vek_orsek::word_score_rows(const vek_q8k& q8k, int32_t r0, int32_t r1, float* out) const {
    const int32_t sb = n_embd / 256;
    for (int32_t r = r0; r < r1; ++r) out[r] = vek_q6k_row(word_rows + size_t(r) * word_row_bytes, q8k, sb);
}

void vek_orsek::stream_value(int32_t k, int32_t token, const float* row, const float* blk, const float* fout,
                             float* streams, float* x, float* normed, bool store) const {
    const int32_t E = n_embd;
    if (k == 0) {
        if (token < 0)
            std::memcpy(x, row, sizeof(float) * size_t(E));
        else
            vek_q6k_dequant_row(word_rows + size_t(token) * word_row_bytes, x, E / 256);
    } else {
        const layer& L = layers[size_t((k - 1) / 2)];
        const bool block = k % 2 == 1;
        std::memcpy(x, streams + size_t((k - 1) % 2) * E, sizeof(float) * size_t(E));
        vek_norm_mul(block ? blk : fout, block ? L.post_attn_norm : L.post_ffn_norm, normed, E, eps);
        for (int32_t i = 0; i < E; ++i) x[i] += normed[i];
    }
    if (store) std::memcpy(streams + size_t(k % 2) * E, x, sizeof(float) * size_t(E));
}

void vek_orsek::step(int32_t token, const float* row, bool want_scores) {
    if (pos >= n_ctx) {
        pass_failed("context full (%d)", n_ctx);
        return;
    }
    if (!word_ok(token, row)) return;
    fit_members();
    rot_fill(pos + 1);
    if (stream.size() < 2 * size_t(n_embd)) stream.assign(2 * size_t(n_embd), 0.0f);
    // At most nine phases a layer (two with an add-on, the attention, two with an add-on, four for the
    // feed-forward) and the last one.
    step_claims.reset(9 * layers.size() + 1);
    team->run([&](int32_t m) { run(m, token, row, want_scores); }, want_scores ? 0 : 1, 1.0);
    pos += 1;
}

void vek_orsek::run(int32_t member, int32_t token, const float* row, bool want_scores) {
    struct per_thread& P = per_thread[size_t(member)];
    float* x = P.x.data();
    float* normed = P.normed.data();
    const int32_t E = n_embd;
    vek_recorder* const rec = vek_recorder::get();
    // Each phase hands out its items (8-row groups of a table, kv heads, runs of words) by claims; a
    // member goes on to a phase once the phase before is finished, whoever finished it, so one the
    // system keeps from running holds the others up only while it holds an item. A phase's input is
    // made by each member that claims in it, before its first item; `lead` (it claimed item 0) marks the
    // one member that also leaves what the input leaves for later: the residual stream's new value, the
    // recorder's row, the convolution's shift, the captured layer output.
    vek_phase_walk walk(*team, step_claims, "vek-orsek");
    // The input a member holds (P.normed, P.q8, P.conv_out): an add-on's phase and its product's phase
    // share one, so a member that made it for the first has it for the second.
    int32_t made = -1, input_id = 0;
    // Runs the phase of `total` items claimed `per` at a time on the input `make(store)`; store is true
    // for the lead of the first phase of that input only.
    bool first_of_input = true;
    auto phase = [&](int32_t total, int32_t per, auto&& make, auto&& item) {
        const int32_t id = input_id;
        const bool first = first_of_input;
        first_of_input = false;
        walk.items(
            total, per,
            [&](bool lead) {
                if (made == id) return;
                make(lead && first);
                made = id;
            },
            item);
    };
    auto next_input = [&] {
        ++input_id;
        first_of_input = true;
    };
    // Products from P.q8, 8-row groups claimed four at a time, with the add-on's terms when it has one.
    auto groups = [&](const vek_q4& t, float* out, const skill_t* s) {
        return [&, out, s](int32_t g0, int32_t g1) { product_groups(t, P.q8, out, g0, g1, s); };
    };
    // The add-on's first product (from the input's floats) as a phase of its own; null without one.
    auto skill_phase = [&](const skill_t& s, const float* in, auto&& make) -> const skill_t* {
        if (!skill_live(s)) return nullptr;
        phase(skill_groups(s), 1, make, [&](int32_t g, int32_t) { skill_a_group(s, in, g); });
        return &s;
    };

    // The residual stream: value k (0 the input, then two a layer, after the block and after the
    // feed-forward) is stored by the lead that makes it in stream[k % 2]; a member that needs value k
    // makes it from value k - 1 there. Value k overwrites value k - 2, whose readers made value k - 1
    // in a phase that finished before this one started.
    auto value = [&](int32_t k, bool store) {
        stream_value(k, token, row, blk_out.data(), ffn_out.data(), stream.data(), x, normed, store);
        if (!store) return;
        const size_t li = size_t(k / 2 - 1);
        if (k > 0 && k % 2 == 0 && capture && captured.size() >= (li + 1) * size_t(E))
            std::memcpy(captured.data() + li * size_t(E), x, sizeof(float) * size_t(E));
    };

    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        const int32_t lj = int32_t(li);
        auto layer_in = [&](bool store) {
            value(2 * lj, store);
            vek_norm_mul(x, L.attn_norm, normed, E, eps);
            P.q8.from(normed, E);
            if (store && rec) rec->row(lj, vek_recorder::in, normed, E);
        };
        next_input();
        if (L.is_conv) {
            const skill_t* s = skill_phase(L.skill[0], normed, layer_in);
            phase(L.in_proj.rows / 8, 4, layer_in, groups(L.in_proj, mix.data(), s));
            auto conv_in = [&](bool store) {
                conv_mix(L, mix.data(), conv[li], P.conv_out.data());
                P.q8.from(P.conv_out.data(), E);
                if (store && rec) rec->row(lj, vek_recorder::conv_out, P.conv_out.data(), E);
            };
            next_input();
            s = skill_phase(L.skill[1], P.conv_out.data(), conv_in);
            phase(L.out_proj.rows / 8, 4, conv_in, groups(L.out_proj, blk_out.data(), s));
        } else {
            const skill_t* s = skill_phase(L.skill[2], normed, layer_in);
            phase(L.qkvg.rows / 8, 4, layer_in, groups(L.qkvg, qkvg.data(), s));
            uint16_t* kc = k[size_t(L.attn_index)].data();
            uint16_t* vc = v[size_t(L.attn_index)].data();
            next_input();
            phase(
                kv_heads, 1, [](bool) {},
                [&](int32_t g, int32_t) { attend_group(L, g, pos, qkvg.data(), kc, vc, att.data(), P.scores.data()); });
            auto att_in = [&](bool store) {
                P.q8.from(att.data(), n_heads * head_dim);
                if (store && rec) rec->row(lj, vek_recorder::attn_out, att.data(), n_heads * head_dim);
            };
            next_input();
            s = skill_phase(L.skill[3], att.data(), att_in);
            phase(L.attn_out.rows / 8, 4, att_in, groups(L.attn_out, blk_out.data(), s));
        }
        // The convolution's state moves on once every member that mixed with it is through (the block's
        // phases are finished when the feed-forward's first phase starts).
        auto ffn_in = [&](bool store) {
            value(2 * lj + 1, store);
            vek_norm_mul(x, L.ffn_norm, normed, E, eps);
            P.q8.from(normed, E);
            if (!store) return;
            if (rec) rec->row(lj, vek_recorder::ffn_in, normed, E);
            if (L.is_conv) conv_shift(L, mix.data(), conv[li]);
        };
        next_input();
        const skill_t* s = skill_phase(L.skill[4], normed, ffn_in);
        // Gate and up with SiLU: groups in pairs (claims of four keep a pair together).
        phase(L.gate_up.rows / 8, 4, ffn_in,
              [&, s](int32_t g0, int32_t g1) { gate_up_groups(L, P.q8, ffn.data(), g0, g1, s); });
        auto down_in = [&](bool store) {
            P.q8.from(ffn.data(), n_ff);
            if (store && rec) rec->row(lj, vek_recorder::ffn_down, ffn.data(), n_ff);
        };
        next_input();
        s = skill_phase(L.skill[5], ffn.data(), down_in);
        phase(L.down.rows / 8, 4, down_in, groups(L.down, ffn_out.data(), s));
    }

    // The last value, normed: the hidden vector and the word scores, runs of 64 words a claim (one item
    // doing nothing when no scores are wanted).
    next_input();
    const int32_t last = 2 * int32_t(layers.size());
    phase(
        want_scores ? n_vocab : 1, want_scores ? 64 : 1,
        [&](bool store) {
            value(last, store);
            vek_norm_mul(x, out_norm, normed, E, eps);
            if (want_scores) P.q8k.from(normed, E);
            if (!store) return;
            std::memcpy(hidden.data(), normed, sizeof(float) * size_t(E));
            if (rec) rec->count += 1;
        },
        [&](int32_t r0, int32_t r1) {
            if (want_scores) word_score_rows(P.q8k, r0, r1, logits.data());
        });
}
