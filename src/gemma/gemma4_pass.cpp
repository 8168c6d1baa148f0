// The one-position pass of the Gemma 4 network, run by every active member of the team at once. Its
// phases hand out their work in claimed items (a table's groups, per-layer inputs, KV heads, query
// heads), and a member waits for the phase before to be finished, not for the other members: a member
// the system keeps from running holds the others up only while it holds an item. Each member makes
// its own input for a phase (norms, quantised rows) after its first claim; the residual stream it
// keeps is caught up from a shared copy, so a member may skip phases.
#include <algorithm>
#include <cmath>

#include "gemma/gemma4.h"
#include "gemma/gemma4_kernels.h"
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
    // Each phase hands out its items by claims; a member goes on to a phase once the phase before is
    // finished, whoever finished it. `input(lead)` makes the member's input for the phase before its
    // first item (lead: it claimed item 0, and so also stores what the phase's input leaves for later);
    // `item(i0, i1)` computes items i0 ... i1 - 1. The step reserves every phase a pass can have.
    vek_phase_walk walk(*team, pass_claims, "vek-gemma4");
    auto items = [&](int32_t total, int32_t step, auto&& input, auto&& item) { walk.items(total, step, input, item); };
    auto no_input = [](bool) {};
    // Groups g0 ... g1 - 1 of a table into out (8 outputs per group); `terms` (group, its 8 outputs)
    // adds what an add-on gives them.
    auto groups = [&](const vek_q4& table, float* out, auto&& terms) {
        return [&, out](int32_t g0, int32_t g1) {
            for (int g = g0; g < g1; ++g) {
                vek_q4_group(table, t.q8, g, out + g * 8);
                terms(g, out + g * 8);
            }
        };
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
    // Captures happen in the input of the phase after the one that wrote v, by the phase's lead.
    const bool probing = p == probe_pos;
    auto capture = [&](int L, int kind, const float* v, size_t n) {
        if (probing) probe[size_t(L) * 8 + size_t(kind)].assign(v, v + n);
    };
    // Two-term products: the codes and the remainder's codes, summed.
    auto groups2 = [&](const vek_q4& table, float* out) {
        return [&, out](int32_t g0, int32_t g1) {
            float a[8], b[8];
            for (int g = g0; g < g1; ++g) {
                vek_q4_group2(table, t.q8, t.q8_rest, g, a, b);
                for (int r = 0; r < 8; ++r) out[g * 8 + r] = a[r] + b[r];
            }
        };
    };
    const float embed_scale = std::sqrt(float(n_embd));
    // Groups per claim of the one-term products (the word scores take twice as many): long enough runs
    // of a table for the processor's prefetching to keep up when several members read at once, short
    // enough to share a table's groups evenly. Which member computes a group changes no value.
    const int claim = 16;
    const int E = n_embd;
    // The residual stream: each member keeps its own copy in t.row, brought up to date in the input of
    // the phase that first needs the new value; that phase's lead also stores it in stream[k % 2], k
    // counting the stream's values through the pass (the embedding 0, then three a layer), where the
    // members of the phase that makes value k + 1 read it. So a member that claimed nothing for some
    // phases catches up from the stream. Value k overwrites value k - 2, whose last readers made value
    // k - 1 at least one finished phase earlier.
    auto from_stream = [&](int k) {
        std::copy_n(stream.begin() + ptrdiff_t(size_t(k % 2) * size_t(E)), E, t.row.begin());
    };
    auto to_stream = [&](int k, bool lead) {
        if (lead) std::copy_n(t.row.begin(), E, stream.begin() + ptrdiff_t(size_t(k % 2) * size_t(E)));
    };
    // The end of layer L's residual step: its per-layer output, scaled, and the steering.
    auto finish_layer = [&](int L, bool lead) {
        const layer& l = layers[size_t(L)];
        from_stream(3 * L + 2);
        norm_add(proj_out.data(), l.post_norm.data(), t.row.data(), E, rms_eps);
        for (int i = 0; i < E; ++i) t.row[size_t(i)] *= l.out_scale;
        if (const float* s = steering_at(L, p))
            for (int i = 0; i < E; ++i) t.row[size_t(i)] += s[i];
        to_stream(3 * L + 3, lead);
        if (!lead) return;
        capture(L, 6, proj_out.data(), size_t(E));
        if (layer_states_on)
            std::copy(t.row.begin(), t.row.end(), layer_states.begin() + std::ptrdiff_t(size_t(L) * size_t(E)));
    };

    // 1-2. Embedding and the per-layer projection.
    items(pl_model_proj.rows / 8, claim,
          [&](bool lead) {
              q4_row(words, token, t.row.data());
              for (int i = 0; i < E; ++i) t.row[size_t(i)] *= embed_scale;
              to_stream(0, lead);
              t.q8.from(t.row.data(), E);
          },
          groups(pl_model_proj, pl_proj_out.data(), no_terms));
    // 3. Per-layer inputs, a layer per claim.
    items(n_layers, 1, no_input, [&](int32_t L, int32_t) {
        const int n = n_per_layer;
        const float inv = 1.0f / embed_scale, sn = std::sqrt(float(n));
        float* v = t.a.data();
        float* m = t.b.data();
        float* e = t.c.data();
        for (int j = 0; j < n; ++j) v[j] = pl_proj_out[size_t(L * n + j)] * inv;
        norm_into(v, pl_proj_norm.data(), m, n, rms_eps);
        q4_0_blocks(ple_row.data(), L * n / 32, n / 32, e);
        for (int j = 0; j < n; ++j) pl_in[size_t(L * n + j)] = std::fma(e[j], sn, m[j]) * 0.70710677f;
    });

    for (int L = 0; L < n_layers; ++L) {
        const layer& l = layers[size_t(L)];
        const int d = l.head_width;
        const float* rot = l.sliding ? rot_swa.data() : rot_full.data();
        // 4-5. Attention input and QKV.
        items(l.qkv.rows / 8, claim,
              [&](bool lead) {
                  if (L > 0) finish_layer(L - 1, lead);
                  else from_stream(0);
                  norm_into(t.row.data(), l.attn_norm.data(), t.w1.data(), E, rms_eps);
                  t.q8.from(t.w1.data(), E);
                  addon_in(L, {0, 1, 2}, t.w1.data());
              },
              groups(l.qkv, qkv_out.data(), [&](int g, float* y) {
                  if (!with_addon) return;
                  const auto [part, row] = qkv_part(l, g);
                  addon_out(L, part, row, y);
              }));
        const size_t w = size_t(n_kv_heads) * size_t(d);
        // 6. Keys and values of this position.
        if (l.own_kv) {
            const float* K0 = qkv_out.data() + size_t(n_heads) * size_t(d);
            const float* V0 = K0 + w;
            items(n_kv_heads, 1, no_input, [&](int32_t h, int32_t) { put_kv(l, p, h, K0, V0, rot, t); });
        }
        // 7. Attention, a query head per claim.
        items(n_heads, 1, no_input, [&](int32_t h, int32_t) {
            attend(l, p, h, qkv_out.data() + size_t(h) * size_t(d), rot, t, attn_out.data() + size_t(h) * size_t(d),
                   attn_sums_on);
        });
        // 8-9. Attention output.
        items(l.wo.rows / 8, claim,
              [&](bool lead) {
                  if (lead) capture(L, 0, attn_out.data(), size_t(n_heads * d));
                  t.q8.from(attn_out.data(), n_heads * d);
                  addon_in(L, {3}, attn_out.data());
              },
              groups(l.wo, proj_out.data(), [&](int g, float* y) {
                  if (with_addon) addon_out(L, 3, g * 8, y);
              }));
        // 10-11. Feed-forward, gate and up groups in pairs.
        items(2 * l.ffn / 8, claim,
              [&](bool lead) {
                  from_stream(3 * L);
                  norm_add(proj_out.data(), l.post_attn_norm.data(), t.row.data(), E, rms_eps);
                  to_stream(3 * L + 1, lead);
                  if (lead) capture(L, 1, proj_out.data(), size_t(E));
                  norm_into(t.row.data(), l.ffn_norm.data(), t.w1.data(), E, rms_eps);
                  t.q8.from(t.w1.data(), E);
                  addon_in(L, {4, 5}, t.w1.data());
              },
              [&](int32_t g0, int32_t g1) {
                  float gate[8], up[8];
                  for (int g = g0; g < g1; g += 2) {
                      vek_q4_group(l.gate_up, t.q8, g, gate);
                      vek_q4_group(l.gate_up, t.q8, g + 1, up);
                      if (with_addon) {
                          addon_out(L, 4, (g / 2) * 8, gate);
                          addon_out(L, 5, (g / 2) * 8, up);
                      }
                      for (int r = 0; r < 8; ++r) ffn_act[size_t((g / 2) * 8 + r)] = gelu(gate[r]) * up[r];
                  }
              });
        // 12. The overlays on the neurons.
        const transplant* tr = overlay_on ? transplant_at(L, p) : nullptr;
        auto capture_ffn = [&] {
            if (probing && size_t(L) < probe_ffn.size())
                probe_ffn[size_t(L)].assign(ffn_act.begin(), ffn_act.begin() + l.ffn);
        };
        if (overlay_on) {
            items(1, 1, no_input, [&](int32_t, int32_t) { edit_neurons(L, ffn_act.data()); });
            if (tr) {
                const int F = l.ffn;
                items(tr->rank, 1,
                      [&](bool lead) {
                          if (lead) capture_ffn();
                      },
                      [&](int32_t o, int32_t) {
                          const float* a = tr->ta.data() + size_t(o) * size_t(F);
                          float s = 0.0f;
                          for (int j = 0; j < F; ++j) s = std::fma(a[j], ffn_act[size_t(j)], s);
                          transplant_tmp[size_t(o)] = s;
                      });
                items((F + 255) / 256, 1, no_input, [&](int32_t c, int32_t) {
                    transplant_run(*tr, F, transplant_tmp.data(), ffn_act.data(), c * 256, std::min(F, c * 256 + 256));
                });
            }
        }
        // 13-14. Down.
        items(l.down.rows / 8, claim,
              [&](bool lead) {
                  if (lead) {
                      if (overlay_on && !tr) capture_ffn();
                      capture(L, 2, ffn_act.data(), size_t(l.ffn));
                  }
                  t.q8.from(ffn_act.data(), l.ffn);
                  addon_in(L, {6}, ffn_act.data());
              },
              groups(l.down, ffn_out.data(), [&](int g, float* y) {
                  if (with_addon) addon_out(L, 6, g * 8, y);
              }));
        // 15-16. The per-layer gate, on the residual itself.
        items(l.inp_gate.rows / 8, 2,
              [&](bool lead) {
                  from_stream(3 * L + 1);
                  norm_add(ffn_out.data(), l.post_ffn_norm.data(), t.row.data(), E, rms_eps);
                  to_stream(3 * L + 2, lead);
                  if (lead) capture(L, 3, ffn_out.data(), size_t(E));
                  quantise_two(t.row.data(), E, t.q8, t.q8_rest, t.w2.data());
              },
              groups2(l.inp_gate, gate_out.data()));
        // 17-18. The per-layer input, gated, projected back.
        items(l.proj.rows / 8, 2,
              [&](bool lead) {
                  for (int j = 0; j < n_per_layer; ++j)
                      t.w3[size_t(j)] = gelu(gate_out[size_t(j)]) * pl_in[size_t(L * n_per_layer + j)];
                  if (lead) {
                      capture(L, 4, gate_out.data(), size_t(n_per_layer));
                      capture(L, 5, t.w3.data(), size_t(n_per_layer));
                      capture(L, 7, pl_in.data() + size_t(L) * size_t(n_per_layer), size_t(n_per_layer));
                  }
                  quantise_two(t.w3.data(), n_per_layer, t.q8, t.q8_rest, t.w2.data());
              },
              groups2(l.proj, proj_out.data()));
        // 19 follows in the input of the next phase.
    }
    // 20-22. The final norm and the word scores (without them, one item that leaves the hidden vector).
    const int G = n_words / 8;
    items(want_logits ? G : 1, want_logits ? 2 * claim : 1,
          [&](bool lead) {
              finish_layer(n_layers - 1, lead);
              norm_into(t.row.data(), out_norm.data(), t.w1.data(), E, rms_eps);
              if (lead) std::copy(t.w1.begin(), t.w1.begin() + E, hidden.begin());
              t.q8.from(t.w1.data(), E);
          },
          [&](int32_t g0, int32_t g1) {
              if (want_logits) score_groups(t, g0, g1);
          });
}

void vek_gemma4::score_groups(per_thread& t, int g0, int g1) {
    for (int g = g0; g < g1; ++g) {
        float* s = logits.data() + size_t(g) * 8;
        vek_q4_group(words, t.q8, g, s);
        if (softcap > 0.0f)
            for (int r = 0; r < 8; ++r) s[r] = softcap * tanh_f(s[r] / softcap);
    }
}

void vek_gemma4::score_words(per_thread& t, const float* h, std::atomic<int>& c, int per_claim) {
    t.q8.from(h, n_embd);
    const int G = n_words / 8;
    for (int g0 = c.fetch_add(per_claim); g0 < G; g0 = c.fetch_add(per_claim)) score_groups(t, g0, std::min(G, g0 + per_claim));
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
            vek_add_half(out, wj, vmem[slot].data() + at, d);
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
