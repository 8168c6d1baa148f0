// Orsek's paired pass: two conversations advance one position each in one pass over the tables; the
// current memory takes the first input, a state kept elsewhere the second.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orsek/orsek.h"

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
    zero_work(n_work);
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

    for (int c = 0; c < 2; ++c) {
        if (tokens[c] < 0)
            std::memcpy(xs[c], rows[c], sizeof(float) * size_t(E));
        else
            vek_q6k_dequant_row(word_rows + size_t(tokens[c]) * word_row_bytes, xs[c], E / 256);
    }

    int32_t j = 0;
    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        for (int c = 0; c < 2; ++c) {
            vek_norm_mul(xs[c], L.attn_norm, normed, E, eps);
            q8s[c]->from(normed, E);
        }
        if (L.is_conv) {
            product2(L.in_proj, P.q8, P.q8_2, mix.data(), mix2.data(), j);
            team->sync();
            for (int c = 0; c < 2; ++c) {
                conv_mix(L, mixs[c], (*convs[c])[li], P.conv_out.data());
                q8s[c]->from(P.conv_out.data(), E);
            }
            product2(L.out_proj, P.q8, P.q8_2, blk_out.data(), blk_out2.data(), j + 1);
            team->sync();
            if (member == 0)
                for (int c = 0; c < 2; ++c) conv_shift(L, mixs[c], (*convs[c])[li]);
            j += 2;
        } else {
            product2(L.qkvg, P.q8, P.q8_2, qkvg.data(), qkvg2.data(), j);
            team->sync();
            for (;;) {
                const int32_t item = work[j + 1].n.fetch_add(1);
                if (item >= 2 * kv_heads) break;
                const int c = item / kv_heads, g = item % kv_heads;
                attend_group(L, g, ps[c], qkvgs[c], (*ks[c])[size_t(L.attn_index)].data(),
                             (*vs[c])[size_t(L.attn_index)].data(), atts[c], P.scores.data());
            }
            team->sync();
            for (int c = 0; c < 2; ++c) q8s[c]->from(atts[c], n_heads * head_dim);
            product2(L.attn_out, P.q8, P.q8_2, blk_out.data(), blk_out2.data(), j + 2);
            team->sync();
            j += 3;
        }
        for (int c = 0; c < 2; ++c) {
            vek_norm_mul(blks[c], L.post_attn_norm, normed, E, eps);
            for (int32_t i = 0; i < E; ++i) xs[c][i] += normed[i];
            vek_norm_mul(xs[c], L.ffn_norm, normed, E, eps);
            q8s[c]->from(normed, E);
        }
        gate_up_product2(L, P.q8, P.q8_2, ffn.data(), ffn2.data(), j);
        team->sync();
        for (int c = 0; c < 2; ++c) q8s[c]->from(ffns[c], n_ff);
        product2(L.down, P.q8, P.q8_2, ffn_out.data(), ffn_out2.data(), j + 1);
        team->sync();
        for (int c = 0; c < 2; ++c) {
            vek_norm_mul(fouts[c], L.post_ffn_norm, normed, E, eps);
            for (int32_t i = 0; i < E; ++i) xs[c][i] += normed[i];
        }
        j += 2;
    }

    // Final norms. The word table is the largest table of all: when both conversations want scores,
    // each claimed row is read once for both (the scores are the same as two passes over the table).
    vek_q8k* q8ks[2] = {&P.q8k, &P.q8k_2};
    for (int c = 0; c < 2; ++c) {
        vek_norm_mul(xs[c], out_norm, normed, E, eps);
        if (member == 0) std::memcpy(hiddens[c], normed, sizeof(float) * size_t(E));
        if (scores[c]) q8ks[c]->from(normed, E);
    }
    const int32_t sb = E / 256;
    if (scores[0] && scores[1]) {
        for (;;) {
            const int32_t r0 = work[j].n.fetch_add(64);
            if (r0 >= n_vocab) break;
            const int32_t r1 = std::min(r0 + 64, n_vocab);
            for (int32_t r = r0; r < r1; ++r) {
                const uint8_t* row = word_rows + size_t(r) * word_row_bytes;
                logitss[0][r] = vek_q6k_row(row, P.q8k, sb);
                logitss[1][r] = vek_q6k_row(row, P.q8k_2, sb);
            }
        }
    } else {
        for (int c = 0; c < 2; ++c)
            if (scores[c]) word_scores_of(*q8ks[c], logitss[c], j);
    }
}
