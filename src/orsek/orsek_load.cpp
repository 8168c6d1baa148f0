// Loading Orsek's language model: keys, shape checks, the tables rebuilt in the 4-bit layout, the
// memory and the scratch of the passes.
#include <cinttypes>
#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/kit.h"
#include "orsek/orsek.h"

namespace {

// Turns one model file into a ready engine: it reads the keys, checks table shapes against each
// other, rebuilds the 4-bit tables in the kernels' layout and sizes the memory and scratch
// buffers. The word table comes first because its width and row count are what the later checks
// compare with; the first layer of a kind then settles the tap count or the head sizes. Norms and
// the word table stay as pointers into the file's data, while the other tables are copied or
// rebuilt before that data is dropped. Buffers and counters come last, since their sizes depend on
// the finished layer list.
constexpr int32_t max_head_dim = 512;

bool is_q4(const vek_tensor* t) { return t->type == VEK_TYPE_Q4_0 || t->type == VEK_TYPE_Q4_1; }

// Tensors carry four extents, so a plain table has 1 in the last two.
bool is_2d(const vek_tensor* t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// A kept norm or kernel must be exactly n floats.
bool floats_ok(const vek_tensor* t, int64_t n) {
    // The total count is compared, not its split over dimensions. The null test matters because
    // callers store the pointer and the passes read through it much later.
    return t->type == VEK_TYPE_F32 && t->nelements() == n && t->data != nullptr;
}

// A 4-bit table of `rows` rows of `cols` values (the type itself is checked by the layout build).
bool shape_ok(const vek_tensor* t, int64_t cols, int64_t rows) {
    // Extent 0 is the row length and extent 1 the number of rows, so callers pass cols before
    // rows.
    return is_2d(t) && t->ne[0] == cols && t->ne[1] == rows;
}

}  // namespace

// Needs the layer list with is_conv settled, so load calls it after its layer loop. With 10
// convolution and 6 attention layers: 2 + 10 x 14 + 6 x 15 + 2 = 234.
int32_t vek_orsek::counters_needed() const {
    // One counter per parallel region of a batch chunk laid out with counters: 2 + 10 per convolution
    // layer + 11 per attention layer, one more per table carrying an add-on (at most 4 tables a layer).
    // The passes themselves walk claimed phases (step_claims) and take a counter only for the word scores
    // after a batch; the table bench takes one per table.
    int64_t n = 2;
    for (const layer& L : layers) n += (L.is_conv ? 10 : 11) + 4;
    n += 2;  // the word scores (once laid out as two regions of the paired pass)
    return int32_t(n);
}

// Stops at the first problem and returns false, leaving the members set so far as they are; tables
// already built are then released by the destructor. With a given team, `threads` is ignored.
bool vek_orsek::load(const std::string& path, int32_t threads, int32_t ctx, vek_team* given) {
    if (!given && threads < 1) {
        vek_load_fail(error, "vek-orsek", "%d threads asked for, at least 1 needed\n", threads);
        return false;
    }
    if (ctx < 1) {
        vek_load_fail(error, "vek-orsek", "memory length %d, at least 1 needed\n", ctx);
        return false;
    }
    if (!file.load(path, false, false)) {
        error = vek_file_reason(file);
        return false;
    }

    // The word table: input embedding and output head at once.
    // A required table that is absent has been named by the file layer ("vek: missing tensor ...").
    vek_tensor* words = file.keep("token_embd.weight", true);
    if (!words) return false;
    if (words->type != VEK_TYPE_Q6_K) {
        vek_load_fail(error, "vek-orsek", "word table must be Q6_K\n");
        return false;
    }
    // Q6_K packs 256 values to a block and the passes use n_embd / 256 as the block count. A width
    // of 0 passes the remainder test, hence the separate lower bound. The upper bounds come before
    // both extents are narrowed to 32 bits.
    if (!is_2d(words) || words->ne[0] % 256 != 0 || words->ne[0] < 256 || words->ne[1] < 1 ||
        words->ne[0] > INT32_MAX || words->ne[1] > INT32_MAX) {
        vek_load_fail(error, "vek-orsek",
                      "word table of %" PRId64 " rows of %" PRId64 " values; rows must be a multiple of 256 values\n",
                      words->ne[1], words->ne[0]);
        return false;
    }
    // The passes read rows from here long after load, at word_rows + id x word_row_bytes, which is
    // why this table was taken with keep.
    word_rows = static_cast<const uint8_t*>(words->data);
    word_row_bytes = words->nb[1];
    n_embd = int32_t(words->ne[0]);
    n_vocab = int32_t(words->ne[1]);

    // Every id of the word list must have a row in the word table.
    const gguf_kv* list = file.key("tokenizer.ggml.tokens");
    if (list && list->type == GGUF_TYPE_ARRAY) {
        uint64_t listed = list->arr_n;
        // Fewer words than rows is accepted; the extra rows merely have no listed word. A file
        // without a list array skips this check.
        if (listed > uint64_t(n_vocab)) {
            vek_load_fail(error, "vek-orsek", "the word list has %" PRIu64 " words but the word table only %d rows\n",
                          listed, n_vocab);
            return false;
        }
    }

    vek_tensor* onorm = file.keep("output_norm.weight", true);
    if (!onorm) return false;
    if (!floats_ok(onorm, n_embd)) {
        vek_load_fail(error, "vek-orsek", "output_norm.weight must be %d floats\n", n_embd);
        return false;
    }
    out_norm = static_cast<const float*>(onorm->data);
    // Optional, and its length cannot be checked yet: it depends on the head length, which is
    // settled at the first attention layer.
    vek_tensor* freqs = file.keep("rope_freqs.weight", false);
    if (!file.ok()) {
        error = vek_file_reason(file);
        return false;
    }

    eps = file.key_f("orsek.attention.layer_norm_rms_epsilon", 1e-5f);
    rope_base = file.key_f("orsek.rope.freq_base", 1000000.0f);
    rope_base_swa = file.key_f("orsek.rope.freq_base_swa", 10000.0f);
    // The integer keys are read as 64-bit values so that their ranges can be tested before they
    // are narrowed.
    int64_t win = file.key_i("orsek.attention.sliding_window", 0);
    int64_t l_cache = file.key_i("orsek.shortconv.l_cache", 7);
    // The two head defaults multiply to 16 x 128 = 2048, so a file with attention layers that
    // lacks both keys loads only if its width is 2048.
    int64_t heads = file.key_i("orsek.attention.head_count", 16);
    int64_t key_len = file.key_i("orsek.attention.key_length", 128);
    int64_t blocks = file.key_i("orsek.block_count", 0);

    if (win < 0 || win > INT32_MAX) {
        vek_load_fail(error, "vek-orsek", "sliding window of %" PRId64 " rows\n", win);
        return false;
    }
    window = int32_t(win);
    // Each layer has at least its four norms, so the table count bounds the layer count.
    const int64_t n_tables = int64_t(file.gguf->tensors.size());
    // Tested before the count sizes any vector, so a damaged key cannot ask for a huge allocation.
    if (blocks < 0 || blocks > n_tables) {
        vek_load_fail(error, "vek-orsek", "orsek.block_count is %" PRId64 " but the file holds %" PRId64 " tables\n",
                      blocks, n_tables);
        return false;
    }
    std::vector<bool> slides(size_t(blocks), false);
    const gguf_kv* pat = file.key("orsek.attention.sliding_window_pattern");
    if (pat && pat->type == GGUF_TYPE_ARRAY) {
        int32_t et = pat->arr_type;
        // arr_data is counted in bytes and the accepted element types take one byte, so the
        // smaller of the two numbers is a valid element count. Other types are refused below
        // before any element is read.
        uint64_t n = std::min<uint64_t>(pat->arr_n, pat->arr_data.size());
        if (et == GGUF_TYPE_BOOL || et == GGUF_TYPE_UINT8 || et == GGUF_TYPE_INT8) {
            const uint8_t* bits = pat->arr_data.data();
            // The pattern is indexed by layer number, convolution layers included. Layers past its
            // end keep false: with 24 layers and 10 entries, layers 10 to 23 do not slide.
            for (uint64_t i = 0; i < n && i < uint64_t(blocks); ++i) slides[i] = bits[i] != 0;
        } else {
            vek_load_fail(error, "vek-orsek", "orsek.attention.sliding_window_pattern is not an array of booleans\n");
            return false;
        }
    }

    layers.resize(size_t(blocks));
    // These stay 0 if no layer sets them, and the buffer sizes further down then come out as 0
    // too.
    conv_keep = 0;
    n_ff = 0;
    kv_heads = 0;
    n_heads = 0;
    head_dim = 0;
    // Tap and head keys are judged at the first layer that uses them, so a model without such
    // layers is not refused for their values.
    bool conv_checked = false, heads_checked = false;
    // The last layer that set the feed-forward width or the kv head count, -1 before the first;
    // later layers are compared with it and the message names it.
    int32_t ff_layer = -1, kv_layer = -1, attn_count = 0;
    uint64_t table_bytes = 0;

    for (int32_t i = 0; i < int32_t(blocks); ++i) {
        layer& L = layers[size_t(i)];
        std::string pre = "blk." + std::to_string(i) + ".";
        auto name = [&](const char* s) { return pre + s; };

        // Addresses of the layer's pointer fields, in the same order as the names below, so one
        // loop can fill all four.
        const float** norms[4] = {&L.attn_norm, &L.post_attn_norm, &L.ffn_norm, &L.post_ffn_norm};
        const char* norm_names[4] = {"attn_norm.weight", "post_attention_norm.weight", "ffn_norm.weight",
                                     "post_ffw_norm.weight"};
        for (int n = 0; n < 4; ++n) {
            vek_tensor* t = file.keep(name(norm_names[n]), true);
            if (!t) return false;
            if (!floats_ok(t, n_embd)) {
                vek_load_fail(error, "vek-orsek", "layer %d: %s must be %d floats\n", i, norm_names[n], n_embd);
                return false;
            }
            *norms[n] = static_cast<const float*>(t->data);
        }

        bool built = true;
        // The presence of this kernel alone makes the layer a convolution layer; without it the
        // attention tables are required.
        if (vek_tensor* kern = file.get(name("shortconv.conv.weight"), false)) {
            L.is_conv = true;
            if (!conv_checked) {
                // At least 2 taps leave at least one kept row; the passes write the newest row at
                // index conv_keep - 1, which would be negative with 1 tap.
                if (l_cache < 2 || l_cache > 4096) {
                    vek_load_fail(error, "vek-orsek",
                                  "layer %d: a short convolution of %" PRId64
                                  " taps (orsek.shortconv.l_cache); 2 to 4096 are read\n",
                                  i, l_cache);
                    return false;
                }
                // The current row is not part of the state: 7 taps keep 6 earlier rows, and tap
                // row 6 weighs the current one.
                conv_keep = int32_t(l_cache - 1);
                conv_checked = true;
            }
            if (kern->type != VEK_TYPE_F32 || !is_2d(kern) || kern->ne[0] != l_cache || kern->ne[1] != n_embd ||
                kern->data == nullptr) {
                vek_load_fail(error, "vek-orsek",
                              "layer %d: shortconv.conv.weight must be %" PRId64 " x %d floats (taps x channels)\n", i,
                              l_cache, n_embd);
                return false;
            }
            const float* kw = static_cast<const float*>(kern->data);
            const int32_t taps = int32_t(l_cache);
            std::vector<float>& w = conv_taps.emplace_back(size_t(taps) * size_t(n_embd), 0.0f);
            // The file stores the taps of one channel together; the copy stores the channels of
            // one tap together, so the passes can run along channels. With 7 taps and 2048
            // channels, tap 2 of channel 5 moves from 5 x 7 + 2 = 37 to 2 x 2048 + 5 = 4101.
            for (int32_t j = 0; j < n_embd; ++j)
                for (int32_t t = 0; t < taps; ++t) w[size_t(t) * n_embd + j] = kw[size_t(j) * taps + t];
            // The layer borrows this copy's storage, so the vector must not be resized afterwards.
            L.conv_w = w.data();

            vek_tensor* in = file.get(name("shortconv.in_proj.weight"), true);
            vek_tensor* out = file.get(name("shortconv.out_proj.weight"), true);
            if (!in || !out) return false;
            // Three outputs per channel, in runs of n_embd: the first and third are multiplied to
            // feed the convolution, and the second scales its result.
            if (!shape_ok(in, n_embd, 3 * int64_t(n_embd))) {
                vek_load_fail(error, "vek-orsek", "layer %d: shortconv.in_proj.weight must be %d rows of %d values\n",
                              i, 3 * n_embd, n_embd);
                return false;
            }
            if (!shape_ok(out, n_embd, n_embd)) {
                vek_load_fail(error, "vek-orsek", "layer %d: shortconv.out_proj.weight must be %d rows of %d values\n",
                              i, n_embd, n_embd);
                return false;
            }
            // The build stands left of && so that it runs even after an earlier failure; the
            // result is judged once, at the end of the layer.
            built = L.in_proj.build(vek_all_rows(in)) && built;
            built = L.out_proj.build(vek_all_rows(out)) && built;
        } else {
            L.is_conv = false;
            if (!heads_checked) {
                if (key_len < 2 || key_len > max_head_dim || key_len % 2 != 0) {
                    vek_load_fail(error, "vek-orsek",
                                  "layer %d: heads of %" PRId64
                                  " values (orsek.attention.key_length); an even length up to %d is read\n",
                                  i, key_len, max_head_dim);
                    return false;
                }
                // The lower bound is needed beside the remainder test, because 0 and -8 also leave
                // remainder 0. The gate table has one row per head, and products are handed out in
                // groups of 8 rows.
                if (heads < 8 || heads % 8 != 0 || heads * key_len != n_embd) {
                    vek_load_fail(error, "vek-orsek",
                                  "layer %d: %" PRId64 " heads of %" PRId64
                                  " values; a multiple of 8 heads that together make the width %d is read\n",
                                  i, heads, key_len, n_embd);
                    return false;
                }
                n_heads = int32_t(heads);
                head_dim = int32_t(key_len);
                // One float per pair of values in a head: 64 for heads of 128.
                if (freqs && !floats_ok(freqs, head_dim / 2)) {
                    vek_load_fail(error, "vek-orsek", "rope_freqs.weight must be %d floats\n", head_dim / 2);
                    return false;
                }
                heads_checked = true;
            }
            vek_tensor* tk = file.get(name("attn_k.weight"), true);
            vek_tensor* tq = file.get(name("attn_q.weight"), true);
            vek_tensor* tv = file.get(name("attn_v.weight"), true);
            vek_tensor* tg = file.get(name("attn_gate.weight"), true);
            vek_tensor* to = file.get(name("attn_output.weight"), true);
            if (!tk || !tq || !tv || !tg || !to) return false;
            // The key table's row count decides the number of kv heads. Requiring at least one
            // whole head keeps the divisor kvh below from being 0.
            if (!is_2d(tk) || tk->ne[0] != n_embd || tk->ne[1] % head_dim != 0 || tk->ne[1] < head_dim) {
                vek_load_fail(error, "vek-orsek",
                              "layer %d: attn_k.weight must be whole heads of %d rows of %d values\n", i, head_dim,
                              n_embd);
                return false;
            }
            // For example, 512 rows with heads of 128 give 4 kv heads, so 16 query heads share
            // them 4 to one.
            int32_t kvh = int32_t(tk->ne[1] / head_dim);
            if (n_heads % kvh != 0) {
                vek_load_fail(error, "vek-orsek", "layer %d: %d heads cannot share %d kv heads\n", i, n_heads, kvh);
                return false;
            }
            // One kv_heads sizes the memory of all attention layers, so they have to agree.
            if (kv_layer >= 0 && kvh != kv_heads) {
                vek_load_fail(error, "vek-orsek", "layer %d has %d kv heads, layer %d has %d\n", i, kvh, kv_layer,
                              kv_heads);
                return false;
            }
            kv_heads = kvh;
            kv_layer = i;
            const int64_t qrows = int64_t(n_heads) * head_dim, kvrows = int64_t(kv_heads) * head_dim;
            struct {
                const vek_tensor* t;
                const char* what;
                int64_t cols, rows;
            } want[] = {{tq, "attn_q.weight", n_embd, qrows},
                        {tv, "attn_v.weight", n_embd, kvrows},
                        {tg, "attn_gate.weight", n_embd, n_heads},
                        {to, "attn_output.weight", qrows, n_embd}};
            for (const auto& w : want) {
                if (!shape_ok(w.t, w.cols, w.rows)) {
                    vek_load_fail(error, "vek-orsek", "layer %d: %s must be %" PRId64 " rows of %" PRId64 " values\n",
                                  i, w.what, w.rows, w.cols);
                    return false;
                }
            }
            vek_rows qkvg_list;
            // Stacked so that one product yields queries, keys, values and gates in a single
            // output row. Readers of that row depend on this order. With 16 heads of 128 and 4 kv
            // heads it is 2048 + 512 + 512 + 16 = 3088 values.
            for (const vek_tensor* t : {tq, tk, tv, tg}) {
                vek_rows part = vek_all_rows(t);
                qkvg_list.insert(qkvg_list.end(), part.begin(), part.end());
            }
            built = L.qkvg.build(qkvg_list) && built;
            built = L.attn_out.build(vek_all_rows(to)) && built;
            vek_tensor* qn = file.keep(name("attn_q_norm.weight"), true);
            vek_tensor* kn = file.keep(name("attn_k_norm.weight"), true);
            if (!qn || !kn) return false;
            if (!floats_ok(qn, head_dim) || !floats_ok(kn, head_dim)) {
                vek_load_fail(error, "vek-orsek",
                              "layer %d: attn_q_norm.weight and attn_k_norm.weight must be %d floats\n", i, head_dim);
                return false;
            }
            L.q_norm = static_cast<const float*>(qn->data);
            L.k_norm = static_cast<const float*>(kn->data);
            L.sliding = slides[size_t(i)];
            // Counts attention layers alone and indexes k and v: in the order convolution,
            // attention, convolution, attention, the two get 0 and 1.
            L.attn_index = attn_count++;
        }

        vek_tensor* tg = file.get(name("ffn_gate.weight"), true);
        vek_tensor* tu = file.get(name("ffn_up.weight"), true);
        vek_tensor* td = file.get(name("ffn_down.weight"), true);
        if (!tg || !tu || !td) return false;
        // A row of ffn_down is this many values long, and 4-bit blocks hold 32 values, so the
        // width must fill whole blocks.
        if (!is_2d(tg) || tg->ne[1] < 32 || tg->ne[1] % 32 != 0 || tg->ne[1] > INT32_MAX) {
            vek_load_fail(error, "vek-orsek",
                          "layer %d: ffn_gate.weight has %" PRId64
                          " rows; a feed-forward width that is a multiple of 32 is read\n",
                          i, tg->ne[1]);
            return false;
        }
        int32_t ff = int32_t(tg->ne[1]);
        // The feed-forward buffers are shared by all layers and sized from the one n_ff.
        if (ff_layer >= 0 && ff != n_ff) {
            vek_load_fail(error, "vek-orsek", "layer %d has a feed-forward width of %d, layer %d of %d\n", i, ff,
                          ff_layer, n_ff);
            return false;
        }
        n_ff = ff;
        ff_layer = i;
        if (!shape_ok(tg, n_embd, n_ff) || !shape_ok(tu, n_embd, n_ff)) {
            vek_load_fail(error, "vek-orsek",
                          "layer %d: ffn_gate.weight and ffn_up.weight must be %d rows of %d values\n", i, n_ff,
                          n_embd);
            return false;
        }
        if (!shape_ok(td, n_ff, n_embd)) {
            vek_load_fail(error, "vek-orsek", "layer %d: ffn_down.weight must be %d rows of %d values\n", i, n_embd,
                          n_ff);
            return false;
        }
        vek_rows gu;
        gu.reserve(size_t(2 * n_ff));
        // Gate and up rows alternate in groups of 8, so the two factors of 8 outputs lie side by
        // side. Groups 2 and 3 hold gate rows 8 to 15 and up rows 8 to 15, which together make
        // feed-forward values 8 to 15.
        for (int32_t r = 0; r < n_ff; r += 8) {
            for (int32_t k = 0; k < 8; ++k) gu.emplace_back(tg, r + k);
            for (int32_t k = 0; k < 8; ++k) gu.emplace_back(tu, r + k);
        }
        built = L.gate_up.build(gu) && built;
        built = L.down.build(vek_all_rows(td)) && built;
        // Catches any build of this layer that failed, and requires the gate table itself to be in
        // one of the two 4-bit types.
        if (!built || !is_q4(tg)) {
            vek_load_fail(error, "vek-orsek", "layer %d has a table our kernels do not read\n", i);
            return false;
        }
        for (const vek_q4* t : {&L.in_proj, &L.out_proj, &L.qkvg, &L.attn_out, &L.gate_up, &L.down})
            table_bytes += t->bytes;
    }
    // The length was checked in the attention branch, so without an attention layer the pointer is
    // left null rather than set unchecked.
    rope_freqs = (freqs && heads_checked) ? static_cast<const float*>(freqs->data) : nullptr;
    if (!heads_checked) {
        // No attention layer: the head keys are never used; keep the rotary code's sizes sane.
        n_heads = 0;
        head_dim = 0;
    }

    // Has to follow the last build, which still reads the file's tables. From here on, only tables
    // taken with keep may be read through their pointers.
    file.drop_data();

    n_ctx = ctx;
    // Room for the full n_ctx in sliding layers too. A length of 4096 with 4 kv heads of 128 takes
    // 2097152 values, 4 MiB, for keys and the same for values. The product starts as size_t so it
    // does not overflow 32 bits.
    k.assign(size_t(attn_count), std::vector<uint16_t>(size_t(n_ctx) * kv_heads * head_dim, 0));
    v.assign(size_t(attn_count), std::vector<uint16_t>(size_t(n_ctx) * kv_heads * head_dim, 0));
    // Indexed by layer number, unlike k and v; attention layers keep an empty entry. The zeros
    // stand for the rows before the first one.
    conv.assign(layers.size(), {});
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].is_conv) conv[i].assign(size_t(conv_keep) * n_embd, 0.0f);

    // A given team is borrowed, so it must outlive this object. The member count is then taken
    // from the team, not from `threads`.
    if (given) {
        team = given;
    } else {
        team = &own_team;
        own_team.start(threads);
    }
    n_threads = team->members();
    per_thread.clear();
    per_thread.resize(size_t(n_threads));
    // One size covers the different uses: the attention scores need n_ctx floats, the norms
    // n_embd. The passes rely on this to avoid allocating.
    const size_t wide = size_t(std::max({n_embd, n_ff, n_ctx}));
    for (struct per_thread& p : per_thread) {
        p.x.assign(size_t(n_embd), 0.0f);
        p.normed.assign(wide, 0.0f);
        p.scores.assign(wide, 0.0f);
        p.conv_out.assign(wide, 0.0f);
    }
    const size_t att_n = size_t(n_heads) * head_dim;
    mix.assign(3 * size_t(n_embd), 0.0f);
    qkvg.assign(att_n + 2 * size_t(kv_heads) * head_dim + size_t(n_heads), 0.0f);
    att.assign(att_n, 0.0f);
    blk_out.assign(size_t(n_embd), 0.0f);
    ffn.assign(size_t(n_ff), 0.0f);
    ffn_out.assign(size_t(n_embd), 0.0f);
    hidden.assign(size_t(n_embd), 0.0f);
    logits.assign(size_t(n_vocab), 0.0f);
    pos = 0;

    n_work = counters_needed();
    work.reset(new counter[size_t(n_work)]);

    fprintf(stderr,
            "vek-orsek: %d layers (%d attention, %d heads / %d kv x %d, window %d), %d words, our layout %zu MB, "
            "%d threads\n",
            int32_t(blocks), attn_count, n_heads, kv_heads, head_dim, window, n_vocab, size_t(table_bytes >> 20),
            n_threads);
    return true;
}

// The layout tables are freed by hand. A layer builds four of the six, and a failed load may leave
// fewer, so release is also called on tables that were never built.
vek_orsek::~vek_orsek() {
    for (layer& L : layers) {
        for (vek_q4* t : {&L.in_proj, &L.out_proj, &L.qkvg, &L.attn_out, &L.gate_up, &L.down}) t->release();
        for (skill_t& s : L.skill) {
            s.a.release();
            s.b.release();
        }
    }
}
