// The two loaders of changes on top of the weights: a low-rank add-on file ("MLRA") and the overlays on
// the feed-forward neurons (a what-if mask, a neuron edit "MEDT", a transplant "MOVL"/"MOVA"/"MOVX").
// Each reads the whole file into fresh lists and swaps them into the model only when every check
// passed, so a refused file leaves the earlier add-on or overlay in place. Sizes are computed in 64 bits
// against the bytes the file holds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gemma/gemma4.h"
#include "os/files.h"

namespace {

// A cursor over a file's bytes; every read checks the room left.
struct reader {
    // The reader borrows the bytes, so the vector must outlive it and must not change while it is
    // in use.
    const std::vector<uint8_t>& bytes;
    // Must never pass the end of the bytes: left() subtracts unsigned numbers and would wrap to a
    // huge room.
    uint64_t at = 0;
    uint64_t left() const { return uint64_t(bytes.size()) - at; }
    template <class T>
    bool get(T& v) {
        // A failed read leaves both the cursor and v as they were. The copy goes through memcpy
        // because a value may start at any offset, aligned or not.
        if (left() < sizeof(T)) return false;
        std::memcpy(&v, bytes.data() + at, sizeof(T));
        at += sizeof(T);
        return true;
    }
    // n values of T into out, when they fit.
    template <class T>
    bool get_n(std::vector<T>& out, uint64_t n) {
        // Dividing the room, rather than multiplying n, keeps a huge n from overflowing past the
        // check. With 10 bytes left and 4-byte values, n may be at most 2. The check comes before
        // the resize, so a false count in a file can't ask for more memory than the file's own
        // size.
        if (n > left() / sizeof(T)) return false;
        out.resize(size_t(n));
        // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
        if (n) std::memcpy(out.data(), bytes.data() + at, size_t(n) * sizeof(T));
        at += n * sizeof(T);
        return true;
    }
};

// Reads an open file whole, in pieces of 64 KiB, and closes it; false on a read error.
bool read_all(std::FILE* f, std::vector<uint8_t>& out) {
    uint8_t piece[65536];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) out.insert(out.end(), piece, piece + n);
    // fread gives 0 both at the end and on an error, so only ferror tells them apart, and it has
    // to be asked before the close.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// FNV-1a in 64 bits: each byte is xored in, then the hash is multiplied by the prime modulo 2^64,
// so the order of the bytes counts too.
uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// Needs the model's layers loaded, since each entry is measured against them. The header is magic,
// version, layer count, rank, scale and entry count; each entry is four int32 (layer, part, in,
// out) followed by its two matrices.
bool vek_gemma4::adapter_from(const std::string& file_path) {
    int err = 0;
    std::FILE* f = os_open_file(file_path, err);
    if (!f) {
        std::fprintf(stderr, "vek-gemma4: can't open add-on %s: %s\n", file_path.c_str(), os_file_error(err).c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    // Returns false itself, so each failed check can report and leave in one statement.
    auto refuse = [&](const char* why) {
        std::fprintf(stderr, "vek-gemma4: add-on %s doesn't fit this model (%s)\n", file_path.c_str(), why);
        return false;
    };
    if (!read_all(f, bytes)) return refuse("not an add-on file");
    reader r{bytes};
    char magic[4];
    int32_t version = 0, file_layers = 0, rank = 0, entries = 0;
    float scale = 0.0f;
    if (!r.get(magic) || std::memcmp(magic, "MLRA", 4) != 0) return refuse("not an add-on file");
    if (!r.get(version)) return refuse("not an add-on file");
    if (version != 1) return refuse("version");
    if (!r.get(file_layers)) return refuse("not an add-on file");
    if (file_layers != n_layers) return refuse("made for another number of layers");
    if (!r.get(rank)) return refuse("not an add-on file");
    // size_batch gives b_lora room for 7 parts of 64 rows of 64 values, and run_batch places rows
    // by this rank, so a larger rank would write past the end.
    if (rank < 8 || rank > 64 || rank % 8) return refuse("rank (a multiple of 8 up to 64)");
    if (!r.get(scale) || !r.get(entries)) return refuse("not an add-on file");
    // Zero entries pass: the add-on then has no terms for any part.
    if (!std::isfinite(scale) || entries < 0) return refuse("scale or entries");

    // Indexed by layer, then part. A part whose `in` stays 0 has no terms, and run_batch skips it.
    std::vector<std::array<lora, 7>> fresh(static_cast<size_t>(n_layers));
    for (int32_t e = 0; e < entries; ++e) {
        int32_t head[4];
        if (!r.get(head)) return refuse("cut short");
        const int32_t L = head[0], part = head[1], in = head[2], out = head[3];
        if (L < 0 || L >= n_layers || part < 0 || part > 6) return refuse("a layer or part this model hasn't");
        const layer& l = layers[size_t(L)];
        // Parts 1 and 2 are k and v. A layer without its own has no such rows in its qkv product
        // for the terms to be added to.
        if ((part == 1 && !l.own_kv) || (part == 2 && (!l.own_kv || l.v_is_k)))
            return refuse("k or v on a layer that has none");
        // Head width differs between layers, so the sizes are worked out per entry. With 8 heads
        // of 256, q is 2048.
        const int q = n_heads * l.head_width, kv = n_kv_heads * l.head_width;
        // Rows follow the part numbers run_batch uses: 0 to 2 are q, k and v, 3 the attention
        // output, 4 and 5 the gate and up products, 6 the down product.
        const int shape[7][2] = {{n_embd, q},     {n_embd, kv},    {n_embd, kv},   {q, n_embd},
                                 {n_embd, l.ffn}, {n_embd, l.ffn}, {l.ffn, n_embd}};
        // From here on `in` and `out` equal the model's own sizes, so a negative number from the
        // file can't reach the unsigned products below.
        if (in != shape[part][0] || out != shape[part][1]) return refuse("a part's size");
        lora& p = fresh[size_t(L)][size_t(part)];
        if (p.in != 0) return refuse("a part twice");
        if (!r.get_n(p.a, uint64_t(rank) * uint64_t(in)) || !r.get_n(p.b, uint64_t(out) * uint64_t(rank)))
            return refuse("cut short");
        // Set only after both matrices are read; a non-zero `in` is also what marks the part as
        // taken for the duplicate check.
        p.in = in;
        p.out = out;
    }
    if (r.left() != 0) return refuse("bytes after the last entry");
    // Nothing below can refuse. The lists, rank and scale are used together by a pass, so they
    // change together.
    addons = std::move(fresh);
    addon_rank = rank;
    addon_scale = scale;
    addon_id = fnv1a64(bytes);
    // A loaded add-on's id is never 0.
    if (addon_id == 0) addon_id = 1;
    std::fprintf(stderr, "vek-gemma4: add-on %s, rank %d, %d parts, %.1f MB\n", file_path.c_str(), rank, entries,
                 double(bytes.size()) / 1e6);
    return true;
}

bool vek_gemma4::mask_from(const std::string& file_path) {
    int err = 0;
    std::FILE* f = os_open_file(file_path, err);
    if (!f) {
        std::fprintf(stderr, "vek-gemma4: can't open mask %s: %s\n", file_path.c_str(), os_file_error(err).c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    // The result is kept until the tag has been looked at, so that a refusal can name the kind of
    // file.
    const bool read = read_all(f, bytes);
    const bool transplant_file =
        bytes.size() >= 4 && (std::memcmp(bytes.data(), "MOVL", 4) == 0 || std::memcmp(bytes.data(), "MOVA", 4) == 0 ||
                              std::memcmp(bytes.data(), "MOVX", 4) == 0);
    const bool edit_file = bytes.size() >= 4 && std::memcmp(bytes.data(), "MEDT", 4) == 0;
    auto refuse = [&] {
        std::fprintf(stderr, "vek-gemma4: %s %s doesn't fit this model\n",
                     transplant_file ? "transplant"
                     : edit_file     ? "neuron edit"
                                     : "mask",
                     file_path.c_str());
        return false;
    };
    if (!read) return refuse();
    reader r{bytes};
    uint32_t file_layers = 0;
    const size_t NL = size_t(n_layers);
    std::vector<std::vector<int32_t>> zero(NL);
    std::vector<std::vector<std::pair<int32_t, float>>> scaled(NL), added(NL);

    if (transplant_file) {
        // Only "MOVX" carries flags, a gain and a td list per layer; the other two go straight
        // from the layer count to the layers.
        const bool compressed = bytes[3] == 'X';
        r.at = 4;
        uint32_t flags = 0;
        float gain = 1.0f;
        if (!r.get(file_layers) || file_layers != uint32_t(n_layers)) return refuse();
        if (compressed && (!r.get(flags) || !r.get(gain) || !std::isfinite(gain) || gain < 1.0f)) return refuse();
        std::vector<transplant> fresh(NL);
        int used = 0, top = 0;
        for (size_t L = 0; L < NL; ++L) {
            uint32_t rank = 0, width = 0;
            // The width is checked even for rank 0, as such a layer still stores both numbers, and
            // nothing more.
            if (!r.get(rank) || !r.get(width) || rank > 256 || width != uint32_t(layers[L].ffn)) return refuse();
            transplant& t = fresh[L];
            t.rank = int(rank);
            if (rank == 0) continue;
            // ta and tb hold one row of `width` values per rank: rank 4 on 2048 neurons makes 8192
            // values each. tc holds one value per neuron.
            if (!r.get_n(t.ta, uint64_t(rank) * width) || !r.get_n(t.tb, uint64_t(rank) * width) ||
                !r.get_n(t.tc, width))
                return refuse();
            if (!std::all_of(t.tc.begin(), t.tc.end(), [](float v) { return std::isfinite(v); })) return refuse();
            // The comparison is false for NaN, so this turns down NaN as well as negative values.
            if (compressed &&
                (!r.get_n(t.td, width) || !std::all_of(t.td.begin(), t.td.end(), [](float v) { return v >= 0.0f; })))
                return refuse();
            ++used;
            top = std::max(top, int(rank));
        }
        if (r.left() != 0) return refuse();
        zero_lists.clear();
        scale_lists.clear();
        add_lists.clear();
        transplants = std::move(fresh);
        answers_only = bytes[3] == 'A' || (compressed && (flags & 1u));
        transplant_gain = compressed ? gain : 1.0f;
        // Sized for the largest rank of any layer: run_batch writes one code per rank into its
        // thread's list, so these must grow along with the transplants.
        transplant_tmp.assign(size_t(top), 0.0f);
        for (per_thread& t : per_thread_) t.codes.assign(size_t(top), 0.0f);
        ++overlay_version;
        overlay_on = true;
        std::fprintf(stderr, "vek-gemma4: team transplant, %d layers, rank up to %d%s%s\n", used, top,
                     answers_only ? ", his answers only" : "", compressed ? ", compressed" : "");
        return true;
    }

    if (edit_file) {
        r.at = 4;
        if (!r.get(file_layers) || file_layers != uint32_t(n_layers)) return refuse();
        size_t all = 0;
        for (size_t L = 0; L < NL; ++L) {
            uint32_t count = 0;
            // Bounds the loop by the layer's width before any entry is read.
            if (!r.get(count) || count > uint32_t(layers[L].ffn)) return refuse();
            for (uint32_t i = 0; i < count; ++i) {
                int32_t neuron = 0;
                float factor = 0.0f, value = 0.0f;
                if (!r.get(neuron) || !r.get(factor) || !r.get(value)) return refuse();
                if (neuron < 0 || neuron >= layers[L].ffn || !std::isfinite(factor) || !std::isfinite(value))
                    return refuse();
                // A factor of 1 or a value of 0 changes nothing and is not stored. An entry with
                // factor 2 and value 0.5 enters both lists, and run_batch scales before it adds:
                // an activation of 3 becomes 6.5.
                if (factor != 1.0f) scaled[L].emplace_back(neuron, factor);
                if (value != 0.0f) added[L].emplace_back(neuron, value);
            }
            // Counts the file's entries, including those that change nothing.
            all += count;
        }
        if (r.left() != 0) return refuse();
        zero_lists.clear();
        scale_lists = std::move(scaled);
        add_lists = std::move(added);
        ++overlay_version;
        overlay_on = true;
        std::fprintf(stderr, "vek-gemma4: neuron edit, %zu neurons\n", all);
        return true;
    }

    // A what-if mask: a byte per neuron; bytes after the last layer are not read.
    if (!r.get(file_layers) || file_layers != uint32_t(n_layers)) return refuse();
    size_t all = 0, silent = 0, n_scaled = 0;
    for (size_t L = 0; L < NL; ++L) {
        uint32_t width = 0;
        // The room for the whole row is checked here, which keeps the direct indexing below within
        // the bytes.
        if (!r.get(width) || width != uint32_t(layers[L].ffn) || r.left() < width) return refuse();
        for (uint32_t j = 0; j < width; ++j) {
            // 0 silences the neuron, 1 leaves it alone, and any other byte is a factor in tenths:
            // 5 gives 0.5, 25 gives 2.5, and 255 the largest, 25.5.
            const uint8_t b = bytes[size_t(r.at + j)];
            if (b == 0)
                zero[L].push_back(int32_t(j));
            else if (b != 1)
                scaled[L].emplace_back(int32_t(j), float(b) / 10.0f);
        }
        r.at += width;
        all += width;
        silent += zero[L].size();
        n_scaled += scaled[L].size();
    }
    zero_lists = std::move(zero);
    scale_lists = std::move(scaled);
    // A mask has no values to add, so those of an earlier neuron edit must go.
    add_lists.clear();
    ++overlay_version;
    overlay_on = true;
    std::fprintf(stderr, "vek-gemma4: what-if mask, %zu of %zu neurons give nothing (%.1f%%), %zu scaled\n", silent,
                 all, all ? 100.0 * double(silent) / double(all) : 0.0, n_scaled);
    return true;
}
