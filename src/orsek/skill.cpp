// Orsek's skill add-on: a GGUF file of low-rank corrections (A down, B up) to the layers' 4-bit tables,
// read into the skill slots, and the two halves of applying one inside the per-token and batch passes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/kit.h"
#include "orsek/orsek.h"

namespace {

constexpr int32_t max_products = 256;  // skill_ax holds the A-products of one input

enum class kind { plain, qkvg, gate_up };

struct wanted {
    const char* name;
    int32_t slot;   // index into layer::skill, in the layer's table order
    int32_t parts;  // row blocks of A
    kind how;
    const vek_q4* table;
};

// Reads one table pair into `out`. Absent pairs leave it unchanged and count as added. False with a
// reason when a present pair does not fit the table it corrects.
bool add_pair(vek_file& f, const std::string& prefix, const wanted& w, const vek_orsek& m, vek_orsek::skill_t& out,
              uint64_t& total, std::string& why) {
    const vek_tensor* ta = f.get(prefix + w.name + ".a", false);
    const vek_tensor* tb = f.get(prefix + w.name + ".b", false);
    if (!ta || !tb) return true;
    const vek_q4& T = *w.table;
    // Shapes first, so a strange file cannot make us build large tables.
    if (ta->ne[2] != 1 || ta->ne[3] != 1 || tb->ne[2] != 1 || tb->ne[3] != 1) {
        why = "its tables must be two-dimensional";
        return false;
    }
    if (ta->ne[1] < 1 || ta->ne[1] > max_products || ta->ne[1] % w.parts != 0) {
        why = ".a has " + std::to_string(ta->ne[1]) + " rows; " + std::to_string(w.parts) + " equal parts of at most " +
              std::to_string(max_products) + " rows in all are read";
        return false;
    }
    if (ta->ne[0] != T.cols) {
        why = ".a rows are " + std::to_string(ta->ne[0]) + " values wide, the table takes " + std::to_string(T.cols);
        return false;
    }
    if (tb->ne[1] != T.rows) {
        why = ".b has " + std::to_string(tb->ne[1]) + " rows, the table " + std::to_string(T.rows);
        return false;
    }
    vek_orsek::skill_t s;
    if (!s.a.build(vek_all_rows(ta)) || !s.b.build(vek_all_rows(tb))) {
        why = "its tables must be Q8_0 rows of whole blocks";
        return false;
    }
    const int32_t rank = s.a.rows / w.parts;
    if (rank != s.b.cols || rank % 8 != 0) {
        why = ".a gives rank " + std::to_string(rank) + " but .b rows are " + std::to_string(s.b.cols) +
              " values wide; equal ranks that are a multiple of 8 are read";
        return false;
    }
    const int32_t groups = s.b.padded_rows / 8;
    s.offsets.assign(size_t(groups), 0);
    // Row counts of the qkvg table's parts: queries, keys, values, gates.
    const int32_t q = m.n_heads * m.head_dim, kv = m.kv_heads * m.head_dim;
    const int32_t ends[4] = {q, q + kv, q + 2 * kv, q + 2 * kv + m.n_heads};
    for (int32_t g = 0; g < groups; ++g) {
        int32_t off = 0;
        if (w.how == kind::gate_up) {
            off = (g % 2) ? rank : 0;
        } else if (w.how == kind::qkvg) {
            int32_t part = 0;
            while (part < 4 && 8 * g >= ends[part]) ++part;
            off = rank * part;
        }
        // Every group reads `rank` A-products from its offset; they must lie within the ones A makes.
        if (off + rank > s.a.rows) {
            why = "its row groups do not line up with the table's parts";
            return false;
        }
        s.offsets[size_t(g)] = off;
    }
    total += s.a.bytes + s.b.bytes;
    out = std::move(s);
    return true;
}

}  // namespace

bool vek_orsek::load_skill(const std::string& path) {
    if (layers.empty() || !work) {
        fprintf(stderr, "vek-orsek: a skill add-on needs a loaded model\n");
        return false;
    }
    vek_file f;
    if (!f.load(path, false, false)) {
        fprintf(stderr, "vek-orsek: the skill add-on %s did not load: %s\n", path.c_str(), f.error.c_str());
        return false;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        layer& L = layers[i];
        const std::string prefix = "blk." + std::to_string(i) + ".";
        wanted list[4];
        int n = 0;
        if (L.is_conv) {
            list[n++] = {"in_proj", 0, 1, kind::plain, &L.in_proj};
            list[n++] = {"out_proj", 1, 1, kind::plain, &L.out_proj};
        } else {
            list[n++] = {"qkvg", 2, 4, kind::qkvg, &L.qkvg};
            list[n++] = {"o", 3, 1, kind::plain, &L.attn_out};
        }
        list[n++] = {"gate_up", 4, 2, kind::gate_up, &L.gate_up};
        list[n++] = {"down", 5, 1, kind::plain, &L.down};
        for (int t = 0; t < n; ++t) {
            std::string why;
            if (!add_pair(f, prefix, list[t], *this, L.skill[list[t].slot], total, why)) {
                fprintf(stderr, "vek-orsek: skill file layer %zu does not fit this brain\n", i);
                fprintf(stderr, "vek-orsek: %s%s: %s\n", prefix.c_str(), list[t].name, why.c_str());
                return false;
            }
        }
    }
    skill_ax.assign(size_t(max_products), 0.0f);
    skill_ax_batch.assign(size_t(batch_rows) * max_products, 0.0f);
    skill_on = true;
    fprintf(stderr, "vek-orsek: skill add-on %zu MB\n", size_t(total >> 20));
    return true;
}

// ---- inside the passes ----

bool vek_orsek::skill_live(const skill_t& s) const { return skill_on && skill_scale != 0.0f && s.b.rows != 0; }

void vek_orsek::skill_a_group(const skill_t& s, const float* v, int32_t g) {
    vek_q8g_group(s.a, v, 1, g, skill_ax.data() + size_t(g) * 8);
}

void vek_orsek::skill_up(const skill_t& s, int32_t g, float* out) const {
    alignas(32) float add[8];
    vek_q8g_group(s.b, skill_ax.data() + s.offsets[size_t(g)], 1, g, add);
    for (int k = 0; k < 8; ++k) out[k] = std::fma(skill_scale, add[k], out[k]);
}

void vek_orsek::skill_a_batch_item(const skill_t& s, const float* rows, size_t stride, int32_t item) {
    const int32_t groups = skill_groups(s);
    const int32_t r = item / groups, g = item % groups;
    vek_q8g_group(s.a, rows + size_t(r) * stride, 1, g,
                  skill_ax_batch.data() + size_t(r) * max_products + size_t(g) * 8);
}

void vek_orsek::skill_up_batch(const skill_t& s, int32_t g, int32_t count, float* res) const {
    alignas(32) float add[8];
    const size_t off = size_t(s.offsets[size_t(g)]);
    for (int32_t r = 0; r < count; ++r) {
        vek_q8g_group(s.b, skill_ax_batch.data() + size_t(r) * max_products + off, 1, g, add);
        float* o = res + size_t(r) * 8;
        for (int k = 0; k < 8; ++k) o[k] = std::fma(skill_scale, add[k], o[k]);
    }
}
