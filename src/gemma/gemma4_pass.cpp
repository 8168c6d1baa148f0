// The one-position pass of the Gemma 4 network, run by every active member of the team at once. Table
// products are handed out group by group from the work counters; per-layer inputs, KV heads and query
// heads one item at a time; each member keeps its own copy of the residual stream, so the elementwise
// steps need no barrier; member 0 alone stores the final hidden vector.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "gemma/gemma4.h"
#include "gemma/gemma4_math.h"

using namespace gemma4;

namespace {

// Quantises v (n values) into x, and the remainder of that quantisation into rest (via scratch).
void quantise_two(const float* v, int n, vek_q8& x, vek_q8& rest, float* scratch) {
    x.from(v, n);
    for (int i = 0; i < n; ++i) scratch[i] = std::fma(-x.d[size_t(i / 32)], float(x.q[size_t(i)]), v[i]);
    rest.from(scratch, n);
}

}  // namespace

void vek_gemma4::run(int member, int32_t token, bool want_logits) {
    per_thread& t = per_thread_[size_t(member)];
    int counter = 0;
    auto sync = [&] { team->sync(); };
    // Groups of a table, n at a time, into out (8 outputs per group); `terms` (group, its 8 outputs)
    // adds what an add-on gives them.
    auto groups = [&](const vek_q4& table, int n, float* out, auto&& terms) {
        std::atomic<int>& c = work[counter++];
        const int G = table.rows / 8;
        for (int g0 = c.fetch_add(n); g0 < G; g0 = c.fetch_add(n))
            for (int g = g0; g < std::min(G, g0 + n); ++g) {
                vek_q4_group(table, t.q8, g, out + g * 8);
                terms(g, out + g * 8);
            }
    };
    auto no_terms = [](int, float*) {};
    const int p = pos;
    const bool with_addon = addon_at(p);
    const int rank = addon_rank;
    // The first products of the listed parts of layer L from input x, into this member's lora_t.
    auto addon_in = [&](int L, std::initializer_list<int> parts, const float* x) {
        if (!with_addon) return;
        for (int part : parts) {
            const lora& a = addons[size_t(L)][size_t(part)];
            if (a.in) ad_a(a, x, t.lora_t.data() + size_t(rank) * size_t(part), rank);
        }
    };
    // Part `part`'s terms for the 8 outputs y from part row `row`.
    auto addon_out = [&](int L, int part, int row, float* y) {
        const lora& a = addons[size_t(L)][size_t(part)];
        if (a.in) ad_b8(a, row, t.lora_t.data() + size_t(rank) * size_t(part), y, rank, addon_scale);
    };
    const bool probing = p == probe_pos && member == 0;
    auto capture = [&](int L, int kind, const float* v, size_t n) {
        if (probing) probe[size_t(L) * 8 + size_t(kind)].assign(v, v + n);
    };
    // Two-term products: the codes and the remainder's codes, summed.
    auto groups2 = [&](const vek_q4& table, float* out) {
        std::atomic<int>& c = work[counter++];
        const int G = table.rows / 8;
        float a[8], b[8];
        for (int g0 = c.fetch_add(2); g0 < G; g0 = c.fetch_add(2))
            for (int g = g0; g < std::min(G, g0 + 2); ++g) {
                vek_q4_group2(table, t.q8, t.q8_rest, g, a, b);
                for (int r = 0; r < 8; ++r) out[g * 8 + r] = a[r] + b[r];
            }
    };
    const float embed_scale = std::sqrt(float(n_embd));
    // Groups per claim of the one-term products (the word scores take twice as many): long enough runs
    // of a table for the processor's prefetching to keep up when several members read at once, short
    // enough to share a table's groups evenly. Which member computes a group changes no value.
    const int claim = 16;

    // 1. Embedding.
    q4_row(words, token, t.row.data());
    for (int i = 0; i < n_embd; ++i) t.row[size_t(i)] *= embed_scale;
    t.q8.from(t.row.data(), n_embd);
    // 2. Per-layer projection.
    groups(pl_model_proj, claim, pl_proj_out.data(), no_terms);
    sync();
    // 3. Per-layer inputs, a layer per claim.
    {
        std::atomic<int>& c = work[counter++];
        const int n = n_per_layer;
        const float inv = 1.0f / embed_scale, sn = std::sqrt(float(n));
        for (int L = c.fetch_add(1); L < n_layers; L = c.fetch_add(1)) {
            float* v = t.a.data();
            float* m = t.b.data();
            float* e = t.c.data();
            for (int j = 0; j < n; ++j) v[j] = pl_proj_out[size_t(L * n + j)] * inv;
            norm_into(v, pl_proj_norm.data(), m, n, rms_eps);
            q4_0_blocks(ple_row.data(), L * n / 32, n / 32, e);
            for (int j = 0; j < n; ++j) pl_in[size_t(L * n + j)] = std::fma(e[j], sn, m[j]) * 0.70710677f;
        }
    }
    sync();

    for (int L = 0; L < n_layers; ++L) {
        const layer& l = layers[size_t(L)];
        const int d = l.head_width;
        const float* rot = l.sliding ? rot_swa.data() : rot_full.data();
        // 4-5. Attention input and QKV.
        norm_into(t.row.data(), l.attn_norm.data(), t.w1.data(), n_embd, rms_eps);
        t.q8.from(t.w1.data(), n_embd);
        addon_in(L, {0, 1, 2}, t.w1.data());
        groups(l.qkv, claim, qkv_out.data(), [&](int g, float* y) {
            if (!with_addon) return;
            const auto [part, row] = qkv_part(l, g);
            addon_out(L, part, row, y);
        });
        sync();
        const size_t w = size_t(n_kv_heads) * size_t(d);
        // 6. Keys and values of this position.
        if (l.own_kv) {
            std::atomic<int>& c = work[counter++];
            const float* K0 = qkv_out.data() + size_t(n_heads) * size_t(d);
            const float* V0 = K0 + w;
            for (int k = c.fetch_add(1); k < n_kv_heads; k = c.fetch_add(1)) put_kv(l, p, k, K0, V0, rot, t);
            sync();
        }
        // 7. Attention, a query head per claim.
        {
            std::atomic<int>& c = work[counter++];
            for (int h = c.fetch_add(1); h < n_heads; h = c.fetch_add(1))
                attend(l, p, h, qkv_out.data() + size_t(h) * size_t(d), rot, t, attn_out.data() + size_t(h) * size_t(d),
                       attn_sums_on);
        }
        sync();
        capture(L, 0, attn_out.data(), size_t(n_heads * d));
        // 8-9. Attention output.
        t.q8.from(attn_out.data(), n_heads * d);
        addon_in(L, {3}, attn_out.data());
        groups(l.wo, claim, proj_out.data(), [&](int g, float* y) {
            if (with_addon) addon_out(L, 3, g * 8, y);
        });
        sync();
        capture(L, 1, proj_out.data(), size_t(n_embd));
        // 10-11. Feed-forward, gate and up groups in pairs.
        norm_add(proj_out.data(), l.post_attn_norm.data(), t.row.data(), n_embd, rms_eps);
        norm_into(t.row.data(), l.ffn_norm.data(), t.w1.data(), n_embd, rms_eps);
        t.q8.from(t.w1.data(), n_embd);
        addon_in(L, {4, 5}, t.w1.data());
        {
            std::atomic<int>& c = work[counter++];
            const int G = 2 * l.ffn / 8;
            float gate[8], up[8];
            for (int g0 = c.fetch_add(claim); g0 < G; g0 = c.fetch_add(claim))
                for (int g = g0; g < std::min(G, g0 + claim); g += 2) {
                    vek_q4_group(l.gate_up, t.q8, g, gate);
                    vek_q4_group(l.gate_up, t.q8, g + 1, up);
                    if (with_addon) {
                        addon_out(L, 4, (g / 2) * 8, gate);
                        addon_out(L, 5, (g / 2) * 8, up);
                    }
                    for (int r = 0; r < 8; ++r) ffn_act[size_t((g / 2) * 8 + r)] = gelu(gate[r]) * up[r];
                }
        }
        sync();
        // 12. The overlays on the neurons.
        if (overlay_on) {
            if (member == 0) edit_neurons(L, ffn_act.data());
            sync();
            if (probing && size_t(L) < probe_ffn.size())
                probe_ffn[size_t(L)].assign(ffn_act.begin(), ffn_act.begin() + l.ffn);
            if (const transplant* tr = transplant_at(L, p)) {
                const int F = l.ffn;
                std::atomic<int>& codes = work[counter++];
                for (int o = codes.fetch_add(1); o < tr->rank; o = codes.fetch_add(1)) {
                    const float* a = tr->ta.data() + size_t(o) * size_t(F);
                    float s = 0.0f;
                    for (int j = 0; j < F; ++j) s = std::fma(a[j], ffn_act[size_t(j)], s);
                    transplant_tmp[size_t(o)] = s;
                }
                sync();
                std::atomic<int>& chunks = work[counter++];
                for (int c = chunks.fetch_add(1); c * 256 < F; c = chunks.fetch_add(1))
                    transplant_run(*tr, F, transplant_tmp.data(), ffn_act.data(), c * 256, std::min(F, c * 256 + 256));
                sync();
            }
        }
        capture(L, 2, ffn_act.data(), size_t(l.ffn));
        // 13-14. Down.
        t.q8.from(ffn_act.data(), l.ffn);
        addon_in(L, {6}, ffn_act.data());
        groups(l.down, claim, ffn_out.data(), [&](int g, float* y) {
            if (with_addon) addon_out(L, 6, g * 8, y);
        });
        sync();
        capture(L, 3, ffn_out.data(), size_t(n_embd));
        // 15-16. The per-layer gate, on the residual itself.
        norm_add(ffn_out.data(), l.post_ffn_norm.data(), t.row.data(), n_embd, rms_eps);
        quantise_two(t.row.data(), n_embd, t.q8, t.q8_rest, t.w2.data());
        groups2(l.inp_gate, gate_out.data());
        sync();
        // 17-18. The per-layer input, gated, projected back.
        for (int j = 0; j < n_per_layer; ++j)
            t.w3[size_t(j)] = gelu(gate_out[size_t(j)]) * pl_in[size_t(L * n_per_layer + j)];
        capture(L, 4, gate_out.data(), size_t(n_per_layer));
        capture(L, 5, t.w3.data(), size_t(n_per_layer));
        capture(L, 7, pl_in.data() + size_t(L) * size_t(n_per_layer), size_t(n_per_layer));
        quantise_two(t.w3.data(), n_per_layer, t.q8, t.q8_rest, t.w2.data());
        groups2(l.proj, proj_out.data());
        sync();
        capture(L, 6, proj_out.data(), size_t(n_embd));
        // 19.
        norm_add(proj_out.data(), l.post_norm.data(), t.row.data(), n_embd, rms_eps);
        for (int i = 0; i < n_embd; ++i) t.row[size_t(i)] *= l.out_scale;
        if (const float* s = steering_at(L, p))
            for (int i = 0; i < n_embd; ++i) t.row[size_t(i)] += s[i];
        if (layer_states_on && member == 0)
            std::copy(t.row.begin(), t.row.end(), layer_states.begin() + std::ptrdiff_t(size_t(L) * size_t(n_embd)));
    }
    // 20-22. The final norm and the word scores.
    norm_into(t.row.data(), out_norm.data(), t.w1.data(), n_embd, rms_eps);
    if (member == 0) std::copy(t.w1.begin(), t.w1.begin() + n_embd, hidden.begin());
    if (want_logits) score_words(t, t.w1.data(), work[counter++], 2 * claim);
}

void vek_gemma4::score_words(per_thread& t, const float* h, std::atomic<int>& c, int per_claim) {
    t.q8.from(h, n_embd);
    const int G = n_words / 8;
    for (int g0 = c.fetch_add(per_claim); g0 < G; g0 = c.fetch_add(per_claim))
        for (int g = g0; g < std::min(G, g0 + per_claim); ++g) {
            float* s = logits.data() + size_t(g) * 8;
            vek_q4_group(words, t.q8, g, s);
            if (softcap > 0.0f)
                for (int r = 0; r < 8; ++r) s[r] = softcap * tanh_f(s[r] / softcap);
        }
}

void vek_gemma4::put_kv(const layer& l, int p, int k, const float* K0, const float* V0, const float* rot, per_thread& t) {
    const int d = l.head_width;
    const size_t slot = size_t(l.slot);
    float* K = t.a.data();
    float* V = t.b.data();
    // Without value rows the value heads are the key products, before the key norm.
    norm_into(V0 + size_t(k) * size_t(d), nullptr, V, d, rms_eps);
    norm_into(K0 + size_t(k) * size_t(d), l.k_norm.data(), K, d, rms_eps);
    rotate(K, d, rot);
    const size_t at = (size_t(row_of(p, l.sliding)) * size_t(n_kv_heads) + size_t(k)) * size_t(d);
    if (kv8) {
        put_8(kmem8[slot].data() + at, kscale8[slot].data() + at / 32, K, d);
        put_8(vmem8[slot].data() + at, vscale8[slot].data() + at / 32, V, d);
    } else {
        for (int i = 0; i < d; ++i) {
            kmem[slot][at + size_t(i)] = vek_f2h(K[i]);
            vmem[slot][at + size_t(i)] = vek_f2h(V[i]);
        }
    }
}

void vek_gemma4::attend(const layer& l, int p, int h, const float* Q, const float* rot, per_thread& t, float* dest,
                        bool sums) {
    const int d = l.head_width;
    const size_t slot = size_t(l.slot), w = size_t(n_kv_heads) * size_t(d);
    const int k = h / (n_heads / n_kv_heads);
    const int first = l.sliding ? std::max(0, p - window + 1) : 0;
    const int count = p - first + 1;
    float* q = t.a.data();
    float* out = t.b.data();
    float* score = t.w2.data();
    norm_into(Q, l.q_norm.data(), q, d, rms_eps);
    rotate(q, d, rot);
    float mx = -INFINITY;
    for (int j = 0; j < count; ++j) {
        const size_t at = size_t(row_of(first + j, l.sliding)) * w + size_t(k) * size_t(d);
        float s;
        if (kv8) {
            s = 0.0f;
            for (int b = 0; b < d / 32; ++b) {
                float sum = 0.0f;
                for (int i = 0; i < 32; ++i) sum = std::fma(float(kmem8[slot][at + size_t(b * 32 + i)]), q[b * 32 + i], sum);
                s = std::fma(vek_h2f(kscale8[slot][at / 32 + size_t(b)]), sum, s);
            }
        } else {
            s = dot_half(q, kmem[slot].data() + at, d);
        }
        score[j] = s;
        if (!masked(first + j)) mx = std::max(mx, s);
    }
    double total = 0.0;
    for (int j = 0; j < count; ++j) {
        score[j] = masked(first + j) ? 0.0f : float(exp_d(double(score[j] - mx)));
        total += double(score[j]);
    }
    // A head whose every position is masked has no weights and gives zeros.
    const float g = total > 0.0 ? float(1.0 / total) : 0.0f;
    std::fill(out, out + d, 0.0f);
    for (int j = 0; j < count; ++j) {
        const size_t at = size_t(row_of(first + j, l.sliding)) * w + size_t(k) * size_t(d);
        const float wj = g * score[j];
        if (kv8) {
            for (int i = 0; i < d; ++i)
                out[i] = std::fma(vek_h2f(vscale8[slot][(at + size_t(i)) / 32]) * wj, float(vmem8[slot][at + size_t(i)]), out[i]);
        } else {
            add_half(out, wj, vmem[slot].data() + at, d);
        }
        if (sums) {
            float& sum = attn_sums[size_t(h) * size_t(context) + size_t(first + j)];
            sum = std::fma(g, score[j], sum);
        }
    }
    std::copy(out, out + d, dest);
}

std::pair<int, int> vek_gemma4::qkv_part(const layer& l, int g) const {
    const int r = 8 * g, q = n_heads * l.head_width, k = q + n_kv_heads * l.head_width;
    if (r < q) return {0, r};
    if (r < k) return {1, r - q};
    return {l.v_is_k ? 1 : 2, r - k};
}

const vek_gemma4::transplant* vek_gemma4::transplant_at(int L, int p) const {
    if (!overlay_on || size_t(L) >= transplants.size() || transplants[size_t(L)].rank <= 0) return nullptr;
    if (answers_only && (answers_from < 0 || p < answers_from)) return nullptr;
    return &transplants[size_t(L)];
}

const float* vek_gemma4::steering_at(int L, int p) const {
    if (steering_from < 0 || p < steering_from || size_t(L) >= steering.size()) return nullptr;
    const std::vector<float>& s = steering[size_t(L)];
    return s.size() == size_t(n_embd) ? s.data() : nullptr;
}

void vek_gemma4::edit_neurons(int L, float* act) const {
    const size_t l = size_t(L);
    if (l < zero_lists.size())
        for (int32_t j : zero_lists[l]) act[j] = 0.0f;
    if (l < scale_lists.size())
        for (const auto& [j, f] : scale_lists[l]) act[j] *= f;
    if (l < add_lists.size())
        for (const auto& [j, v] : add_lists[l]) act[j] += v;
}

void vek_gemma4::transplant_run(const transplant& tr, int F, const float* codes, float* act, int from, int to) const {
    const float* cap = tr.td.empty() ? nullptr : tr.td.data();
    for (int j = from; j < to; ++j) {
        float y = tr.tc[size_t(j)];
        for (int o = 0; o < tr.rank; ++o) y = std::fma(codes[o], tr.tb[size_t(o) * size_t(F) + size_t(j)], y);
        act[j] = transplant_add(act[j], y, cap, j, transplant_gain);
    }
}

void vek_gemma4::size_outputs() {
    const size_t E = size_t(n_embd), NL = size_t(n_layers);
    if (probe_pos >= 0) {
        if (probe.size() < NL * 8) probe.resize(NL * 8);
        if (probe_ffn.size() < NL) probe_ffn.resize(NL);
    }
    if (layer_states_on && layer_states.size() < NL * E) layer_states.resize(NL * E, 0.0f);
    if (attn_sums_on && attn_sums.size() < size_t(n_heads) * size_t(context))
        attn_sums.resize(size_t(n_heads) * size_t(context), 0.0f);
}
