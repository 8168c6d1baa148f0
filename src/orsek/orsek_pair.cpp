// Orsek's paired pass: two conversations advance one position each in one pass over the tables; the
// current memory takes the first input, a state kept elsewhere the second.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orsek/orsek.h"
#include "runtime/kit.h"

bool vek_orsek::fits(const vek_orsek_state& s) const {
    if (s.k.size() != k.size() || s.v.size() != v.size() || s.conv.size() != conv.size()) return false;
    for (size_t i = 0; i < k.size(); ++i)
        if (s.k[i].size() != k[i].size() || s.v[i].size() != v[i].size()) return false;
    for (size_t i = 0; i < conv.size(); ++i)
        if (s.conv[i].size() != conv[i].size()) return false;
    return s.hidden.size() == size_t(n_embd) && s.logits.size() == size_t(n_vocab) && s.pos >= 0;
}

void vek_orsek::step2(int32_t token_a, const float* row_a, bool scores_a, vek_orsek_state& other, int32_t token_b,
                      const float* row_b, bool scores_b) {
    if (pos >= n_ctx || other.pos >= n_ctx) {
        pass_failed("context full (%d)", n_ctx);
        return;
    }
    if (!fits(other)) {
        pass_failed("the second memory of a paired step does not fit this model");
        return;
    }
    if (!word_ok(token_a, row_a) || !word_ok(token_b, row_b)) return;
    fit_members();
    rot_fill(std::max(pos, other.pos) + 1);
    if (mix2.empty()) {
        mix2.assign(mix.size(), 0.0f);
        qkvg2.assign(qkvg.size(), 0.0f);
        att2.assign(att.size(), 0.0f);
        blk_out2.assign(blk_out.size(), 0.0f);
        ffn2.assign(ffn.size(), 0.0f);
        ffn_out2.assign(ffn_out.size(), 0.0f);
        for (struct per_thread& p : per_thread) p.x2.assign(size_t(n_embd), 0.0f);
    }
    if (stream.size() < 4 * size_t(n_embd)) stream.assign(4 * size_t(n_embd), 0.0f);
    // At most five phases a layer and the last one.
    step_claims.reset(5 * layers.size() + 1);
    const int32_t tokens[2] = {token_a, token_b};
    const float* rows[2] = {row_a, row_b};
    const bool scores[2] = {scores_a, scores_b};
    const int32_t kind = (scores_a && scores_b) ? 3 : (scores_a || scores_b) ? 2 : 4;
    team->run([&](int32_t m) { run2(m, other, tokens, rows, scores); }, kind, 1.0);
    pos += 1;
    other.pos += 1;
}

void vek_orsek::run2(int32_t member, vek_orsek_state& other, const int32_t* tokens, const float* const* rows,
                     const bool* scores) {
    struct per_thread& P = per_thread[size_t(member)];
    const int32_t E = n_embd;
    float* xs[2] = {P.x.data(), P.x2.data()};
    vek_q8* q8s[2] = {&P.q8, &P.q8_2};
    float* mixs[2] = {mix.data(), mix2.data()};
    float* qkvgs[2] = {qkvg.data(), qkvg2.data()};
    float* atts[2] = {att.data(), att2.data()};
    float* blks[2] = {blk_out.data(), blk_out2.data()};
    float* ffns[2] = {ffn.data(), ffn2.data()};
    float* fouts[2] = {ffn_out.data(), ffn_out2.data()};
    std::vector<std::vector<float>>* convs[2] = {&conv, &other.conv};
    std::vector<std::vector<uint16_t>>* ks[2] = {&k, &other.k};
    std::vector<std::vector<uint16_t>>* vs[2] = {&v, &other.v};
    const int32_t ps[2] = {pos, other.pos};
    float* hiddens[2] = {hidden.data(), other.hidden.data()};
    float* logitss[2] = {logits.data(), other.logits.data()};
    float* normed = P.normed.data();
    // The phases are walked as in the per-token pass (see run): each member that claims in a phase makes
    // its inputs for both conversations first, and the phase's lead leaves what they leave for later.
    vek_phase_walk walk(*team, step_claims, "vek-orsek");
    auto groups2 = [&](const vek_q4& t, float* out0, float* out1) {
        return [&, out0, out1](int32_t g0, int32_t g1) { product2_groups(t, P.q8, P.q8_2, out0, out1, g0, g1); };
    };
    // Conversation c's residual stream: value k in stream[(2c + k % 2) x E], made as in the per-token pass.
    auto value = [&](int c, int32_t k, bool store) {
        stream_value(k, tokens[c], rows[c], blks[c], fouts[c], stream.data() + size_t(2 * c) * E, xs[c], normed, store);
    };

    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        const int32_t lj = int32_t(li);
        auto layer_in = [&](bool lead) {
            for (int c = 0; c < 2; ++c) {
                value(c, 2 * lj, lead);
                vek_norm_mul(xs[c], L.attn_norm, normed, E, eps);
                q8s[c]->from(normed, E);
            }
        };
        if (L.is_conv) {
            walk.items(L.in_proj.rows / 8, 4, layer_in, groups2(L.in_proj, mix.data(), mix2.data()));
            walk.items(
                L.out_proj.rows / 8, 4,
                [&] {
                    for (int c = 0; c < 2; ++c) {
                        conv_mix(L, mixs[c], (*convs[c])[li], P.conv_out.data());
                        q8s[c]->from(P.conv_out.data(), E);
                    }
                },
                groups2(L.out_proj, blk_out.data(), blk_out2.data()));
        } else {
            walk.items(L.qkvg.rows / 8, 4, layer_in, groups2(L.qkvg, qkvg.data(), qkvg2.data()));
            walk.items(
                2 * kv_heads, 1, [] {},
                [&](int32_t item, int32_t) {
                    const int c = item / kv_heads, g = item % kv_heads;
                    attend_group(L, g, ps[c], qkvgs[c], (*ks[c])[size_t(L.attn_index)].data(),
                                 (*vs[c])[size_t(L.attn_index)].data(), atts[c], P.scores.data());
                });
            walk.items(
                L.attn_out.rows / 8, 4,
                [&] {
                    for (int c = 0; c < 2; ++c) q8s[c]->from(atts[c], n_heads * head_dim);
                },
                groups2(L.attn_out, blk_out.data(), blk_out2.data()));
        }
        // The convolution states move on once every member that mixed with them is through.
        walk.items(
            L.gate_up.rows / 8, 4,
            [&](bool lead) {
                for (int c = 0; c < 2; ++c) {
                    value(c, 2 * lj + 1, lead);
                    vek_norm_mul(xs[c], L.ffn_norm, normed, E, eps);
                    q8s[c]->from(normed, E);
                }
                if (lead && L.is_conv)
                    for (int c = 0; c < 2; ++c) conv_shift(L, mixs[c], (*convs[c])[li]);
            },
            [&](int32_t g0, int32_t g1) { gate_up2_groups(L, P.q8, P.q8_2, ffn.data(), ffn2.data(), g0, g1); });
        walk.items(
            L.down.rows / 8, 4,
            [&] {
                for (int c = 0; c < 2; ++c) q8s[c]->from(ffns[c], n_ff);
            },
            groups2(L.down, ffn_out.data(), ffn_out2.data()));
    }

    // Final norms and the word scores, runs of 64 words a claim. The word table is the largest table of
    // all: when both conversations want scores, each claimed row is read once for both (the scores are
    // the same as two passes over the table).
    vek_q8k* q8ks[2] = {&P.q8k, &P.q8k_2};
    const int32_t last = 2 * int32_t(layers.size());
    const int32_t sb = E / 256;
    const bool any = scores[0] || scores[1];
    walk.items(
        any ? n_vocab : 1, any ? 64 : 1,
        [&](bool lead) {
            for (int c = 0; c < 2; ++c) {
                value(c, last, lead);
                vek_norm_mul(xs[c], out_norm, normed, E, eps);
                if (lead) std::memcpy(hiddens[c], normed, sizeof(float) * size_t(E));
                if (scores[c]) q8ks[c]->from(normed, E);
            }
        },
        [&](int32_t r0, int32_t r1) {
            if (!any) return;
            for (int32_t r = r0; r < r1; ++r) {
                const uint8_t* row = word_rows + size_t(r) * word_row_bytes;
                for (int c = 0; c < 2; ++c)
                    if (scores[c]) logitss[c][r] = vek_q6k_row(row, *q8ks[c], sb);
            }
        });
}
