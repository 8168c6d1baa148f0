// Loading gemma.gguf: the hyper-parameters, every table planned (names, shapes, types) before any data is
// read, then built one by one from lazily read source tables into the 8-row 4-bit layout; the memory
// and scratch sized; the per-layer word table left in the file and read a row at a time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gemma/gemma4.h"
#include "os/files.h"
#include "runtime/kit.h"
#include "runtime/team.h"

namespace {

// One table to build: its target, its source tables and the rows to copy, in order.
struct plan {
    // Points into the model itself and owns nothing, so whatever holds the target must not move
    // between planning and building.
    vek_q4* target;
    // Lists each table once, for reading and releasing, even when the rows name it twice, as they
    // do when a layer's values are its keys.
    std::vector<vek_tensor*> sources;
    // The order here is the row order of the built table, so code that finds a row by index
    // depends on how this list was filled.
    vek_rows rows;
};

// A null pointer gives false, so callers may pass the result of a lookup that found nothing.
bool is_q4(const vek_tensor* t) { return t && (t->type == VEK_TYPE_Q4_0 || t->type == VEK_TYPE_Q4_1); }

// Whether the rows can form one 4-bit table, from the directory alone (no data is read yet): all Q4_0
// or all Q4_1, one width that is a multiple of 32, a multiple of 8 rows, each row within its table.
bool fits(const vek_rows& rows) {
    // The empty test has to come first because the next steps read rows[0]. The INT32_MAX bound
    // keeps every row index of the built table within an int.
    if (rows.empty() || rows.size() % 8 || rows.size() > size_t(INT32_MAX) || !rows[0].first) return false;
    const vek_tensor* first = rows[0].first;
    if (!is_q4(first) || first->ne[0] < 32 || first->ne[0] % 32 || first->ne[0] > INT32_MAX) return false;
    // All rows are compared with the first, so tables joined into one plan must agree in type and
    // width: a Q4_0 gate with a Q4_1 up is refused. The same row may appear more than once.
    for (const auto& [t, r] : rows)
        if (!t || t->type != first->type || t->ne[0] != first->ne[0] || r < 0 || r >= t->ne[1] || t->ne[2] != 1)
            return false;
    return true;
}

// The %g form keeps small values readable in the messages: 1e-07 prints as such, where
// std::to_string would print 0.000000. A NaN or an infinity prints as a word.
std::string number_text(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(v));
    return text;
}

// Why a model's settings or kept weights cannot run, or "" when they can: every value the passes compute
// with must be a finite number (a NaN or an infinity here would reach every word score), the epsilon
// positive, the rotation bases at least 1 (a smaller one makes the angles grow with each pair instead
// of shrinking) and the rotation divisors positive.
std::string unusable_value(const vek_gemma4& m) {
    // The isfinite test is needed beside the comparison, since a NaN compares false with
    // everything and would pass "<= 0" alone.
    if (!std::isfinite(m.rms_eps) || m.rms_eps <= 0.0f)
        return "RMS norm epsilon " + number_text(m.rms_eps) + " is not a positive number";
    if (!std::isfinite(m.rope_base) || m.rope_base < 1.0f)
        return "rotation base " + number_text(m.rope_base) + " is not a number of at least 1";
    if (!std::isfinite(m.rope_base_swa) || m.rope_base_swa < 1.0f)
        return "sliding rotation base " + number_text(m.rope_base_swa) + " is not a number of at least 1";
    // Zero is accepted here, and it is also what load stores when the file has no such key.
    if (!std::isfinite(m.softcap)) return "final logit soft cap " + number_text(m.softcap) + " is not a finite number";
    // An empty vector counts as finite. That lets a layer without its own memory through, because
    // its k_norm is never filled.
    auto all_finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    auto not_finite = [](const std::string& name) { return name + " holds a value that is not a finite number"; };
    for (float d : m.rope_freqs)
        if (!std::isfinite(d) || d <= 0.0f) return "rope_freqs.weight holds a divisor that is not a positive number";
    if (!all_finite(m.out_norm)) return not_finite("output_norm.weight");
    if (!all_finite(m.pl_proj_norm)) return not_finite("per_layer_proj_norm.weight");
    for (size_t i = 0; i < m.layers.size(); ++i) {
        const vek_gemma4::layer& l = m.layers[i];
        const std::string p = "blk." + std::to_string(i) + ".";
        const std::pair<const std::vector<float>*, const char*> norms[] = {
            {&l.attn_norm, "attn_norm.weight"}, {&l.post_attn_norm, "post_attention_norm.weight"},
            {&l.ffn_norm, "ffn_norm.weight"},   {&l.post_ffn_norm, "post_ffw_norm.weight"},
            {&l.q_norm, "attn_q_norm.weight"},  {&l.k_norm, "attn_k_norm.weight"},
            {&l.post_norm, "post_norm.weight"},
        };
        for (const auto& [v, name] : norms)
            if (!all_finite(*v)) return not_finite(p + name);
        if (!std::isfinite(l.out_scale)) return not_finite(p + "layer_output_scale.weight");
    }
    return {};
}

}  // namespace

// Returns false so that a caller can record the reason, print it and leave in one statement:
// return fail(...).
bool vek_gemma4::fail(const std::string& why) {
    error = why;
    std::fprintf(stderr, "vek-gemma4: %s\n", why.c_str());
    return false;
}

// The 16-bit rows and the half scales count two bytes an element, the 8-bit codes one. With 8-bit
// memory, 32 values take 32 + 2 = 34 bytes instead of 64. The form not in use has empty vectors
// and adds nothing, so no test of kv8 is needed.
size_t vek_gemma4::kv_bytes() const {
    size_t n = 0;
    for (size_t s = 0; s < kmem.size(); ++s)
        n += 2 * (kmem[s].size() + vmem[s].size() + kscale8[s].size() + vscale8[s].size()) + kmem8[s].size() +
             vmem8[s].size();
    return n;
}

// Fills ple_row with one word's row, replacing the row read before. The seek and the read share
// one file handle and one buffer, so calls must not overlap, and a caller must finish with a row
// before asking for the next. After a short read the result is false and the buffer may be partly
// overwritten.
bool vek_gemma4::read_ple(int32_t word) {
    if (!ple_file || word < 0 || word >= n_words) return false;
    // The product is taken in 64 bits because the table can pass 4 GB: 262144 words of 20000 bytes
    // are already about 5.2 GB.
    const uint64_t at = ple_offset + uint64_t(word) * ple_row_bytes;
    if (!os_seek(ple_file, at)) return false;
    return std::fread(ple_row.data(), 1, ple_row.size(), ple_file) == ple_row.size();
}

// Each step leans on those above it: sizes are checked before they are narrowed to int, layers
// gets its final size before plans point into it, and ring and kv8 are set before the memory is
// sized. Members are filled as the steps run and are not reset on failure, so after false the
// model must not be run.
bool vek_gemma4::load(const std::string& path_in, int threads_in, int context_in, vek_team* team_in) {
    path = path_in;
    file_owner = std::make_unique<vek_file>();
    vek_file& f = *file_owner;
    // The graph path, when asked for; without it the processor passes run.
    if (gpu_wanted) {
        // Success ends the load here, so none of the processor path's tables, memory or scratch
        // below is made. A refusal is only printed, and the load goes on.
        if (gpu_load(path)) return true;
        std::fprintf(stderr, "vek-gemma4: GPU: %s\n", gpu_reason.c_str());
    }
    // 1. Metadata only; tables are read when their plan is built.
    if (!f.load(path, false, true)) {
        error = f.error.empty() ? "cannot read " + path : f.error;  // the caller names the file with it, once
        return false;
    }
    file = &f;
    // 2. Hyper-parameters.
    const std::string k = "gemma4.";
    // Sizes are read as 64-bit values and stay so until the limits have been tested. Narrowed
    // first, a value of 2^32 + 32 would turn into 32 and pass.
    auto key_int = [&](const char* name, int64_t def) -> int64_t { return f.key_i(k + name, def); };
    const int64_t layers64 = key_int("block_count", 0), embd64 = key_int("embedding_length", 0);
    const int64_t per_layer64 = key_int("embedding_length_per_layer_input", 0);
    const int64_t heads64 = key_int("attention.head_count", 8), kv64 = key_int("attention.head_count_kv", 1);
    const int64_t hd64 = key_int("attention.key_length", 512), hds64 = key_int("attention.key_length_swa", 256);
    const int64_t window64 = key_int("attention.sliding_window", 512);
    rms_eps = f.key_f(k + "attention.layer_norm_rms_epsilon", 1e-6f);
    rope_base = f.key_f(k + "rope.freq_base", 1000000.0f);
    rope_base_swa = f.key_f(k + "rope.freq_base_swa", 10000.0f);
    softcap = f.key_f(k + "final_logit_softcapping", 0.0f);
    const int64_t shared64 = key_int("attention.shared_kv_layers", 0);
    // 3. The shape of an "E" model, and the limits the passes rely on.
    const int64_t own64 = layers64 - shared64;
    // At least two layers must own memory, because a sharing layer takes its slot from layer n_own
    // - 2 or n_own - 1. A negative shared count would make n_own larger than the number of layers.
    if (layers64 < 1 || layers64 > 1024 || per_layer64 < 1 || per_layer64 % 32 || own64 <= 1 || shared64 < 0)
        return fail("not a Gemma 4 E file");
    if (embd64 < 32 || embd64 % 32 || embd64 > (int64_t(1) << 20))
        return fail("embedding width " + std::to_string(embd64) + " is not a positive multiple of 32");
    // The sliding width may not exceed the full one because qkv_out and attn_out are sized from
    // head_dim alone and serve both kinds of layer. Multiples of 32 also let an 8-bit memory row
    // split into whole blocks of 32 with one scale each.
    if (hd64 < 32 || hd64 % 32 || hds64 < 32 || hds64 % 32 || hd64 > max_head || hds64 > max_head || hds64 > hd64 ||
        per_layer64 > max_head)
        return fail("head widths " + std::to_string(hds64) + "/" + std::to_string(hd64) + " and per-layer width " +
                    std::to_string(per_layer64) +
                    " must be multiples of 32 of at most 512, the sliding one not above the full one");
    // The remainder test also refuses more key/value heads than query heads: 8 % 16 is 8, not 0.
    if (heads64 < 1 || kv64 < 1 || heads64 > 1024 || heads64 % kv64)
        return fail("head counts " + std::to_string(heads64) + "/" + std::to_string(kv64) +
                    " do not divide into key/value groups");
    // The upper limit keeps 2 * window, used for the ring below, far inside an int.
    if (window64 < 1 || window64 > (int64_t(1) << 24)) return fail("sliding window " + std::to_string(window64));
    if (context_in < 1) return fail("context of " + std::to_string(context_in) + " positions");
    n_layers = int(layers64);
    n_embd = int(embd64);
    n_per_layer = int(per_layer64);
    n_heads = int(heads64);
    n_kv_heads = int(kv64);
    head_dim = int(hd64);
    head_dim_swa = int(hds64);
    window = int(window64);
    n_own = int(own64);
    // 4. Which layers slide.
    const gguf_kv* pattern = f.key(k + "attention.sliding_window_pattern");
    if (!pattern || pattern->type != GGUF_TYPE_ARRAY) return fail("no sliding window pattern");
    // One byte per layer: an array of wider elements would be read a byte at a time, out of step.
    if (pattern->arr_type != GGUF_TYPE_BOOL && pattern->arr_type != GGUF_TYPE_UINT8 &&
        pattern->arr_type != GGUF_TYPE_INT8)
        return fail("the sliding window pattern is not an array of one-byte flags (GGUF type " +
                    std::to_string(pattern->arr_type) + ")");
    // Layers beyond the end of the pattern stay false, which means full attention, and flags
    // beyond the last layer are ignored. The third bound stops the loop at the bytes actually
    // held, whatever count the array states.
    std::vector<bool> sliding(size_t(n_layers), false);
    for (uint64_t i = 0; i < pattern->arr_n && i < uint64_t(n_layers) && i < pattern->arr_data.size(); ++i)
        sliding[i] = pattern->arr_data[i] != 0;

    vek_shape_check check;
    std::vector<plan> plans;
    // Queues a table only when its rows fit; a refused one leaves plans unchanged. The target is
    // kept by address, while the lists are moved in.
    auto plan_of = [&](vek_q4& target, std::vector<vek_tensor*> sources, vek_rows rows) {
        if (!fits(rows)) return false;
        plans.push_back({&target, std::move(sources), std::move(rows)});
        return true;
    };
    // Copies n floats out once type and length have been checked, and leaves out untouched on
    // failure. A failure has two causes, which the callers tell apart with f.ok(): false means the
    // tensor is missing, true means its shape is wrong and check.error says how.
    auto keep_floats = [&](const std::string& name, int64_t n, std::vector<float>& out) {
        vek_tensor* t = f.keep(name, true);
        if (!t || !check.f32(t, n)) return false;
        out.assign(static_cast<const float*>(t->data), static_cast<const float*>(t->data) + n);
        return true;
    };
    // 5. The word table, also the output head.
    vek_tensor* embd = f.get("token_embd.weight", true);
    if (!embd) return fail("missing tensor token_embd.weight");
    // Clamped so that the narrowing is well defined; a count above INT32_MAX is then refused by
    // the next test.
    n_words = int(std::min<int64_t>(embd->ne[1], INT32_MAX));
    if (embd->ne[0] != n_embd || embd->ne[1] % 8 || embd->ne[1] < 8 || embd->ne[1] > INT32_MAX)
        return fail("word table " + std::to_string(embd->ne[0]) + " x " + std::to_string(embd->ne[1]) +
                    " (needs rows in 8s)");
    // The result is only noted here and acted on after the float vectors, so a missing tensor is
    // reported before an unsupported table type.
    const bool words_ok = is_q4(embd) && embd->type == VEK_TYPE_Q4_0 && plan_of(words, {embd}, vek_all_rows(embd));
    // 6. The per-layer projection.
    vek_tensor* plp = f.get("per_layer_model_proj.weight", true);
    if (!plp) return fail("missing tensor per_layer_model_proj.weight");
    const bool plp_ok = is_q4(plp) && check.mat(plp, n_embd, int64_t(n_layers) * n_per_layer) &&
                        plan_of(pl_model_proj, {plp}, vek_all_rows(plp));
    // 7. Vectors copied out of the file.
    if (!keep_floats("output_norm.weight", n_embd, out_norm) ||
        !keep_floats("rope_freqs.weight", head_dim / 2, rope_freqs) ||
        !keep_floats("per_layer_proj_norm.weight", n_per_layer, pl_proj_norm))
        return fail(f.ok() ? check.error : "missing tensor " + f.missing_name);
    if (!words_ok)
        return fail(std::string("the word table token_embd.weight is ") + vek_type_name(embd->type) +
                    ": our kernels read it only as Q4_0");
    if (!plp_ok) return fail("per_layer_model_proj.weight is a table our kernels do not read");
    // 8. The layers.
    layers.resize(size_t(n_layers));
    // Hands out memory slots in order. The owning layers come first, so their slots run from 0 to
    // n_own - 1, which is the range the memory vectors are sized for.
    int slots = 0;
    for (int i = 0; i < n_layers; ++i) {
        layer& l = layers[size_t(i)];
        const std::string p = "blk." + std::to_string(i) + ".";
        l.sliding = sliding[size_t(i)];
        l.head_width = l.sliding ? head_dim_swa : head_dim;
        l.own_kv = i < n_own;
        const int d = l.head_width;
        std::vector<float> scale;
        if (!keep_floats(p + "attn_norm.weight", n_embd, l.attn_norm) ||
            !keep_floats(p + "post_attention_norm.weight", n_embd, l.post_attn_norm) ||
            !keep_floats(p + "ffn_norm.weight", n_embd, l.ffn_norm) ||
            !keep_floats(p + "post_ffw_norm.weight", n_embd, l.post_ffn_norm) ||
            !keep_floats(p + "attn_q_norm.weight", d, l.q_norm) ||
            !keep_floats(p + "post_norm.weight", n_embd, l.post_norm) ||
            !keep_floats(p + "layer_output_scale.weight", 1, scale))
            return fail(f.ok() ? "layer " + std::to_string(i) + ": " + check.error
                               : "missing tensor " + f.missing_name);
        l.out_scale = scale[0];
        vek_tensor* q = f.get(p + "attn_q.weight", true);
        bool tables_ok = q && check.mat(q, n_embd, int64_t(n_heads) * d);
        // Queries, keys and values go into one table, in that order, so a single product yields
        // all three. With 8 heads, 1 key/value head and width 256, rows 0 to 2047 are queries,
        // 2048 to 2303 keys and 2304 to 2559 values. A sharing layer has the query rows only.
        vek_rows qkv = vek_all_rows(q);
        std::vector<vek_tensor*> qkv_sources{q};
        if (l.own_kv) {
            if (!keep_floats(p + "attn_k_norm.weight", d, l.k_norm))
                return fail(f.ok() ? "layer " + std::to_string(i) + ": " + check.error
                                   : "missing tensor " + f.missing_name);
            vek_tensor* kt = f.get(p + "attn_k.weight", true);
            // Looked up as optional: a layer without this table uses its key weights as values.
            vek_tensor* vt = f.get(p + "attn_v.weight", false);
            tables_ok = tables_ok && kt && check.mat(kt, n_embd, int64_t(n_kv_heads) * d) &&
                        (!vt || check.mat(vt, n_embd, int64_t(n_kv_heads) * d));
            l.v_is_k = vt == nullptr;
            for (const auto& r : vek_all_rows(kt)) qkv.push_back(r);
            // Without a value table the key rows are added a second time, so the row offsets are
            // the same in both cases.
            for (const auto& r : vek_all_rows(vt ? vt : kt)) qkv.push_back(r);
            qkv_sources.push_back(kt);
            if (vt) qkv_sources.push_back(vt);
            l.slot = slots++;
        } else {
            // A sharing layer reads the memory of the last owning layers: with 20 of them, a
            // sliding layer takes slot 18 and a full one slot 19. The test below refuses a file
            // where that layer is of the other kind, since its head width and row count would not
            // match.
            const int source = l.sliding ? n_own - 2 : n_own - 1;
            const layer* from = source >= 0 ? &layers[size_t(source)] : nullptr;
            if (!from || from->slot < 0 || from->sliding != l.sliding)
                return fail("layer " + std::to_string(i) + " has no memory to share");
            l.slot = from->slot;
        }
        vek_tensor* o = f.get(p + "attn_output.weight", true);
        vek_tensor* gate = f.get(p + "ffn_gate.weight", true);
        vek_tensor* up = f.get(p + "ffn_up.weight", true);
        vek_tensor* down = f.get(p + "ffn_down.weight", true);
        vek_tensor* ig = f.get(p + "inp_gate.weight", true);
        vek_tensor* pj = f.get(p + "proj.weight", true);
        // One test covers the six lookups above and must come before gate->ne is read.
        if (!f.ok()) return fail("missing tensor " + f.missing_name);
        // The gate's row count sets the feed-forward width, and up and down must agree with it. It
        // must divide by 8 for the interleaving below; as the width of down it must also divide by
        // 32, which the plan checks.
        tables_ok = tables_ok && check.mat(o, int64_t(n_heads) * d, n_embd) && check.mat(gate, n_embd, -1) &&
                    gate->ne[1] % 8 == 0 && check.mat(up, n_embd, gate->ne[1]) &&
                    check.mat(down, gate->ne[1], n_embd) && check.mat(ig, n_embd, n_per_layer) &&
                    check.mat(pj, n_per_layer, n_embd);
        if (!tables_ok) return fail("layer " + std::to_string(i) + ": " + check.error);
        l.ffn = int(gate->ne[1]);
        ffn_max = std::max(ffn_max, l.ffn);
        // Gate and up rows alternate in groups of 8, so both halves of the same 8 neurons lie side
        // by side. For 16 neurons the order is gate 0-7, up 0-7, gate 8-15, up 8-15.
        vek_rows gu;
        for (int g = 0; g * 8 < l.ffn; ++g) {
            for (int r = 0; r < 8; ++r) gu.emplace_back(gate, g * 8 + r);
            for (int r = 0; r < 8; ++r) gu.emplace_back(up, g * 8 + r);
        }
        const bool fits = plan_of(l.qkv, qkv_sources, qkv) && plan_of(l.wo, {o}, vek_all_rows(o)) &&
                          plan_of(l.gate_up, {gate, up}, gu) && plan_of(l.down, {down}, vek_all_rows(down)) &&
                          plan_of(l.inp_gate, {ig}, vek_all_rows(ig)) && plan_of(l.proj, {pj}, vek_all_rows(pj));
        if (!fits) return fail("layer " + std::to_string(i) + " has a table our kernels do not read");
    }
    // Settings and kept weights that would turn every word score into NaN.
    if (const std::string why = unusable_value(*this); !why.empty()) return fail(why);
    // The counters a chunk's pass takes must be there (4 and 17 or 16 a layer, 4 more for the overlays
    // and 3 for the counters); the chunk's claims get as many steps, more than its walk enters (5, and
    // 21 a layer at most).
    int chunk = 4;
    // For 20 owning and 10 sharing layers this gives 4 + 20 * 24 + 10 * 23 = 714.
    for (const layer& l : layers) chunk += l.own_kv ? 24 : 23;
    counters_per_pass = chunk;
    if (counters_per_pass > work_n)
        return fail(std::to_string(counters_per_pass) + " work counters needed, " + std::to_string(work_n) + " made");
    // 9. The ring.
    context = context_in;
    // The ring holds at least 64 rows more than the window, but never more than the context. With
    // a window of 512 and no wish given, a context of 4096 yields max(576, 1024) = 1024 rows, and
    // a context of 600 yields 600.
    ring = std::min(context, std::max(window + 64, win_rows_wanted > 0 ? win_rows_wanted : 2 * window));
    // One entry for each row of a sliding layer's memory, which step 15 also sizes as ring + 1.
    ring_pos.assign(size_t(ring) + 1, -1);
    // 10.
    kv8 = kv8_wanted;
    // 11. Build every table, one at a time.
    layout_bytes = 0;
    // Only one plan's sources are needed at a time, which keeps the peak memory down. They are
    // released before the result is looked at, so a failed build releases them too.
    for (plan& pl : plans) {
        for (vek_tensor* t : pl.sources)
            if (!f.need(t)) return fail("cannot read " + t->name);
        const bool built = pl.target->build(pl.rows);
        for (vek_tensor* t : pl.sources) f.done(t);
        if (!built) return fail("a table could not be built");
        layout_bytes += pl.target->bytes;
    }
    // 12. The per-layer word table stays in the file.
    vek_tensor* ple = f.get("per_layer_token_embd.weight", true);
    // A row holds one word's values for all layers, so it is n_layers * n_per_layer wide, and the
    // row count must equal the word table's because read_ple checks a word against n_words alone.
    if (!ple || ple->type != VEK_TYPE_Q4_0 || ple->ne[0] != int64_t(n_layers) * n_per_layer || ple->ne[1] != n_words ||
        ple->ne[2] != 1)
        return fail("per-layer word table must be Q4_0 [" + std::to_string(n_layers * n_per_layer) + " x " +
                    std::to_string(n_words) + "]");
    ple_offset = f.gguf->data_offset + ple->offset;
    ple_row_bytes = ple->nb[1];
    // Rows must be packed without gaps, and the last one must end inside the file. For 30 layers
    // of 256 values a row is 7680 / 32 = 240 blocks of 18 bytes, 4320 bytes.
    if (ple_row_bytes != uint64_t(n_layers) * n_per_layer / 32 * sizeof(vek_block_q4_0) ||
        ple_offset + ple_row_bytes * uint64_t(n_words) > f.gguf->file_size)
        return fail("per-layer word table lies outside the file");
    ple_row.assign(size_t(ple_row_bytes), 0);
    // 13. A second handle for those rows.
    int open_error = 0;
    // With its own handle, the seek position that read_ple moves is independent of the loader's.
    ple_file = os_open_file(path, open_error);
    if (!ple_file) return fail("cannot open " + path + ": " + os_file_error(open_error));
    // 14.
    f.drop_data();
    // 15. Memory.
    kmem.assign(size_t(n_own), {});
    vmem.assign(size_t(n_own), {});
    kmem8.assign(size_t(n_own), {});
    vmem8.assign(size_t(n_own), {});
    kscale8.assign(size_t(n_own), {});
    vscale8.assign(size_t(n_own), {});
    for (const layer& l : layers) {
        if (!l.own_kv) continue;
        // A full layer keeps a row for every position of the context; a sliding one reuses ring +
        // 1 rows. With one key/value head of width 256 and a ring of 1024, that is 256 * 1025 =
        // 262400 values for keys and as many for values.
        const size_t rows = l.sliding ? size_t(ring) + 1 : size_t(context);
        const size_t n = size_t(n_kv_heads) * size_t(l.head_width) * rows;
        const size_t s = size_t(l.slot);
        if (kv8) {
            kmem8[s].assign(n, 0);
            vmem8[s].assign(n, 0);
            kscale8[s].assign(n / 32, 0);
            vscale8[s].assign(n / 32, 0);
        } else {
            kmem[s].assign(n, 0);
            vmem[s].assign(n, 0);
        }
    }
    // 16. Scratch.
    const size_t pl_all = size_t(n_layers) * size_t(n_per_layer);
    pl_proj_out.assign(pl_all, 0.0f);
    pl_in.assign(pl_all, 0.0f);
    // Sized for the full head width, so a sliding layer, being no wider, uses only the front part.
    qkv_out.assign(size_t(head_dim) * size_t(n_heads + 2 * n_kv_heads), 0.0f);
    attn_out.assign(size_t(n_heads) * size_t(head_dim), 0.0f);
    proj_out.assign(size_t(n_embd), 0.0f);
    ffn_act.assign(size_t(ffn_max), 0.0f);
    ffn_out.assign(size_t(n_embd), 0.0f);
    gate_out.assign(size_t(n_per_layer), 0.0f);
    hidden.assign(size_t(n_embd), 0.0f);
    stream.assign(2 * size_t(n_embd), 0.0f);
    logits.assign(size_t(n_words), 0.0f);
    for (int i = 0; i < work_n; ++i) work[i].store(0);
    // 17. The worker team.
    if (team_in) {
        // A team passed in is borrowed, so it must outlive the model's use of it; otherwise the
        // model makes and owns one with at least one member.
        team = team_in;
    } else {
        own_team = std::make_unique<vek_team>();
        own_team->start(std::max(1, threads_in));
        team = own_team.get();
    }
    // Taken from the team rather than from threads_in, since a borrowed team may have another size
    // and the scratch below needs one entry per member.
    threads = team->members();
    // 18. Each member's scratch.
    const size_t W = size_t(std::max({n_embd, ffn_max, context, n_heads * head_dim}));
    per_thread_.resize(size_t(threads));
    for (per_thread& t : per_thread_) {
        t.row.assign(size_t(n_embd), 0.0f);
        // W covers the longest of four lengths, the context among them, so a long context enlarges
        // these three buffers for every member: 131072 positions cost 3 * 512 KB = 1.5 MB each.
        t.w1.assign(W, 0.0f);
        t.w2.assign(W, 0.0f);
        t.w3.assign(W, 0.0f);
        t.lora_t.assign(448, 0.0f);
        t.a.assign(max_head, 0.0f);
        t.b.assign(max_head, 0.0f);
        t.c.assign(max_head, 0.0f);
    }
    // 19.
    std::fprintf(stderr,
                 "vek-gemma4: %d layers (%d with own memory), %d heads / %d kv, head %d/%d, window %d (rows %d), %d "
                 "words, our layout %zu MB, memory %zu MB in %d bits, %d threads\n",
                 n_layers, n_own, n_heads, n_kv_heads, head_dim_swa, head_dim, window, ring, n_words,
                 layout_bytes >> 20, kv_bytes() >> 20, kv8 ? 8 : 16, threads);
    return true;
}
