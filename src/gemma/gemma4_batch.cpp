// Feeding a prompt: chunks of up to 64 rows through every layer at once, each 4-bit table read once per
// chunk for all rows (8-row groups against the rows quantised together); every row's keys and values are
// written before any row attends, so a row sees the memory, the earlier rows of its chunk and itself.
// Then, when asked, the word scores of the last row in a job of their own.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gemma/gemma4.h"
#include "gemma/gemma4_kernels.h"
#include "gemma/gemma4_math.h"

using namespace gemma4;

namespace {

constexpr int chunk_rows = 64;

}  // namespace

void vek_gemma4::size_batch() {
    if (!b_x.empty()) return;
    const size_t R = chunk_rows;
    const size_t wide = size_t(std::max({n_embd, ffn_max, n_heads * head_dim}));
    b_x.assign(R * size_t(n_embd), 0.0f);
    b_out.assign(R * size_t(n_embd), 0.0f);
    b_out2.assign(R * size_t(n_embd), 0.0f);
    b_t1.assign(R * wide, 0.0f);
    b_t2.assign(R * wide, 0.0f);
    b_qkv.assign(R * size_t(head_dim) * size_t(n_heads + 2 * n_kv_heads), 0.0f);
    b_act.assign(R * size_t(ffn_max), 0.0f);
    b_pl_proj.assign(R * size_t(n_layers) * size_t(n_per_layer), 0.0f);
    b_pl_in.assign(R * size_t(n_layers) * size_t(n_per_layer), 0.0f);
    b_gate1.assign(R * size_t(n_per_layer), 0.0f);
    b_gate2.assign(R * size_t(n_per_layer), 0.0f);
    b_ple_rows.assign(R * size_t(ple_row_bytes), 0);
    b_lora.assign(7 * R * 64, 0.0f);
}

void vek_gemma4::size_counters() {
    counters.resize(size_t(n_layers));
    for (int L = 0; L < n_layers; ++L) {
        counter_set& c = counters[size_t(L)];
        const size_t F = size_t(layers[size_t(L)].ffn);
        if (c.abs_sum.size() == F) continue;
        c.abs_sum.assign(F, 0.0);
        c.sq_sum.assign(F, 0.0);
        c.abs_max.assign(F, 0.0f);
        c.share_sq.assign(F, 0.0);
        c.first_sq.assign(F, 0.0);
        c.share_max.assign(F, 0.0f);
        c.share_hits.assign(F, 0);
    }
    counter_rows.assign(chunk_rows, 0.0);
}

void vek_gemma4::step_batch(const int32_t* ids, int n, bool want_logits) {
    if (!stepwise) stepwise = std::getenv("VEK_G4_STEPWISE") != nullptr;
    if (*stepwise) {
        for (int i = 0; i < n; ++i) step(ids[i], want_logits && i == n - 1);
        return;
    }
    size_batch();
    if (counters_on) {
        size_counters();
        counted_tokens += std::max(n, 0);
    }
    for (int done = 0; done < n; done += chunk_rows) {
        const int rows = std::min(chunk_rows, n - done);
        if (pos + rows > context) {
            pass_failed("context full (%d)", context);
            return;
        }
        for (int r = 0; r < rows; ++r) {
            const int32_t word = ids[done + r];
            if (!read_ple(word)) {
                pass_failed("cannot read word %d", word);
                return;
            }
            std::copy(ple_row.begin(), ple_row.end(), b_ple_rows.begin() + std::ptrdiff_t(size_t(r) * ple_row_bytes));
        }
        // Every step of the pass quantises its rows into these, at most the widest row (the attention
        // output, the feed-forward activations) a row.
        const int widest = std::max({n_embd, ffn_max, n_heads * head_dim});
        b_q8.shape(rows, widest);
        b_q8_rest.shape(rows, widest);
        batch_claims.reset(size_t(counters_per_pass));
        rot_rows(pos, rows);
        const int32_t* chunk = ids + done;
        team->run([&](int32_t m) { run_batch(m, chunk, rows); }, rows < 32 ? 6 : 5, double(rows));
        for (int p = pos; p < pos + rows; ++p) ring_pos[size_t(p == 0 ? ring : p % ring)] = p;
        pos += rows;
    }
    if (want_logits) {
        for (int i = 0; i < work_n; ++i) work[i].store(0, std::memory_order_relaxed);
        team->run([&](int32_t m) { score_words(per_thread_[size_t(m)], hidden.data(), work[0], 8); }, 7, 1.0);
    }
}

void vek_gemma4::run_batch(int member, const int32_t* ids, int rows) {
    per_thread& t = per_thread_[size_t(member)];
    // Each step hands out its items by claims, and a member goes on to the next step once the step
    // before is finished, whoever finished it: a member that the system keeps from running holds the
    // others up only while it holds an item. `items(count, body)` runs body(i) for each claimed item.
    vek_phase_walk walk(*team, batch_claims, "vek-gemma4");
    auto items = [&](int count, auto&& body) {
        walk.items(count, 1, [] {}, [&](int32_t i, int32_t) { body(i); });
    };
    // The add-on: rows from a0 on get its terms (none when a0 is rows).
    const int a0 = addon_on && !addons.empty() ? std::max(0, std::min(rows, addon_from - pos)) : rows;
    const int rank = addon_rank;
    auto lora_row = [&](int part, int r) { return b_lora.data() + (size_t(64 * part + r)) * size_t(rank); };
    // Row r's first products of the listed parts of layer L from its input x.
    auto addon_in = [&](int L, std::initializer_list<int> parts, int r, const float* x) {
        if (r < a0) return;
        for (int part : parts) {
            const lora& a = addons[size_t(L)][size_t(part)];
            if (a.in) ad_a(a, x, lora_row(part, r), rank);
        }
    };
    // Part `part`'s terms for the 8 outputs of each row from a0 on in out (8 a row), from part row `row`.
    auto addon_out = [&](int L, int part, int row, float* out) {
        const lora& a = addons[size_t(L)][size_t(part)];
        if (!a.in) return;
        for (int r = a0; r < rows; ++r) ad_b8(a, row, lora_row(part, r), out + r * 8, rank, addon_scale);
    };
    // Group g of a table against the quantised rows, into destination rows of `width`; `terms` (group,
    // the rows' outputs) adds the add-on's.
    auto product_group = [&](const vek_q4& table, const vek_q8b& x, int g, float* dest, int width, auto&& terms) {
        float out[chunk_rows * 8];
        vek_q4_group_batch(table, x, g, out);
        terms(g, out);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < 8; ++j) dest[size_t(r) * size_t(width) + size_t(g * 8 + j)] = out[r * 8 + j];
    };
    auto product = [&](const vek_q4& table, float* dest, int width, auto&& terms) {
        items(table.rows / 8, [&](int g) { product_group(table, b_q8, g, dest, width, terms); });
    };
    auto no_terms = [](int, float*) {};
    // Two-term products: the table with b_q8 into dest, then with b_q8_rest into dest2, in one step.
    auto product2 = [&](const vek_q4& table, float* dest, float* dest2, int width) {
        const int G = table.rows / 8;
        items(2 * G, [&](int i) {
            if (i < G) product_group(table, b_q8, i, dest, width, no_terms);
            else product_group(table, b_q8_rest, i - G, dest2, width, no_terms);
        });
    };
    // Row r of `width` values enters b_q8 and its quantisation remainder (kept in scratch) b_q8_rest.
    auto set_two = [&](int r, const float* v, int width, float* scratch) {
        b_q8.set(r, v, width);
        for (int i = 0; i < width; ++i) {
            const size_t at = size_t(i / 32) * size_t(rows) + size_t(r);
            scratch[i] = std::fma(-b_q8.d[at], float(b_q8.q[at * 32 + size_t(i % 32)]), v[i]);
        }
        b_q8_rest.set(r, scratch, width);
    };
    const size_t E = size_t(n_embd), P = size_t(n_per_layer), LP = size_t(n_layers) * P;
    const size_t wide = size_t(std::max({n_embd, ffn_max, n_heads * head_dim}));
    const float embed_scale = std::sqrt(float(n_embd));
    // Row r of layer L's attention input: normed into b_t1, quantised, and the add-on's first products.
    auto attention_input = [&](int L, int r) {
        float* a = b_t1.data() + size_t(r) * wide;
        norm_into(b_x.data() + size_t(r) * E, layers[size_t(L)].attn_norm.data(), a, n_embd, rms_eps);
        b_q8.set(r, a, n_embd);
        addon_in(L, {0, 1, 2}, r, a);
    };
    // The end of layer L's residual step for row r: the two-term projection, normed and added, scaled,
    // and the steering.
    auto finish_layer = [&](int L, int r) {
        const layer& l = layers[size_t(L)];
        float* x = b_x.data() + size_t(r) * E;
        float* o = t.w1.data();
        for (size_t i = 0; i < E; ++i) o[i] = b_out[size_t(r) * E + i] + b_out2[size_t(r) * E + i];
        norm_add(o, l.post_norm.data(), x, n_embd, rms_eps);
        for (size_t i = 0; i < E; ++i) x[i] *= l.out_scale;
        if (const float* s = steering_at(L, pos + r))
            for (size_t i = 0; i < E; ++i) x[i] += s[i];
    };

    // 1-3. Rows, quantised (step_batch shaped the quantised rows for the widest row of the pass).
    items(rows, [&](int r) {
        float* x = b_x.data() + size_t(r) * E;
        q4_row(words, ids[r], x);
        for (size_t i = 0; i < E; ++i) x[i] *= embed_scale;
        b_q8.set(r, x, n_embd);
    });
    // 4. Per-layer projection.
    product(pl_model_proj, b_pl_proj.data(), int(LP), no_terms);
    // 5. Per-layer inputs, per (row, layer).
    {
        const float inv = 1.0f / embed_scale, sn = std::sqrt(float(n_per_layer));
        items(rows * n_layers, [&](int i) {
            const int r = i / n_layers, L = i % n_layers;
            float* v = t.a.data();
            float* m = t.b.data();
            float* e = t.c.data();
            const float* proj = b_pl_proj.data() + size_t(r) * LP + size_t(L) * P;
            for (size_t j = 0; j < P; ++j) v[j] = proj[j] * inv;
            norm_into(v, pl_proj_norm.data(), m, n_per_layer, rms_eps);
            q4_0_blocks(b_ple_rows.data() + size_t(r) * ple_row_bytes, L * n_per_layer / 32, n_per_layer / 32, e);
            float* out = b_pl_in.data() + size_t(r) * LP + size_t(L) * P;
            for (size_t j = 0; j < P; ++j) out[j] = std::fma(e[j], sn, m[j]) * 0.70710677f;
        });
    }
    // 6-7 of the first layer; every later layer's come with the layer before's 28, row by row.
    items(rows, [&](int r) { attention_input(0, r); });

    for (int L = 0; L < n_layers; ++L) {
        const layer& l = layers[size_t(L)];
        const int d = l.head_width;
        const size_t w = size_t(n_kv_heads) * size_t(d);
        const size_t qkv_w = size_t(d) * size_t(n_heads + (l.own_kv ? 2 * n_kv_heads : 0));
        const float* rot = l.sliding ? rot_swa.data() : rot_full.data();
        const size_t rot_w = size_t(l.sliding ? head_dim_swa : head_dim);
        // 8. QKV.
        product(l.qkv, b_qkv.data(), int(qkv_w), [&](int g, float* out) {
            if (a0 == rows) return;
            const auto [part, row] = qkv_part(l, g);
            addon_out(L, part, row, out);
        });
        // 9. Every row's keys and values, before any row attends.
        if (l.own_kv) {
            items(rows, [&](int r) {
                const float* K0 = b_qkv.data() + size_t(r) * qkv_w + size_t(n_heads) * size_t(d);
                for (int k = 0; k < n_kv_heads; ++k) put_kv(l, pos + r, k, K0, K0 + w, rot + size_t(r) * rot_w, t);
            });
        }
        // 10. Attention per (row, head).
        items(rows * n_heads, [&](int i) {
            const int r = i / n_heads, h = i % n_heads;
            attend(l, pos + r, h, b_qkv.data() + size_t(r) * qkv_w + size_t(h) * size_t(d), rot + size_t(r) * rot_w, t,
                   b_t1.data() + size_t(r) * wide + size_t(h) * size_t(d), false);
        });
        // 11-13. Attention output.
        items(rows, [&](int r) {
            b_q8.set(r, b_t1.data() + size_t(r) * wide, n_heads * d);
            addon_in(L, {3}, r, b_t1.data() + size_t(r) * wide);
        });
        product(l.wo, b_out.data(), n_embd, [&](int g, float* out) {
            if (a0 < rows) addon_out(L, 3, g * 8, out);
        });
        // 14-16. Feed-forward input, gate and up pairs.
        items(rows, [&](int r) {
            float* x = b_x.data() + size_t(r) * E;
            norm_add(b_out.data() + size_t(r) * E, l.post_attn_norm.data(), x, n_embd, rms_eps);
            float* a = b_t1.data() + size_t(r) * wide;
            norm_into(x, l.ffn_norm.data(), a, n_embd, rms_eps);
            b_q8.set(r, a, n_embd);
            addon_in(L, {4, 5}, r, a);
        });
        {
            const size_t F = size_t(l.ffn);
            items(l.gate_up.rows / 16, [&](int j) {
                float gate[chunk_rows * 8], up[chunk_rows * 8];
                vek_q4_group_batch(l.gate_up, b_q8, 2 * j, gate);
                vek_q4_group_batch(l.gate_up, b_q8, 2 * j + 1, up);
                if (a0 < rows) {
                    addon_out(L, 4, j * 8, gate);
                    addon_out(L, 5, j * 8, up);
                }
                for (int r = 0; r < rows; ++r)
                    for (int e = 0; e < 8; ++e)
                        b_act[size_t(r) * F + size_t(j * 8 + e)] = gelu(gate[r * 8 + e]) * up[r * 8 + e];
            });
        }
        // 17. The counters of the activations, a neuron at a time over every row; then the overlays on
        // the neurons: each list's entries claimed and applied to every row, then the transplant a row
        // at a time.
        if (counters_on) {
            counter_set& c = counters[size_t(L)];
            const size_t F = size_t(l.ffn);
            items(l.ffn, [&](int j) {
                for (int r = 0; r < rows; ++r) {
                    const float a = b_act[size_t(r) * F + size_t(j)];
                    c.abs_sum[size_t(j)] += std::fabs(double(a));
                    c.sq_sum[size_t(j)] += double(a) * double(a);
                    c.abs_max[size_t(j)] = std::max(c.abs_max[size_t(j)], std::fabs(a));
                }
            });
        }
        if (overlay_on) {
            const size_t F = size_t(l.ffn), LL = size_t(L);
            static const std::vector<int32_t> none;
            static const std::vector<std::pair<int32_t, float>> none2;
            const auto& zero = LL < zero_lists.size() ? zero_lists[LL] : none;
            const auto& scale = LL < scale_lists.size() ? scale_lists[LL] : none2;
            const auto& add = LL < add_lists.size() ? add_lists[LL] : none2;
            items(int(zero.size()), [&](int i) {
                for (int r = 0; r < rows; ++r) b_act[size_t(r) * F + size_t(zero[size_t(i)])] = 0.0f;
            });
            items(int(scale.size()), [&](int i) {
                for (int r = 0; r < rows; ++r) b_act[size_t(r) * F + size_t(scale[size_t(i)].first)] *= scale[size_t(i)].second;
            });
            items(int(add.size()), [&](int i) {
                for (int r = 0; r < rows; ++r) b_act[size_t(r) * F + size_t(add[size_t(i)].first)] += add[size_t(i)].second;
            });
            if (LL < transplants.size() && transplants[LL].rank > 0) {
                const transplant& tr = transplants[LL];
                items(rows, [&](int r) {
                    if (!transplant_at(L, pos + r)) return;
                    float* act = b_act.data() + size_t(r) * F;
                    for (int o = 0; o < tr.rank; ++o) {
                        const float* a = tr.ta.data() + size_t(o) * F;
                        float s = 0.0f;
                        for (size_t j = 0; j < F; ++j) s = std::fma(a[j], act[j], s);
                        t.codes[size_t(o)] = s;
                    }
                    for (int j = 0; j < l.ffn; j += 256)
                        transplant_run(tr, l.ffn, t.codes.data(), act, j, std::min(l.ffn, j + 256));
                });
            }
        }
        // 18-20. Down.
        items(rows, [&](int r) {
            b_q8.set(r, b_act.data() + size_t(r) * size_t(l.ffn), l.ffn);
            addon_in(L, {6}, r, b_act.data() + size_t(r) * size_t(l.ffn));
        });
        product(l.down, b_out.data(), n_embd, [&](int g, float* out) {
            if (a0 < rows) addon_out(L, 6, g * 8, out);
        });
        // 21. The counters of the down product: each row's output norm, then each neuron's share in it.
        if (counters_on && counters[size_t(L)].weights.size() == size_t(l.ffn)) {
            counter_set& c = counters[size_t(L)];
            const size_t F = size_t(l.ffn);
            items(rows, [&](int r) {
                double e = 0.0;
                for (size_t i = 0; i < E; ++i) {
                    const double y = double(b_out[size_t(r) * E + i]) * double(l.post_ffn_norm[i]);
                    e += y * y;
                }
                counter_rows[size_t(r)] = std::sqrt(e);
            });
            items(l.ffn, [&](int j) {
                const double w = double(c.weights[size_t(j)]);
                for (int r = 0; r < rows; ++r) {
                    const double a = double(b_act[size_t(r) * F + size_t(j)]);
                    const double v = std::fabs(a) * w / std::max(1e-20, counter_rows[size_t(r)]);
                    c.share_sq[size_t(j)] += v * v;
                    c.share_max[size_t(j)] = std::max(c.share_max[size_t(j)], float(v));
                    if (v >= 0.05) ++c.share_hits[size_t(j)];
                }
                if (pos == 0) c.first_sq[size_t(j)] += double(b_act[size_t(j)]) * double(b_act[size_t(j)]);
            });
        }
        // 22-24. The per-layer gate on the residual, two terms.
        items(rows, [&](int r) {
            float* x = b_x.data() + size_t(r) * E;
            norm_add(b_out.data() + size_t(r) * E, l.post_ffn_norm.data(), x, n_embd, rms_eps);
            set_two(r, x, n_embd, b_t2.data() + size_t(r) * wide);
        });
        product2(l.inp_gate, b_gate1.data(), b_gate2.data(), n_per_layer);
        // 25-27. The gated per-layer input, projected back, two terms.
        items(rows, [&](int r) {
            float* a = b_t1.data() + size_t(r) * wide;
            const float* in = b_pl_in.data() + size_t(r) * LP + size_t(L) * P;
            for (size_t j = 0; j < P; ++j)
                a[j] = gelu(b_gate1[size_t(r) * P + j] + b_gate2[size_t(r) * P + j]) * in[j];
            set_two(r, a, n_per_layer, b_t2.data() + size_t(r) * wide);
        });
        product2(l.proj, b_out.data(), b_out2.data(), n_embd);
        // 28, and the next layer's 6-7 for the same row.
        items(rows, [&](int r) {
            finish_layer(L, r);
            if (L + 1 < n_layers) attention_input(L + 1, r);
        });
    }
    // The last row's final norm, once every row is through.
    items(1, [&](int) { norm_into(b_x.data() + size_t(rows - 1) * E, out_norm.data(), hidden.data(), n_embd, rms_eps); });
}
