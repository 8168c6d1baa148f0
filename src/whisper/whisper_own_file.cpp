// Reading whisper.bin: the header, the mel filters, the word list, then table records to the end of the
// file. Large weights become 8-bit row-group tables; a layer's query, key and value weights wait as raw
// pieces until all three are there and then become one table, and every decoder layer's cross keys and
// values one table. After the last record every shape the passes rely on is checked, so a damaged file
// fails here with a one-line reason instead of reading out of bounds later.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "os/files.h"
#include "whisper/whisper_own.h"

namespace {

// The record type codes the loader accepts. A record with another code gets a size of zero bytes
// in load, which ends the load with an error.
constexpr int32_t type_f32 = 0, type_f16 = 1, type_q8_0 = 8;

// A Q8_0 table of rows x length held in bytes, as the table builder reads it.
vek_tensor q8_source(const uint8_t* bytes, int64_t length, int64_t rows) {
    // Q8_0 packs 32 values into a block of 34 bytes, so a row of 1280 values is 40 blocks, or 1360
    // bytes. The length has to be a multiple of 32: the division would otherwise drop the tail of
    // each row. The tensor only points at the bytes, so their owner must outlive its use and must
    // not be resized meanwhile.
    vek_tensor t;
    t.type = VEK_TYPE_Q8_0;
    t.n_dims = 2;
    t.ne[0] = length;
    t.ne[1] = rows;
    t.nb[0] = 34;
    t.nb[1] = size_t(length / 32 * 34);
    t.nb[2] = t.nb[1] * size_t(rows);
    t.nb[3] = t.nb[2];
    t.data = const_cast<uint8_t*>(bytes);
    return t;
}

// Stacks the rows of the sources in the order given and builds one table from them. That order
// fixes where each source's outputs land, and the biases and scales filled in at the end of load
// follow it.
bool build_q8(vek_q8g& table, const std::vector<const vek_tensor*>& sources) {
    vek_rows rows;
    for (const vek_tensor* t : sources)
        for (int64_t r = 0; r < t->ne[1]; ++r) rows.emplace_back(t, int32_t(r));
    return table.build(rows, 0);
}

// Lets the unique_ptr in load close the file on every early return. It is not called for a null
// pointer, so a failed open needs no special case.
struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Reads strictly front to back, since every part of the file starts where the one before ended.
// Members are filled as the reading goes, so after a false return they may be half set and only
// error is meaningful. The team pointer is just stored; encode runs its job on it, so the team has
// to live as long as encodes are made.
bool vek_whisper::load(const std::string& path, vek_team* team_in) {
    team = team_in;
    int open_error = 0;
    std::unique_ptr<std::FILE, closer> file(os_open_file(path, open_error));
    if (!file) {
        error = "can't open " + path + ": " + os_file_error(open_error);
        return false;
    }
    // Kept for later: it bounds the size a record may claim before memory is taken for it, and it
    // goes into the message about a file cut short.
    uint64_t file_size = 0;
    if (!os_regular_file_size(file.get(), file_size)) {
        error = "can't read the size of " + path;
        return false;
    }
    std::FILE* f = file.get();
    // A short read counts as a failure. Zero bytes succeed without touching the file, which a word
    // of length zero relies on.
    auto read = [&](void* dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; };
    auto fail = [&](const std::string& why) {
        error = why;
        return false;
    };

    uint32_t magic = 0;
    if (!read(&magic, 4) || magic != 0x67676d6c) return fail(path + " is not a whisper.cpp model file");
    // Entries 2 to 4 are the encoder's width, heads and layers, and 6 to 8 are the decoder's. They
    // must be equal below, because one S, H and L then sizes both halves.
    int32_t head[11] = {};
    if (!read(head, sizeof head)) return fail(path + " is not a whisper.cpp model file");
    n_vocab = head[0];
    n_audio_ctx = head[1];
    n_audio_state = head[2];
    n_audio_head = head[3];
    n_audio_layer = head[4];
    n_text_ctx = head[5];
    n_mels = head[9];
    if (head[2] != head[6] || head[3] != head[7] || head[4] != head[8] || n_vocab < 51865 || n_mels != 80)
        return fail(path + ": not a many-language Whisper with matching encoder and decoder");
    // Shapes the passes and the buffers rely on.
    const int32_t S = n_audio_state, H = n_audio_head, L = n_audio_layer;
    // The order matters: H < 1 is tested before S % H divides by it, and S % H before the head
    // width S / H is used. The width must be a multiple of 32 because the weight rows are Q8_0
    // blocks. A width of 1280 with 20 heads passes, with a head width of 64. The upper limits also
    // keep later int32_t products such as 2 * L * S in range: at most 2 * 64 * 8192 = 1048576.
    if (S < 32 || S > 8192 || S % 32 || H < 1 || S % H || (S / H) % 8 || L < 1 || L > 64 || n_audio_ctx < 1 ||
        n_audio_ctx > 1500 || n_text_ctx < 8 || n_text_ctx > 4096 || n_vocab > (1 << 20))
        return fail(path + ": shapes this Whisper cannot use (width " + std::to_string(S) + ", " + std::to_string(H) +
                    " heads, " + std::to_string(L) + " layers, contexts " + std::to_string(n_audio_ctx) + " and " +
                    std::to_string(n_text_ctx) + ", " + std::to_string(n_vocab) + " words)");

    // A file that ends here was cut short (a copy or download that stopped): said so, with its size.
    auto cut_short = [&] {
        return fail(path + " is cut short: it ends in its sound filters, after " + std::to_string(file_size) +
                    " bytes");
    };
    int32_t bands = 0, length = 0;
    if (!read(&bands, 4) || !read(&length, 4)) return cut_short();
    // The sizes are compared before the filters are read, so the fixed 80 * 201 = 16080 floats
    // below are exactly what the file holds here.
    if (bands != n_mels || length != 201) return fail(path + ": unexpected mel filters");
    mel_filters.assign(size_t(80 * 201), 0.0f);
    if (!read(mel_filters.data(), mel_filters.size() * 4)) return cut_short();

    int32_t count = 0;
    // The list covers ids 0 to 50256 only. The vocabulary is larger (at least 51865), and ids from
    // 50257 up have no entry in words.
    if (!read(&count, 4) || count != 50257) return fail("unexpected word list");
    words.assign(size_t(count), {});
    for (std::string& w : words) {
        uint32_t n = 0;
        // The limit of 1 MiB per word keeps a damaged length from asking for gigabytes in the
        // resize.
        if (!read(&n, 4) || n > (1u << 20)) return fail("unexpected word list");
        w.resize(n);
        if (!read(w.data(), n)) return fail("unexpected word list");
    }
    // These ids are counted back from the end of the vocabulary, so they move with its size. With
    // 51865 words token_translate is 50358 and token_beg is 50364, which leaves 1501 ids from
    // token_beg to the last one. The minimum vocabulary checked above keeps them all past the word
    // list.
    token_translate = n_vocab - 1507;
    token_transcribe = n_vocab - 1506;
    token_solm = n_vocab - 1505;
    token_prev = n_vocab - 1504;
    token_nosp = n_vocab - 1503;
    token_not = n_vocab - 1502;
    token_beg = n_vocab - 1501;
    // Cleared first so that a second load keeps no words of the first. If a word occurs twice, the
    // later id wins.
    word_ids.clear();
    for (int32_t i = 0; i < count; ++i) word_ids[words[size_t(i)]] = i;
    const auto space = word_ids.find(" ");
    token_space = space == word_ids.end() ? -1 : space->second;
    if (token_space < 0) return fail("unexpected word list");

    // Cleared before the resize, because resize alone would keep the layers of an earlier load,
    // and a table missing from this file could then pass the shape checks with old contents. The
    // sizes stay fixed from here on, so pointers into the layers hold during the record loop.
    enc.clear();
    dec.clear();
    enc.resize(size_t(L));
    dec.resize(size_t(L));
    // Raw Q8_0 bytes waiting for their partners. The key is a kind, a layer and a part: "e3q" is
    // the query of encoder layer 3, "x3v" the cross value of decoder layer 3.
    std::map<std::string, std::vector<uint8_t>> pending;
    std::vector<uint8_t> data;
    int64_t taken = 0;
    const std::string enc_prefix = "encoder.blocks.", dec_prefix = "decoder.blocks.";

    // Joins whatever the pieces now complete.
    auto join = [&](bool encoder, int32_t layer) -> bool {
        // Runs after every layer record that was taken, whatever its field. While pieces are still
        // missing it does nothing and returns true; false means that a table could not be built.
        const std::string p = (encoder ? "e" : "d") + std::to_string(layer);
        if (pending.count(p + "q") && pending.count(p + "k") && pending.count(p + "v")) {
            // The tensors point into the buffers held by pending, so the pieces may be erased only
            // after the build. The stacked table has queries in rows 0 to S - 1, keys from S and
            // values from 2S, which is the order of the three planes encode reads.
            const vek_tensor q = q8_source(pending[p + "q"].data(), S, S), k = q8_source(pending[p + "k"].data(), S, S),
                             v = q8_source(pending[p + "v"].data(), S, S);
            vek_q8g& table = encoder ? enc[size_t(layer)].qkv : dec[size_t(layer)].qkv;
            if (!build_q8(table, {&q, &k, &v})) return false;
            for (const char* c : {"q", "k", "v"}) pending.erase(p + c);
        }
        // Encoder records never add cross pieces, so the search below would find nothing new.
        if (encoder) return true;
        std::vector<vek_tensor> parts;
        for (int32_t l = 0; l < L; ++l)
            for (const char* c : {"k", "v"}) {
                const auto it = pending.find("x" + std::to_string(l) + c);
                // The first missing piece ends the attempt, so the cross table is built only when
                // the keys and values of all L layers are in, in whatever order the file brings
                // them.
                if (it == pending.end()) return true;
                parts.push_back(q8_source(it->second.data(), S, S));
            }
        // The pointers are taken only once parts is complete, since a push_back can move the
        // elements and leave earlier pointers dangling.
        std::vector<const vek_tensor*> sources;
        for (const vek_tensor& t : parts) sources.push_back(&t);
        // Rows run layer by layer, keys before values: layer l has its keys from row 2 * l * S and
        // its values from row (2 * l + 1) * S. cross_bias and cross_scale are laid out the same
        // way.
        if (!build_q8(cross_table, sources)) return false;
        for (int32_t l = 0; l < L; ++l)
            for (const char* c : {"k", "v"}) pending.erase("x" + std::to_string(l) + c);
        return true;
    };

    for (;;) {
        int32_t rec[3];
        // Fewer than 12 bytes left ends the loop without an error of its own. Whether tables are
        // missing is settled by the count after the loop.
        if (!read(rec, sizeof rec)) break;
        const int32_t n_dims = rec[0], name_len = rec[1], ttype = rec[2];
        // Checked before use: n_dims bounds the writes into ne, and name_len the memory taken for
        // the name.
        if (n_dims < 1 || n_dims > 4 || name_len < 1 || name_len > 4096)
            return fail(path + ": a table record this Whisper does not read");
        // Dimensions the record does not give stay 1, so a vector, a matrix and a convolution
        // kernel share the same product and the same tests on ne[2].
        int64_t ne[4] = {1, 1, 1, 1};
        for (int32_t i = 0; i < n_dims; ++i) {
            int32_t v = 0;
            if (!read(&v, 4)) return fail(path + ": the file ends early");
            if (v < 1) return fail(path + ": a table record this Whisper does not read");
            ne[i] = v;
        }
        std::string name(size_t(name_len), '\0');
        if (!read(name.data(), name.size())) return fail(path + ": the file ends early");
        const int64_t values = ne[0] * ne[1] * ne[2];
        // Zero stands for a type that is not read. A float record never gives zero, as each
        // dimension is at least 1, but a Q8_0 record of fewer than 32 values does and is refused
        // too. A 1280 x 1280 Q8_0 table has 51200 blocks and takes 1740800 bytes.
        uint64_t bytes = 0;
        if (ttype == type_f32)
            bytes = uint64_t(values) * 4;
        else if (ttype == type_f16)
            bytes = uint64_t(values) * 2;
        else if (ttype == type_q8_0)
            bytes = uint64_t(values / 32) * 34;
        if (bytes == 0) return fail(name + ": a table type this Whisper does not read");
        // A table can't be larger than the whole file. Testing this before the resize stops a
        // damaged shape from asking for that much memory.
        if (bytes > file_size) return fail(name + ": the file ends early");
        data.resize(size_t(bytes));
        if (!read(data.data(), data.size())) return fail(name + ": the file ends early");

        auto floats = [&](std::vector<float>& out) -> bool {
            // Vectors must be stored as floats. Half floats are widened one by one below, so the
            // passes work with 32-bit values either way.
            if (ttype == type_q8_0) return false;
            out.resize(size_t(values));
            if (ttype == type_f32) {
                std::memcpy(out.data(), data.data(), size_t(bytes));
            } else {
                const auto* h = reinterpret_cast<const uint16_t*>(data.data());
                for (int64_t i = 0; i < values; ++i) out[size_t(i)] = vek_h2f(h[i]);
            }
            return true;
        };
        auto float_table = [&](vek_wg& table) -> bool {
            std::vector<float> v;
            // A kernel of 3 taps, 80 inputs and S outputs becomes S rows of 240 columns. The tap
            // runs fastest within a row, matching encode, which puts tap q of band b at column 3 *
            // b + q.
            return floats(v) && table.build(v.data(), int32_t(ne[2]), int32_t(ne[0] * ne[1]));
        };
        auto table8 = [&](vek_q8g& table) -> bool {
            // Only the type and the block rule are tested here; rows and columns are compared with
            // the model's shapes after the last record. The table is built at once because the
            // next record overwrites data.
            if (ttype != type_q8_0 || ne[2] != 1) return false;
            const vek_tensor t = q8_source(data.data(), ne[0], ne[1]);
            return ne[0] % 32 == 0 && build_q8(table, {&t});
        };
        auto piece = [&](const std::string& key) -> bool {
            // The exact S x S shape is required here, not later, because join describes every
            // piece as S x S without looking at the record again. A smaller piece would make the
            // build read past its bytes.
            if (ttype != type_q8_0 || ne[0] != S || ne[1] != S || ne[2] != 1) return false;
            // A copy, since data is reused for the next record while the piece waits.
            pending[key] = data;
            return true;
        };
        const std::string unusable = name + ": could not be read into vek's tables (8-bit expected)";
        const std::string not_floats = name + ": a table type this Whisper does not read";

        bool was_taken = true;
        if (name == "encoder.positional_embedding") {
            if (!floats(enc_pos)) return fail(not_floats);
        } else if (name == "encoder.conv1.weight") {
            // float_table would refuse an 8-bit kernel as well, but its message says that 8-bit
            // was expected, which is the opposite of what a kernel needs.
            if (ttype == type_q8_0) return fail(not_floats);
            if (!float_table(conv1)) return fail(unusable);
        } else if (name == "encoder.conv1.bias") {
            if (!floats(conv1_b)) return fail(not_floats);
        } else if (name == "encoder.conv2.weight") {
            if (ttype == type_q8_0) return fail(not_floats);
            if (!float_table(conv2)) return fail(unusable);
        } else if (name == "encoder.conv2.bias") {
            if (!floats(conv2_b)) return fail(not_floats);
        } else if (name == "encoder.ln_post.weight") {
            if (!floats(ln_post_w)) return fail(not_floats);
        } else if (name == "encoder.ln_post.bias") {
            if (!floats(ln_post_b)) return fail(not_floats);
        } else if (name == "decoder.positional_embedding") {
            if (!floats(dec_pos)) return fail(not_floats);
        } else if (name == "decoder.token_embedding.weight") {
            if (!table8(token_table)) return fail(unusable);
        } else if (name == "decoder.ln.weight") {
            if (!floats(dec_ln_w)) return fail(not_floats);
        } else if (name == "decoder.ln.bias") {
            if (!floats(dec_ln_b)) return fail(not_floats);
        } else if (name.rfind(enc_prefix, 0) == 0 || name.rfind(dec_prefix, 0) == 0) {
            // Both prefixes are 15 characters long, so one offset finds the layer number in either
            // kind of name, and the first letter tells them apart.
            const bool encoder = name[0] == 'e';
            const size_t at = enc_prefix.size();
            size_t dot = name.find('.', at);
            int64_t layer = -1;
            // Only one to six digits ending at the dot are converted, so stoll can't throw.
            // "encoder.blocks.12.mlp.0.weight" has its dot at 17 and gives layer 12 and field
            // "mlp.0.weight". Anything else leaves layer at -1 and the record is skipped.
            if (dot != std::string::npos && dot > at && dot - at <= 6 &&
                name.find_first_not_of("0123456789", at) == dot)
                layer = std::stoll(name.substr(at, dot - at));
            const std::string field = dot == std::string::npos ? "" : name.substr(dot + 1);
            // A layer out of range or an unknown field is passed over and not counted. Its bytes
            // were already read, so the next record still starts at the right place.
            was_taken = false;
            if (layer >= 0 && layer < L) {
                const std::string key = std::to_string(layer);
                bool known = true, ok = true, fl = false;
                // A layer's field: a float vector, an 8-bit table, or a piece of an attention table that is
                // joined once its query, key and value are all in (self-attention "e"/"d", cross "x").
                auto take = [&](const std::map<std::string, std::vector<float>*>& fs,
                                const std::map<std::string, vek_q8g*>& ts, std::map<std::string, std::string> pieces) {
                    // The self-attention names are the same in encoder and decoder and are added
                    // here; the caller's own pieces are only the cross keys and values. The map is
                    // passed by value so that it can be extended.
                    const char self = encoder ? 'e' : 'd';
                    pieces["attn.query.weight"] = self + key + "q";
                    pieces["attn.key.weight"] = self + key + "k";
                    pieces["attn.value.weight"] = self + key + "v";
                    // Three outcomes leave here: known says whether the field was recognised, ok
                    // whether it could be stored, and fl which of the two messages fits when it
                    // could not.
                    if (auto f = fs.find(field); f != fs.end()) {
                        fl = true;
                        ok = floats(*f->second);
                    } else if (auto t = ts.find(field); t != ts.end())
                        ok = table8(*t->second);
                    else if (auto q = pieces.find(field); q != pieces.end())
                        ok = piece(q->second);
                    else
                        known = false;
                };
                if (encoder) {
                    enc_layer& e = enc[size_t(layer)];
                    take({{"attn_ln.weight", &e.attn_ln_w}, {"attn_ln.bias", &e.attn_ln_b},
                          {"attn.query.bias", &e.q_b},      {"attn.value.bias", &e.v_b},
                          {"attn.out.bias", &e.out_b},      {"mlp_ln.weight", &e.mlp_ln_w},
                          {"mlp_ln.bias", &e.mlp_ln_b},     {"mlp.0.bias", &e.mlp0_b},
                          {"mlp.2.bias", &e.mlp2_b}},
                         {{"attn.out.weight", &e.out}, {"mlp.0.weight", &e.mlp0}, {"mlp.2.weight", &e.mlp2}}, {});
                } else {
                    dec_layer& d = dec[size_t(layer)];
                    // The cross query has a table of its own because it is applied apart from the
                    // cross keys and values, which encode computes for all decoder layers in one
                    // product.
                    take({{"attn_ln.weight", &d.attn_ln_w},
                          {"attn_ln.bias", &d.attn_ln_b},
                          {"attn.query.bias", &d.q_b},
                          {"attn.value.bias", &d.v_b},
                          {"attn.out.bias", &d.out_b},
                          {"cross_attn_ln.weight", &d.cross_ln_w},
                          {"cross_attn_ln.bias", &d.cross_ln_b},
                          {"cross_attn.query.bias", &d.cross_q_b},
                          {"cross_attn.value.bias", &d.cross_v_b},
                          {"cross_attn.out.bias", &d.cross_out_b},
                          {"mlp_ln.weight", &d.mlp_ln_w},
                          {"mlp_ln.bias", &d.mlp_ln_b},
                          {"mlp.0.bias", &d.mlp0_b},
                          {"mlp.2.bias", &d.mlp2_b}},
                         {{"attn.out.weight", &d.out},
                          {"cross_attn.query.weight", &d.cross_q},
                          {"cross_attn.out.weight", &d.cross_out},
                          {"mlp.0.weight", &d.mlp0},
                          {"mlp.2.weight", &d.mlp2}},
                         {{"cross_attn.key.weight", "x" + key + "k"}, {"cross_attn.value.weight", "x" + key + "v"}});
                }
                if (known) {
                    if (!ok) return fail(fl ? not_floats : unusable);
                    if (!join(encoder, int32_t(layer))) return fail(unusable);
                    was_taken = true;
                }
            }
        } else {
            was_taken = false;
        }
        if (was_taken) ++taken;
    }
    // Closed as soon as the records are done; f and read must not be used after this.
    file.reset();

    // Eleven tables stand outside the layers. An encoder layer has 15 (9 vectors, 3 tables, 3
    // pieces) and a decoder layer 24 (14 vectors, 5 tables, 5 pieces), together 39. With 32 layers
    // that makes 1259.
    const int64_t expected = int64_t(L) * 39 + 11;
    if (taken != expected)
        return fail(path + ": " + std::to_string(taken) + " of " + std::to_string(expected) + " tables found");
    // The count alone can't show this: a key stored twice and a value missing give the right
    // total, but the set never joins and its pieces remain.
    if (!pending.empty()) return fail(path + ": a query, key or value table without its others");

    // Every shape the passes read.
    auto vec_is = [&](const std::vector<float>& v, int64_t n, const std::string& what) -> bool {
        // Sets error itself, so in the chains of checks below the first mismatch stops the rest
        // and its message is the one kept. A vector never read has size 0 and fails here as well.
        if (int64_t(v.size()) == n) return true;
        error =
            path + ": " + what + " holds " + std::to_string(v.size()) + " values, " + std::to_string(n) + " expected";
        return false;
    };
    // An 8-bit or float table of rows x cols.
    auto table_is = [&](const auto& t, int64_t rows, int64_t cols, const std::string& what) -> bool {
        // Generic because the convolution tables and the 8-bit tables are different types that
        // both have rows and cols.
        if (t.rows == rows && t.cols == cols) return true;
        error = path + ": " + what + " is " + std::to_string(t.rows) + " x " + std::to_string(t.cols) + ", " +
                std::to_string(rows) + " x " + std::to_string(cols) + " expected";
        return false;
    };
    if (!vec_is(enc_pos, int64_t(n_audio_ctx) * S, "encoder.positional_embedding") ||
        !table_is(conv1, S, 3 * 80, "encoder.conv1.weight") || !vec_is(conv1_b, S, "encoder.conv1.bias") ||
        !table_is(conv2, S, 3 * int64_t(S), "encoder.conv2.weight") || !vec_is(conv2_b, S, "encoder.conv2.bias") ||
        !vec_is(ln_post_w, S, "encoder.ln_post.weight") || !vec_is(ln_post_b, S, "encoder.ln_post.bias") ||
        !vec_is(dec_pos, int64_t(n_text_ctx) * S, "decoder.positional_embedding") ||
        !table_is(token_table, n_vocab, S, "decoder.token_embedding.weight") ||
        !vec_is(dec_ln_w, S, "decoder.ln.weight") || !vec_is(dec_ln_b, S, "decoder.ln.bias") ||
        !table_is(cross_table, 2 * int64_t(L) * S, S, "the cross keys and values"))
        return false;
    // The copies and fills after this loop rely on these sizes, so they have to stay behind it.
    for (int32_t l = 0; l < L; ++l) {
        const enc_layer& e = enc[size_t(l)];
        const dec_layer& d = dec[size_t(l)];
        const std::string ep = enc_prefix + std::to_string(l) + ".", dp = dec_prefix + std::to_string(l) + ".";
        for (const auto& [v, n, what] :
             std::initializer_list<std::tuple<const std::vector<float>*, int64_t, std::string>>{
                 {&e.attn_ln_w, S, ep + "attn_ln.weight"},
                 {&e.attn_ln_b, S, ep + "attn_ln.bias"},
                 {&e.q_b, S, ep + "attn.query.bias"},
                 {&e.v_b, S, ep + "attn.value.bias"},
                 {&e.out_b, S, ep + "attn.out.bias"},
                 {&e.mlp_ln_w, S, ep + "mlp_ln.weight"},
                 {&e.mlp_ln_b, S, ep + "mlp_ln.bias"},
                 {&e.mlp0_b, 4 * int64_t(S), ep + "mlp.0.bias"},
                 {&e.mlp2_b, S, ep + "mlp.2.bias"},
                 {&d.attn_ln_w, S, dp + "attn_ln.weight"},
                 {&d.attn_ln_b, S, dp + "attn_ln.bias"},
                 {&d.q_b, S, dp + "attn.query.bias"},
                 {&d.v_b, S, dp + "attn.value.bias"},
                 {&d.out_b, S, dp + "attn.out.bias"},
                 {&d.cross_ln_w, S, dp + "cross_attn_ln.weight"},
                 {&d.cross_ln_b, S, dp + "cross_attn_ln.bias"},
                 {&d.cross_q_b, S, dp + "cross_attn.query.bias"},
                 {&d.cross_v_b, S, dp + "cross_attn.value.bias"},
                 {&d.cross_out_b, S, dp + "cross_attn.out.bias"},
                 {&d.mlp_ln_w, S, dp + "mlp_ln.weight"},
                 {&d.mlp_ln_b, S, dp + "mlp_ln.bias"},
                 {&d.mlp0_b, 4 * int64_t(S), dp + "mlp.0.bias"},
                 {&d.mlp2_b, S, dp + "mlp.2.bias"}})
            if (!vec_is(*v, n, what)) return false;
        // A joined qkv table is reported under the name of its query weight, though its 3S rows
        // hold all three parts. The feed-forward widens S to 4S in mlp0 and narrows it back in
        // mlp2.
        for (const auto& [t, rows, cols, what] :
             std::initializer_list<std::tuple<const vek_q8g*, int64_t, int64_t, std::string>>{
                 {&e.qkv, 3 * int64_t(S), S, ep + "attn.query.weight"},
                 {&e.out, S, S, ep + "attn.out.weight"},
                 {&e.mlp0, 4 * int64_t(S), S, ep + "mlp.0.weight"},
                 {&e.mlp2, S, 4 * int64_t(S), ep + "mlp.2.weight"},
                 {&d.qkv, 3 * int64_t(S), S, dp + "attn.query.weight"},
                 {&d.out, S, S, dp + "attn.out.weight"},
                 {&d.cross_q, S, S, dp + "cross_attn.query.weight"},
                 {&d.cross_out, S, S, dp + "cross_attn.out.weight"},
                 {&d.mlp0, 4 * int64_t(S), S, dp + "mlp.0.weight"},
                 {&d.mlp2, S, 4 * int64_t(S), dp + "mlp.2.weight"}})
            if (!table_is(*t, rows, cols, what)) return false;
    }

    // The key scale on queries and keys gives every product 1 / sqrt(head width).
    key_scale = powf(float(S / H), -0.25f);
    // One bias row for the joined table: query biases first, zeros for the keys, which have no
    // bias in the file, then the value biases from 2S. No scale is prepared for the encoder,
    // because encode multiplies its queries by the full 1 / sqrt(head width) itself.
    for (enc_layer& e : enc) {
        e.qkv_b.assign(size_t(3 * S), 0.0f);
        std::copy(e.q_b.begin(), e.q_b.end(), e.qkv_b.begin());
        std::copy(e.v_b.begin(), e.v_b.end(), e.qkv_b.begin() + 2 * S);
    }
    for (dec_layer& d : dec) {
        d.qkv_b.assign(size_t(3 * S), 0.0f);
        std::copy(d.q_b.begin(), d.q_b.end(), d.qkv_b.begin());
        std::copy(d.v_b.begin(), d.v_b.end(), d.qkv_b.begin() + 2 * S);
        // Queries and keys, the first 2S outputs, are each scaled by key_scale, and values keep 1.
        // With a head width of 64 key_scale is about 0.354, and the two factors multiply to 0.125,
        // which is 1 / sqrt(64).
        d.qkv_scale.assign(size_t(3 * S), 1.0f);
        std::fill(d.qkv_scale.begin(), d.qkv_scale.begin() + 2 * S, key_scale);
    }
    cross_bias.assign(size_t(2 * L) * size_t(S), 0.0f);
    cross_scale.assign(size_t(2 * L) * size_t(S), 1.0f);
    // Keys get the scale and no bias, values the bias and no scale. For k = 1 and S = 1280 the
    // scale covers entries 2560 to 3839 and the bias goes to 3840 to 5119. The decoder's cross
    // queries must bring the other key_scale factor.
    for (int32_t k = 0; k < L; ++k) {
        std::copy(dec[size_t(k)].cross_v_b.begin(), dec[size_t(k)].cross_v_b.end(),
                  cross_bias.begin() + std::ptrdiff_t(size_t(2 * k + 1) * size_t(S)));
        std::fill(cross_scale.begin() + std::ptrdiff_t(size_t(2 * k) * size_t(S)),
                  cross_scale.begin() + std::ptrdiff_t(size_t(2 * k + 1) * size_t(S)), key_scale);
    }
    // Sized once for the longest text: S floats for each layer and text position, for keys and
    // values alike. With 32 layers, 448 positions and a width of 1280 each holds 18350080 floats.
    self_k.assign(size_t(L) * size_t(n_text_ctx) * size_t(S), 0.0f);
    self_v.assign(size_t(L) * size_t(n_text_ctx) * size_t(S), 0.0f);
    return true;
}
