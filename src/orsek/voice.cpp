// The code generator of Orsek's own voice: loading with every size checked, the per-frame projection of
// Orsek's hidden vector, the forward pass over the 12 codebook positions on the worker team, and the
// feedback embedding.
#include "runtime/kit.h"
#include "orsek/voice.h"
#include "orsek/gate_up.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char* const prefix = "a.gen.code.";
// Upper bound for a tensor's sides. Twelve codebooks times this is 201,326,592, so row counts and
// row indexes such as k * n_codes + code still fit in int32_t.
constexpr int64_t dim_max = int64_t(1) << 24;

// rows position-major rows of width w into the layout value i of position p at i x rows + p.
void pack(const float* src, int32_t rows, int32_t w, float* dst) {
    // With rows = 12 and w = 4, value 2 of position 3 moves from src[14] to dst[27]. The same
    // value of all positions then lies side by side, the order in which the group products read
    // their input.
    for (int32_t p = 0; p < rows; ++p)
        for (int32_t i = 0; i < w; ++i)
            dst[size_t(i) * size_t(rows) + size_t(p)] = src[size_t(p) * size_t(w) + size_t(i)];
}

// Copies the values out, so they no longer depend on the tensor's memory. The type is not looked
// at here: callers run the f32 check of vek_shape_check first.
std::vector<float> floats(const vek_tensor* t) {
    const float* p = static_cast<const float*>(t->data);
    return std::vector<float>(p, p + t->nelements());
}

}  // namespace

// The tables are released by hand. This also runs after a load that stopped halfway, so release
// has to accept a table that was never built.
vek_voice::~vek_voice() {
    proj_in.release();
    for (layer& L : layers) {
        L.qkvg.release();
        L.attn_out.release();
        L.gate_up.release();
        L.down.release();
    }
    for (vek_q8g& t : book_out) t.release();
    // own_team's destructor stops and joins its threads; the file closes with `file`.
}

// Order matters: names are looked up, then shapes checked, then tables built from the file's data,
// and only then is that data dropped and the work buffers sized. On false, error holds the reason
// and the object may be partly filled, so it must not be used for passes. A team passed in is
// borrowed, has to outlive the voice, and makes threads_arg irrelevant.
bool vek_voice::load(const std::string& path, int32_t threads_arg, vek_team* team_arg) {
    auto fail = [&](const std::string& why) {
        error = why;
        std::fprintf(stderr, "vek-voice: %s\n", why.c_str());
        return false;
    };
    if (!file.load(path, false, false)) {
        error = file.error.empty() ? "cannot read " + path : file.error;
        return false;
    }
    const std::string P = prefix;
    // embd and out_embd are read through their data pointers by every pass and every feedback
    // call, long after drop_data, hence keep. Tensors taken with get serve only while the tables
    // are built.
    embd = file.keep(P + "embd.weight", true);
    out_embd = file.keep(P + "out_embd.weight", true);
    const vek_tensor* t_mask = file.keep(P + "mask_embd", true);
    const vek_tensor* t_onorm = file.keep(P + "output_norm.weight", true);
    const vek_tensor* t_hnorm = file.keep(P + "head_norm.weight", true);
    const vek_tensor* t_pbias = file.keep(P + "proj_in.bias", true);
    const vek_tensor* t_proj = file.get(P + "proj_in.weight", true);
    // One check covers the whole batch of lookups, and it has to come before any of the pointers
    // is dereferenced.
    if (!file.ok()) return fail("missing tensor " + file.missing_name);

    if (embd->type != VEK_TYPE_Q8_0) {
        std::fputs("vek-voice: needs the 8-bit generator file (genq8b)\n", stderr);
        error = "needs the 8-bit generator file (genq8b)";
        return false;
    }
    vek_shape_check c;
    c.dim_max = dim_max;
    // The limits are tested on the 64-bit sizes before they are narrowed to int32_t. Widths must
    // be whole Q8_0 blocks of 32 values (1000 would leave 8 over), and the codebook count must
    // equal books because the pass uses stack arrays of that size.
    if (embd->ne[3] != 1 || embd->ne[0] < 32 || embd->ne[0] > dim_max || embd->ne[0] % 32 != 0 || embd->ne[1] < 2 ||
        embd->ne[1] > dim_max || embd->ne[2] != books)
        return fail(P + "embd.weight must be n_embd (a multiple of 32) x n_codes (2 or more) x 12 codebooks");
    n_embd = int32_t(embd->ne[0]);
    n_codes = int32_t(embd->ne[1]);
    n_books = int32_t(embd->ne[2]);
    // The input width is left open here and then taken from the tensor as n_in, Orsek's hidden
    // width. The rows are 12 slices of n_embd, one for each codebook position.
    if (!c.mat(t_proj, -1, int64_t(n_books) * n_embd)) return fail(c.error);
    n_in = int32_t(t_proj->ne[0]);
    if (n_in % 32 != 0) return fail(P + "proj_in.weight rows must be a multiple of 32 wide");
    if (out_embd->type != VEK_TYPE_Q8_0) return fail(P + "out_embd.weight is not 8-bit (Q8_0)");
    // One flat table for all codebooks: the row of a code is k * n_codes + code, as feedback
    // computes it.
    if (!c.mat(out_embd, n_in, int64_t(n_books) * n_codes)) return fail(c.error);
    if (!c.f32(t_mask, n_embd) || !c.f32(t_onorm, n_embd) || !c.f32(t_hnorm, n_embd) ||
        !c.f32(t_pbias, int64_t(n_books) * n_embd))
        return fail(c.error);
    mask = floats(t_mask);
    out_norm = floats(t_onorm);
    head_norm = floats(t_hnorm);
    proj_bias = floats(t_pbias);

    // Build failures are only gathered in tables_ok and reported once, after the last table.
    bool tables_ok = proj_in.build(vek_all_rows(t_proj));
    table_bytes = proj_in.bytes;
    // The layer count is not stored anywhere: the first number without an ln1.weight ends the
    // loop. With blk.0, blk.1 and blk.3 in the file, two layers are loaded.
    for (int32_t i = 0;; ++i) {
        const std::string L = P + "blk." + std::to_string(i) + ".";
        if (!file.get(L + "ln1.weight", false)) break;
        if (i >= max_layers) return fail("more than " + std::to_string(max_layers) + " generator layers");
        const vek_tensor* ln1 = file.keep(L + "ln1.weight", true);
        const vek_tensor* ln2 = file.keep(L + "ln2.weight", true);
        const vek_tensor* qn = file.keep(L + "attn_q_norm.weight", true);
        const vek_tensor* kn = file.keep(L + "attn_k_norm.weight", true);
        const vek_tensor* wq = file.get(L + "attn_q.weight", true);
        const vek_tensor* wk = file.get(L + "attn_k.weight", true);
        const vek_tensor* wv = file.get(L + "attn_v.weight", true);
        const vek_tensor* wg = file.get(L + "attn_gate.weight", true);
        const vek_tensor* wo = file.get(L + "attn_out.weight", true);
        const vek_tensor* fg = file.get(L + "ffn_gate.weight", true);
        const vek_tensor* fu = file.get(L + "ffn_up.weight", true);
        const vek_tensor* fd = file.get(L + "ffn_down.weight", true);
        if (!file.ok()) return fail("missing tensor " + file.missing_name);

        // Every layer has the same sizes: the work buffers are sized once.
        const int32_t hd = qn->type == VEK_TYPE_F32 ? int32_t(qn->nelements()) : 0;
        // A norm that is not F32 arrives here as width 0 and is refused too. The upper bound
        // protects the stack arrays of max_head_dim in run_pass, and the multiple of 32 makes the
        // width even, which the rotary halves need.
        if (hd < 32 || hd > max_head_dim || hd % 32 != 0)
            return fail(L + "attn_q_norm.weight: head width must be 32 or 64");
        if (!c.f32(ln1, n_embd) || !c.f32(ln2, n_embd) || !c.f32(qn, hd) || !c.f32(kn, hd)) return fail(c.error);
        if (!c.mat(wq, n_embd, -1) || !c.mat(wk, n_embd, -1) || !c.mat(wv, n_embd, wk->ne[1]) ||
            !c.mat(fg, n_embd, -1) || !c.mat(fu, n_embd, fg->ne[1]))
            return fail(c.error);
        // Head counts come from the row counts: with a head width of 64, 1024 query rows give 16
        // heads and 512 key rows give 8 key-value heads.
        if (wq->ne[1] % hd != 0 || wk->ne[1] % hd != 0) return fail(L + "attention rows are not whole heads");
        const int32_t nh = int32_t(wq->ne[1] / hd), nkv = int32_t(wk->ne[1] / hd);
        const int32_t ff = int32_t(fg->ne[1]);
        // The test for nkv < 1 stands first so that the remainder never divides by zero.
        if (nkv < 1 || nh % nkv != 0) return fail(L + "query heads are not a multiple of key-value heads");
        if (ff % 32 != 0) return fail(L + "ffn width must be a multiple of 32");
        // The gate matrix has one row per head, so each head gets a single gate value at each
        // position.
        if (!c.mat(wg, n_embd, nh) || !c.mat(wo, int64_t(nh) * hd, n_embd) || !c.mat(fd, ff, n_embd))
            return fail(c.error);
        // The joined heads are packed into a member's packed buffer, whose rows are as wide as the
        // largest of these three; a wider attention would write past its end.
        if (int64_t(nh) * hd > std::max({n_embd, ff, n_in})) return fail(L + "attention wider than the work rows");
        if (i > 0 && (hd != head_dim || nh != n_head || nkv != n_head_kv || ff != n_ff))
            return fail(L + "sizes differ from layer 0");
        head_dim = hd;
        n_head = nh;
        n_head_kv = nkv;
        n_ff = ff;
        // Width of one position's row in qkvg_out: queries, keys, values, then gates. With 16
        // heads, 8 key-value heads and width 64 that is 32 * 64 + 16 = 2064, with keys from 1024,
        // values from 1536 and gates from 2048.
        qkvg_rows = (n_head + 2 * n_head_kv) * head_dim + n_head;

        layer& Y = layers.emplace_back();
        Y.ln1 = floats(ln1);
        Y.ln2 = floats(ln2);
        Y.q_norm = floats(qn);
        Y.k_norm = floats(kn);
        // The four matrices share one input, so they are stacked into one table and computed in
        // one phase. The order q, k, v, gate must match the offsets that run_pass uses to take the
        // row apart.
        vek_rows qkvg = vek_all_rows(wq);
        for (const vek_tensor* t : {wk, wv, wg})
            for (int64_t r = 0; r < t->ne[1]; ++r) qkvg.emplace_back(t, int32_t(r));
        vek_rows gu;
        // Eight gate rows alternate with eight up rows: gate rows 8 to 15 become table rows 16 to
        // 23 and up rows 8 to 15 become 24 to 31. Each even group and the odd one after it thus
        // form the pair that vek_gate_up_pair works on.
        for (int32_t g = 0; g < n_ff; g += 8) {
            for (int32_t r = 0; r < 8; ++r) gu.emplace_back(fg, g + r);
            for (int32_t r = 0; r < 8; ++r) gu.emplace_back(fu, g + r);
        }
        tables_ok &= Y.qkvg.build(qkvg);
        tables_ok &= Y.attn_out.build(vek_all_rows(wo));
        tables_ok &= Y.gate_up.build(gu);
        tables_ok &= Y.down.build(vek_all_rows(fd));
        table_bytes += Y.qkvg.bytes + Y.attn_out.bytes + Y.gate_up.bytes + Y.down.bytes;
    }
    if (layers.empty()) {
        // No layer: the attention sizes stay 0 and the pass goes straight to the output norms.
        head_dim = n_head = n_head_kv = n_ff = qkvg_rows = 0;
    }
    book_out.resize(size_t(n_books));
    for (int32_t k = 0; k < n_books; ++k) {
        vek_rows rows;
        for (int32_t j = 0; j < n_codes; ++j) rows.emplace_back(embd, j);
        // The output weights are the input embeddings: codebook k is scored against its own plane
        // k of embd.
        tables_ok &= book_out[size_t(k)].build(rows, k);
        table_bytes += book_out[size_t(k)].bytes;
    }
    if (!tables_ok) {
        std::fputs("vek-voice: a generator table is not 8-bit\n", stderr);
        error = "a generator table is not 8-bit";
        return false;
    }
    file.drop_data();

    threads = team_arg ? team_arg->members() : std::max(1, threads_arg);
    // The widest row that any phase puts into normed or packed.
    const int32_t wide = std::max({n_embd, n_ff, n_in});
    // Each member has its own work area, since each makes the phase inputs for itself. The buffers
    // below are shared, and members write separate rows or columns of them.
    scratch.resize(size_t(threads));
    for (work_area& w : scratch) {
        w.resid.assign(size_t(n_books) * size_t(n_embd), 0.0f);
        w.normed.assign(size_t(n_books) * size_t(wide), 0.0f);
        w.packed.assign(size_t(n_books) * size_t(wide), 0.0f);
    }
    qkvg_out.assign(size_t(n_books) * size_t(qkvg_rows), 0.0f);
    attn_cat.assign(size_t(n_books) * size_t(n_head) * size_t(head_dim), 0.0f);
    proj_out.assign(size_t(n_books) * size_t(n_embd), 0.0f);
    ffn_mid.assign(size_t(n_books) * size_t(n_ff), 0.0f);
    cond.assign(size_t(n_books) * size_t(n_embd), 0.0f);
    counters.reset(new counter[n_counters]);

    // Rotary angles of the 12 positions: a_0 = p, a_{i+1} = a_i x r, all in float.
    const int32_t half = head_dim / 2;
    rope_cos.assign(size_t(n_books) * size_t(half), 1.0f);
    rope_sin.assign(size_t(n_books) * size_t(half), 0.0f);
    if (half > 0) {
        // For a head width of 64 the exponent is -2 / 64 = -0.03125. The angles then come from
        // repeated float multiplication; calling pow for each one would round differently and
        // change the low bits of the scores. Position 0 has angle 0 and stays unrotated.
        const float r = float(std::pow(double(rope_base), double(-2.0f / float(head_dim))));
        for (int32_t p = 0; p < n_books; ++p) {
            float a = float(p);
            for (int32_t i = 0; i < half; ++i) {
                rope_cos[size_t(p * half + i)] = std::cos(a);
                rope_sin[size_t(p * half + i)] = std::sin(a);
                a = a * r;
            }
        }
    }

    if (team_arg) {
        team = team_arg;
    } else {
        own_team.start(threads);
        team = &own_team;
        threads = own_team.members();
        // run_pass indexes scratch by member number, so a team that started with more members than
        // asked for needs more areas. Copying the first one is enough, as its contents are
        // overwritten before they are read.
        if (int32_t(scratch.size()) < threads) scratch.resize(size_t(threads), scratch.front());
    }
    std::fprintf(stderr,
                 "vek-voice: %zu layers, n_embd %d, %d codebooks x %d codes, %d heads (%d kv) x %d, our layout "
                 "%zu MB, %d threads\n",
                 layers.size(), n_embd, n_books, n_codes, n_head, n_head_kv, head_dim, size_t(table_bytes >> 20),
                 threads);
    return true;
}

// Fills cond with the projection of Orsek's hidden vector (n_in floats) plus the bias, n_embd
// values for each position. It must run before the first pass of a frame; later passes of that
// frame reuse cond.
void vek_voice::begin_frame(const float* hidden) {
    counters[0].n.store(0, std::memory_order_relaxed);
    const int32_t groups = proj_in.padded_rows / 8;
    team->run([&](int32_t) {
        float out[8];
        for (;;) {
            // A claim takes 8 groups, that is 64 rows. Relaxed order is enough because the counter
            // only hands out distinct numbers and members write different rows of cond. With 1536
            // groups, the claim that returns 1536 ends a member's loop.
            const int32_t g0 = counters[0].n.fetch_add(8, std::memory_order_relaxed);
            if (g0 >= groups) break;
            for (int32_t g = g0; g < std::min(g0 + 8, groups); ++g) {
                vek_q8g_group(proj_in, hidden, 1, g, out);
                for (int32_t r = 0; r < 8; ++r) {
                    const int32_t row = 8 * g + r;
                    // Rows that only pad the table have neither a bias nor a place in cond.
                    if (row < proj_in.rows) cond[size_t(row)] = out[r] + proj_bias[size_t(row)];
                }
            }
        }
    });
}

// codes holds one entry per position; a value outside 0 to n_codes - 1 marks a position as
// undecided. logits receives n_codes scores per entry of list, in list order, not in codebook
// order.
void vek_voice::pass(const int32_t* codes, const std::vector<int32_t>& list, std::vector<float>& logits) {
    logits.assign(size_t(n_codes) * list.size(), 0.0f);
    // A borrowed team may have more members now than at load.
    if (int32_t(scratch.size()) < team->members()) scratch.resize(size_t(team->members()), scratch.front());
    if (stream.size() < 2 * size_t(books) * size_t(n_embd)) stream.assign(2 * size_t(books) * size_t(n_embd), 0.0f);
    // The count must equal the number of walk.items calls in run_pass: 3 layers need 16. A phase
    // added or removed there has to be changed here as well.
    pass_claims.reset(5 * layers.size() + 1);  // five phases a layer, then the scores
    float* out = logits.data();
    team->run([&](int32_t m) { run_pass(m, codes, list, out); }, 9, double(std::max<size_t>(1, list.size())));
}

// Multiplies one group of 8 table rows with all 12 positions of the member's packed input, which
// must already be filled for this phase. The results return to position-major order: with g = 3
// and out_stride = 2064, row 5 of the group at position 2 lands in out[2 * 2064 + 29]. The bound n
// keeps padding rows from spilling into the next position.
void vek_voice::product_group(int32_t member, const vek_q8g& t, int32_t g, float* out, int32_t out_stride) const {
    const float* x = scratch[size_t(member)].packed.data();
    float res[books * 8];
    vek_q8g_group(t, x, books, g, res);
    const int32_t n = std::min(8, t.rows - 8 * g);
    for (int32_t p = 0; p < books; ++p)
        for (int32_t r = 0; r < n; ++r) out[size_t(p) * size_t(out_stride) + size_t(8 * g + r)] = res[p * 8 + r];
}

void vek_voice::run_pass(int32_t m, const int32_t* codes, const std::vector<int32_t>& list, float* out) {
    work_area& W = scratch[size_t(m)];
    const int32_t E = n_embd, B = books, hd = head_dim, half = hd / 2;
    const size_t BE = size_t(B) * size_t(E);
    float* resid = W.resid.data();
    float* normed = W.normed.data();
    float* packed = W.packed.data();
    // Each phase hands out its items (8-row groups, heads, score groups) by claims; a member goes on to a
    // phase once the phase before is finished, whoever finished it, so one the system keeps from running
    // holds the others up only while it holds an item. A member makes a phase's input before its first
    // item; the phase's lead (it claimed item 0) also stores the residual stream's new value.
    vek_phase_walk walk(*team, pass_claims, "vek-voice");
    // dst and stride are copied into the returned function because they are parameters, gone by
    // the time it runs.
    auto groups = [&](const vek_q8g& t, float* dst, int32_t stride) {
        return [&, dst, stride](int32_t g0, int32_t g1) {
            for (int32_t g = g0; g < g1; ++g) product_group(m, t, g, dst, stride);
        };
    };
    // The residual stream: value k (0 the embedding, then two a layer, after the attention and after the
    // feed-forward) in stream[k % 2], stored by the lead that makes it; a member that needs value k
    // makes it from value k - 1 there and the block's output. Value k overwrites value k - 2, whose
    // readers made value k - 1 in a phase that finished before this one started.
    auto value = [&](int32_t k, bool lead) {
        if (k == 0) {
            // Mask or the decided code's row, plus the position's slice of cond.
            for (int32_t p = 0; p < B; ++p) {
                float* row = resid + size_t(p) * size_t(E);
                const int32_t code = codes[p];
                // Decided and undecided positions differ only in this row; cond is added to both.
                if (code >= 0 && code < n_codes) {
                    const auto* src =
                        static_cast<const uint8_t*>(embd->data) + size_t(code) * embd->nb[1] + size_t(p) * embd->nb[2];
                    vek_q8_0_dequant_row(src, row, E);
                } else {
                    std::memcpy(row, mask.data(), size_t(E) * sizeof(float));
                }
                const float* c = cond.data() + size_t(p) * size_t(E);
                for (int32_t i = 0; i < E; ++i) row[i] += c[i];
            }
        } else {
            // The member starts from the stored value, not from its own resid, which is stale if
            // it got no item in an earlier phase. proj_out holds the attention output for odd k
            // and the feed-forward output for even k. For example, value 2, the input of layer 1,
            // is stream[1] plus proj_out and goes to stream[0].
            std::memcpy(resid, stream.data() + size_t((k - 1) % 2) * BE, BE * sizeof(float));
            for (size_t i = 0; i < BE; ++i) resid[i] += proj_out[i];
        }
        // Only the lead writes, and into the other slot than the one members are reading for the
        // same k.
        if (lead) std::memcpy(stream.data() + size_t(k % 2) * BE, resid, BE * sizeof(float));
    };

    // Without layers the head width is 0; the 1 avoids a division by zero.
    const float scale = 1.0f / std::sqrt(float(hd > 0 ? hd : 1));
    const int32_t att_w = n_head * hd;
    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        const int32_t lj = int32_t(li);
        walk.items(
            L.qkvg.padded_rows / 8, 2,
            [&](bool lead) {
                value(2 * lj, lead);
                for (int32_t p = 0; p < B; ++p)
                    vek_rms_norm(resid + size_t(p) * E, L.ln1.data(), normed + size_t(p) * E, E, eps);
                pack(normed, B, E, packed);
            },
            groups(L.qkvg, qkvg_out.data(), qkvg_rows));

        // A head an item; keys and queries of all 12 positions normed and rotated.
        const int32_t group = n_head / n_head_kv;
        walk.items(
            n_head, 1, [] {},
            [&](int32_t h, int32_t) {
                // Neighbouring query heads share a key-value head: with 16 and 8 of them, group is
                // 2 and head 5 reads key-value head 2.
                const int32_t kvh = h / group;
                float K[books][max_head_dim], Q[books][max_head_dim];
                for (int32_t p = 0; p < B; ++p) {
                    const float* row = qkvg_out.data() + size_t(p) * size_t(qkvg_rows);
                    vek_rms_norm(row + att_w + kvh * hd, L.k_norm.data(), K[p], hd, eps);
                    vek_rms_norm(row + h * hd, L.q_norm.data(), Q[p], hd, eps);
                    const float* cs = rope_cos.data() + size_t(p * half);
                    const float* sn = rope_sin.data() + size_t(p * half);
                    for (float* v : {K[p], Q[p]})
                        for (int32_t i = 0; i < half; ++i) {
                            // The rotation pairs value i with value i + half, not with its
                            // neighbour: at width 64, value 3 goes with 35. Both are saved first
                            // because both are overwritten.
                            const float a = v[i], b = v[i + half];
                            v[i] = a * cs[i] - b * sn[i];
                            v[i + half] = a * sn[i] + b * cs[i];
                        }
                }
                // Continuing the sizes above, head 5 finds its values from 1024 + 512 + 2 * 64 =
                // 1664 and its gate at 2048 + 5 = 2053.
                const int32_t v_off = att_w + n_head_kv * hd + kvh * hd;
                const int32_t g_off = (n_head + 2 * n_head_kv) * hd + h;
                // There is no causal mask: a position attends to all 12, later and undecided ones
                // included.
                for (int32_t i = 0; i < B; ++i) {
                    float s[books];
                    float mx = -INFINITY;
                    for (int32_t j = 0; j < B; ++j) {
                        float d = 0.0f;
                        for (int32_t k = 0; k < hd; ++k) d += Q[i][k] * K[j][k];
                        s[j] = d * scale;
                        mx = std::max(mx, s[j]);
                    }
                    float sum = 0.0f;
                    for (int32_t j = 0; j < B; ++j) {
                        // Subtracting the maximum makes the largest exponent 0, so for finite
                        // scores nothing overflows and sum is at least 1. Scores 2 and 1 become 1
                        // and 0.368, which after division by sum weigh 0.731 and 0.269.
                        s[j] = vek_exp_exact(s[j] - mx);
                        sum += s[j];
                    }
                    const float gate = qkvg_out[size_t(i) * size_t(qkvg_rows) + size_t(g_off)];
                    // A sigmoid scales the head's whole output at position i; a gate of 0 halves
                    // it.
                    const float g = 1.0f / (1.0f + vek_exp_exact(-gate));
                    float acc[max_head_dim] = {};
                    for (int32_t j = 0; j < B; ++j) {
                        const float* v = qkvg_out.data() + size_t(j) * size_t(qkvg_rows) + size_t(v_off);
                        for (int32_t k = 0; k < hd; ++k) acc[k] += s[j] * v[k];
                    }
                    // Each head writes only its own hd columns of a row, so heads need no locking
                    // among themselves.
                    float* dst = attn_cat.data() + size_t(i) * size_t(att_w) + size_t(h * hd);
                    for (int32_t k = 0; k < hd; ++k) dst[k] = g * (acc[k] / sum);
                }
            });

        walk.items(
            L.attn_out.padded_rows / 8, 2, [&] { pack(attn_cat.data(), B, att_w, packed); },
            groups(L.attn_out, proj_out.data(), E));

        // The step of 2 matters here: a claim starts at an even group, the gate half of a pair,
        // and one call handles both halves.
        walk.items(
            L.gate_up.padded_rows / 8, 2,
            [&](bool lead) {
                value(2 * lj + 1, lead);
                for (int32_t p = 0; p < B; ++p)
                    vek_rms_norm(resid + size_t(p) * E, L.ln2.data(), normed + size_t(p) * E, E, eps);
                pack(normed, B, E, packed);
            },
            [&](int32_t g, int32_t) { vek_gate_up_pair(L.gate_up, packed, B, g, ffn_mid.data(), size_t(n_ff)); });

        walk.items(
            L.down.padded_rows / 8, 2, [&] { pack(ffn_mid.data(), B, n_ff, packed); },
            groups(L.down, proj_out.data(), E));
    }

    // The two final norms (`packed` holds position-major rows here), then the scores of the listed
    // codebooks, items of (list index, 8-row group) four at a time.
    const int32_t G = book_out.empty() ? 0 : book_out[0].padded_rows / 8;
    const int32_t items = int32_t(list.size()) * G;
    walk.items(
        std::max(items, 1), 4,
        [&](bool lead) {
            value(2 * int32_t(layers.size()), lead);
            for (int32_t p = 0; p < B; ++p) {
                vek_rms_norm(resid + size_t(p) * E, out_norm.data(), normed + size_t(p) * E, E, eps);
                // The second norm works on the result of the first. The rows stay position-major
                // because each codebook is scored from a single row.
                vek_rms_norm(normed + size_t(p) * E, head_norm.data(), packed + size_t(p) * E, E, eps);
            }
        },
        [&](int32_t w0, int32_t w1) {
            float res[8];
            for (int32_t w = w0; w < std::min(w1, items); ++w) {
                // With G = 128, item 130 is list entry 1, group 2: scores 16 to 23 of the second
                // listed codebook.
                const int32_t u = w / G, g = w % G;
                const int32_t b = list[size_t(u)];
                if (b < 0 || b >= n_books) continue;  // no such codebook: its scores stay 0
                // Codebook b is scored from position b alone; the other positions have acted on it
                // only through attention.
                vek_q8g_group(book_out[size_t(b)], packed + size_t(b) * size_t(E), 1, g, res);
                for (int32_t r = 0; r < 8 && 8 * g + r < n_codes; ++r)
                    out[size_t(u) * size_t(n_codes) + size_t(8 * g + r)] = res[r];
            }
        });
}

// Sums the 12 codes' rows of out_embd into out, which needs room for n_in floats; the sum is the
// embedding fed back to Orsek.
void vek_voice::feedback(const int32_t* codes, float* out) const {
    std::fill(out, out + n_in, 0.0f);
    float block[32];
    for (int32_t k = 0; k < n_books; ++k) {
        // An undecided code such as -1 counts as code 0 here, unlike in the pass, which would use
        // the mask.
        const int32_t code = std::clamp(codes[k], 0, n_codes - 1);
        const auto* src = static_cast<const uint8_t*>(out_embd->data) + size_t(k * n_codes + code) * out_embd->nb[1];
        // Going block by block needs only a 32-float buffer on the stack. No value is left over
        // because load accepts only an n_in that is a multiple of 32.
        for (int32_t b = 0; b < n_in / 32; ++b) {
            vek_q8_0_dequant_row(src + size_t(b) * sizeof(vek_block_q8_0), block, 32);
            for (int32_t i = 0; i < 32; ++i) out[b * 32 + i] += block[i];
        }
    }
}
