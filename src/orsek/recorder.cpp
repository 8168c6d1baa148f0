// Orsek's input recorder: the settings from the environment, and rows appended as little-endian halves.
#include "orsek/recorder.h"

#include <algorithm>
#include <cstdlib>

#include "os/paths.h"
#include "runtime/tables.h"

namespace {

// The leading decimal number of a text; `def` when there is none.
int64_t read_number(const char* text, int64_t def) {
    if (!text) return def;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // No digits were consumed: "x" gives def, while "8x" gives 8.
    if (end == text) return def;
    return int64_t(v);  // out of range: strtoll's limit, which every rule below still handles
}

}  // namespace

vek_recorder* vek_recorder::get() {
    if (stand_in) return stand_in;
    // Initialised once even with several threads calling, and a null result is kept too, so later
    // changes to the environment have no effect.
    static vek_recorder* const made =
        make(std::getenv("VEK_REC"), std::getenv("VEK_REC_EVERY"), std::getenv("VEK_REC_SLOT"));
    return made;
}

vek_recorder* vek_recorder::make(const char* dir, const char* every, const char* slot) {
    if (!dir || !*dir) return nullptr;
    vek_recorder* r = new vek_recorder;
    r->dir = dir;
    // At least 1, since rows() takes positions modulo this value.
    r->every = std::max<int64_t>(1, read_number(every, 1));
    // An unset slot records all kinds, but one set to text without a number becomes 0, the `in`
    // kind.
    const int64_t s = slot ? read_number(slot, 0) : -1;
    // Clamped before narrowing: 9 becomes 5, which matches no kind, and -7 becomes -1.
    r->slot = int32_t(std::clamp<int64_t>(s, -1, kinds));
    fprintf(stderr, "vek-orsek: recording table inputs to %s, one position in %lld\n", r->dir.c_str(),
            static_cast<long long>(r->every));
    return r;
}

const char* vek_recorder::kind_name(int32_t kind) {
    static const char* const names[kinds] = {"in", "conv_out", "attn_out", "ffn_in", "ffn_down"};
    return kind >= 0 && kind < kinds ? names[kind] : "?";
}

std::string vek_recorder::path(int32_t layer, int32_t kind) const {
    return dir + "/L" + std::to_string(layer) + "." + kind_name(kind) + ".f16";
}

void vek_recorder::rows(int32_t layer, int32_t kind, const float* v, int32_t width, int32_t n, uint64_t stride,
                        int64_t first) {
    // Filtering before the open means no file is created for a kind that isn't selected.
    if (slot >= 0 && kind != slot) return;
    if (layer < 0 || kind < 0 || kind >= kinds || width < 0) return;
    const size_t at = size_t(layer) * kinds + size_t(kind);
    // Grows by whole layers: layer 2, kind 3 is index 13 and makes the size 15.
    if (files.size() < at + 1) files.resize(size_t(layer) * kinds + kinds, nullptr);
    // Taken after the resize, which could move the elements; assigning f keeps the file open for
    // later calls.
    FILE*& f = files[at];
    if (!f) {
        const std::string p = path(layer, kind);
        // Append mode keeps rows from earlier runs.
        f = os_fopen(p, "ab");
        if (!f) {
            fprintf(stderr, "vek-orsek: cannot write %s\n", p.c_str());
            std::exit(1);
        }
    }
    halves.resize(size_t(width));
    for (int32_t i = 0; i < n; ++i) {
        const int64_t p = first + i;
        // With every = 4, first = 6 and n = 5, only position 8 is written.
        if (p % every != 0) continue;
        const float* x = v + size_t(i) * stride;
        for (int32_t d = 0; d < width; ++d) {
            const uint16_t h = vek_f2h(x[d]);
            // Little-endian whatever the host: two bytes, low first.
            reinterpret_cast<uint8_t*>(&halves[size_t(d)])[0] = uint8_t(h & 0xFF);
            // 1.0 is 0x3C00 as a half, stored as 00 3C.
            reinterpret_cast<uint8_t*>(&halves[size_t(d)])[1] = uint8_t(h >> 8);
        }
        std::fwrite(halves.data(), sizeof(uint16_t), size_t(width), f);
    }
    // Flushed on each call, so finished rows don't wait in the stdio buffer of a recorder that is
    // never destroyed.
    std::fflush(f);
}

vek_recorder::~vek_recorder() {
    for (FILE* f : files)
        if (f) std::fclose(f);
}
