// Weight-table builds (8-row interleaved layouts), half-float conversion and 2 MiB allocations.
#include "runtime/tables.h"

#include "os/files.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace {

// vek_big_alloc uses this both as the alignment and as the rounding unit, so an allocation spans
// whole 2 MiB pages and the large-page advice covers all of it.
constexpr size_t big_page = size_t(2) << 20;

// The row's bytes, or null when the table has no data or the row (or plane) lies outside it.
const uint8_t* row_bytes(const vek_tensor* t, int32_t row, int32_t plane = 0) {
    if (!t || !t->data || row < 0 || plane < 0) return nullptr;
    if (t->ne[1] <= 0 || t->ne[2] <= 0 || t->ne[3] <= 0 || t->nb[1] == 0) return nullptr;
    // Rows of a contiguous table may run on into its later planes; never past its last row.
    uint64_t total = uint64_t(t->nb[1]) * uint64_t(t->ne[1] * t->ne[2] * t->ne[3]);
    // With 4 rows, 2 planes and nb[2] = 4 x nb[1], row 5 of plane 0 is taken (it is row 1 of plane
    // 1), while row 5 of plane 1 would start at row 9 of 8 and is refused.
    uint64_t at = uint64_t(row) * t->nb[1] + uint64_t(plane) * t->nb[2];
    if (at + t->nb[1] > total) return nullptr;
    return static_cast<const uint8_t*>(t->data) + at;
}

// Every row of one type and one column count, every row readable; returns the first table.
const vek_tensor* check_rows(const vek_rows& list, int32_t plane) {
    // The first table sets the type and width the others must match, so an empty list has nothing
    // to compare with and is refused.
    if (list.empty() || !list[0].first) return nullptr;
    const vek_tensor* first = list[0].first;
    for (const auto& [t, row] : list) {
        if (!t || t->type != first->type || t->ne[0] != first->ne[0]) return nullptr;
        if (!row_bytes(t, row, plane)) return nullptr;
    }
    // The builders narrow ne[0] to int32_t without checking again, so the bound has to hold here.
    if (first->ne[0] <= 0 || first->ne[0] > INT32_MAX) return nullptr;
    return first;
}

}  // namespace

// ---- half floats and allocations ----

float vek_h2f(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F;
    uint32_t frac = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        if (frac == 0) {
            bits = sign;
        } else {
            float v = float(frac) * 0x1p-24f;  // exact: a subnormal half is frac x 2^-24
            std::memcpy(&bits, &v, 4);
            bits |= sign;
        }
    } else if (exp == 31) {
        // Exponent 31 marks infinity when frac is zero and NaN otherwise; the shift keeps a NaN's
        // fraction bits, so it stays a NaN.
        bits = sign | 0x7F800000u | (frac << 13);
    } else {
        // The exponent bias goes from 15 to 127, hence 112: 0x3C00 has exponent 15, which becomes
        // 127, giving 0x3F800000, or 1.0.
        bits = sign | ((exp + 112) << 23) | (frac << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t vek_f2h(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

void* vek_big_alloc(size_t size) {
    // Without this the rounding below could wrap round and a huge request would be given a tiny
    // block.
    if (size > SIZE_MAX - big_page) return nullptr;
    size_t rounded = (size + big_page - 1) / big_page * big_page;
    // A request for nothing still gets one whole page.
    if (rounded == 0) rounded = big_page;
    void* p = os_aligned_alloc(big_page, rounded);
    os_advise_large_pages(p, rounded);
    return p;
}

void vek_big_free(void* p) { os_aligned_free(p); }

// ---- vek_q4 ----

bool vek_q4::fits(const vek_rows& list) {
    // This layout has no padding rows, unlike the two other tables: 16 rows fit, 12 do not.
    if (list.empty() || list.size() % 8 != 0 || list.size() > size_t(INT32_MAX)) return false;
    const vek_tensor* t = check_rows(list, 0);
    if (!t || (t->type != VEK_TYPE_Q4_0 && t->type != VEK_TYPE_Q4_1)) return false;
    return t->ne[0] % 32 == 0;
}

// A unit of 8 rows by 32 columns takes 128 quant bytes, 16 of scales and, with minimums, 16 more:
// 9 or 10 times 16. For 16 rows of 64 columns without minimums that is 4 units, 576 bytes.
size_t vek_q4::bytes_for(int32_t rows, int32_t cols, bool has_min) {
    return size_t(cols / 32) * (has_min ? 10 : 9) * size_t(rows / 8) * 16;
}

// Lays the table over memory the caller keeps: it must hold bytes_for() bytes, be aligned for
// uint16_t and outlive the table's use. Nothing is written to it here, and release() will not free
// it.
void vek_q4::borrow(void* mem, int32_t rows_, int32_t cols_, bool has_min_) {
    release();
    rows = rows_;
    cols = cols_;
    blocks = cols_ / 32;
    has_min = has_min_;
    bytes = bytes_for(rows_, cols_, has_min_);
    memory = mem;
    borrowed = true;
    size_t units = size_t(blocks) * size_t(rows / 8);
    quants = static_cast<uint8_t*>(mem);
    scales = reinterpret_cast<uint16_t*>(quants + units * 128);
    mins = has_min ? scales + units * 8 : nullptr;
}

bool vek_q4::build(const vek_rows& list) {
    // Checked before release(), so a refused list leaves the earlier table as it was.
    if (!fits(list)) return false;
    release();  // a table built twice lets its earlier memory go
    const vek_tensor* first = list[0].first;
    rows = int32_t(list.size());
    cols = int32_t(first->ne[0]);
    blocks = cols / 32;
    has_min = first->type == VEK_TYPE_Q4_1;
    bytes = bytes_for(rows, cols, has_min);
    memory = vek_big_alloc(bytes);
    if (!memory) {
        quants = nullptr;
        scales = mins = nullptr;
        return false;
    }
    borrowed = false;
    size_t units = size_t(blocks) * size_t(rows / 8);
    quants = static_cast<uint8_t*>(memory);
    // The three sections follow one another for the whole table, not per group; borrow() computes
    // the same offsets, and the two must stay in step.
    scales = reinterpret_cast<uint16_t*>(quants + units * 128);
    mins = has_min ? scales + units * 8 : nullptr;
    size_t block_bytes = has_min ? sizeof(vek_block_q4_1) : sizeof(vek_block_q4_0);
    for (int32_t g = 0; g < rows / 8; ++g) {
        for (int32_t b = 0; b < blocks; ++b) {
            size_t u = size_t(g) * blocks + b;
            uint8_t* unit = quants + u * 128;
            for (int r = 0; r < 8; ++r) {
                const auto& [t, row] = list[size_t(g) * 8 + r];
                const uint8_t* src = row_bytes(t, row) + size_t(b) * block_bytes;
                const uint8_t* qs;
                // Copied bytewise because a block's place in the source need not be aligned; the
                // scale stays a half float.
                std::memcpy(&scales[u * 8 + r], src, 2);
                if (has_min) {
                    std::memcpy(&mins[u * 8 + r], src + 2, 2);
                    qs = src + 4;
                } else {
                    qs = src + 2;
                }
                // Each 32-byte chunk gathers 4 bytes from all eight rows, one 256-bit register's
                // worth. For row 3, source bytes 4 to 7 (n = 1) land at unit bytes 44 to 47.
                for (int n = 0; n < 4; ++n) std::memcpy(unit + n * 32 + r * 4, qs + n * 4, 4);
            }
        }
    }
    return true;
}

// May be called repeatedly, since the pointers are cleared. The sizes keep their old values, so
// they do not tell whether a table is present.
void vek_q4::release() {
    if (memory && !borrowed) vek_big_free(memory);
    memory = nullptr;
    quants = nullptr;
    scales = mins = nullptr;
    borrowed = false;
}

// The member initialisers have already made memory null, so the release() inside the assignment
// frees nothing.
vek_q4::vek_q4(vek_q4&& o) noexcept { *this = std::move(o); }

vek_q4& vek_q4::operator=(vek_q4&& o) noexcept {
    // Moving a table onto itself would otherwise free the very memory it is to keep.
    if (this != &o) {
        release();
        rows = o.rows, cols = o.cols, blocks = o.blocks, has_min = o.has_min;
        quants = o.quants, scales = o.scales, mins = o.mins;
        memory = o.memory, bytes = o.bytes, borrowed = o.borrowed;
        // The source gives up its pointers, or both destructors would free the same block.
        o.memory = nullptr, o.quants = nullptr, o.scales = o.mins = nullptr, o.borrowed = false;
    }
    return *this;
}

// ---- vek_q8g ----

bool vek_q8g::build(const vek_rows& list, int32_t plane) {
    // Leaves room for the + 7 in the padding sum, which would otherwise overflow int32_t.
    if (list.size() > size_t(INT32_MAX) - 8) return false;
    const vek_tensor* first = check_rows(list, plane);
    if (!first || first->type != VEK_TYPE_Q8_0 || first->ne[0] % 32 != 0) return false;
    release();
    rows = int32_t(list.size());
    // 13 rows become 16, the last three being padding.
    padded_rows = (rows + 7) / 8 * 8;
    cols = int32_t(first->ne[0]);
    blocks = cols / 32;
    size_t groups = size_t(padded_rows / 8);
    // Each group takes 8 bytes per column and 8 half-float scales per block: 13 rows of 64 columns
    // need 2 x 512 + 2 x 32 = 1088 bytes.
    bytes = groups * size_t(cols) * 8 + groups * size_t(blocks) * 16;
    memory = vek_big_alloc(bytes);
    if (!memory) {
        quants = nullptr;
        scales = nullptr;
        return false;
    }
    // The copy loop visits real rows only, so this is what gives padding rows zero bytes and zero
    // scales.
    std::memset(memory, 0, bytes);
    quants = static_cast<int8_t*>(memory);
    scales = reinterpret_cast<uint16_t*>(quants + groups * size_t(cols) * 8);
    for (int32_t i = 0; i < rows; ++i) {
        size_t g = size_t(i / 8), r = size_t(i % 8);
        const uint8_t* src = row_bytes(list[i].first, list[i].second, plane);
        for (int32_t b = 0; b < blocks; ++b) {
            const uint8_t* blk = src + size_t(b) * sizeof(vek_block_q8_0);
            std::memcpy(&scales[(g * blocks + b) * 8 + r], blk, 2);
            // Row 9, block 1 of a 64-column table has g = 1 and r = 1, so it starts at (64 + 32) x
            // 8 + 1 = 769; its next column lies 8 bytes on, past the other rows of the group.
            int8_t* dst = quants + (g * size_t(cols) + size_t(b) * 32) * 8 + r;
            for (int j = 0; j < 32; ++j) dst[j * 8] = int8_t(blk[2 + j]);
        }
    }
    return true;
}

void vek_q8g::release() {
    if (memory) vek_big_free(memory);
    memory = nullptr;
    quants = nullptr;
    scales = nullptr;
}

vek_q8g::vek_q8g(vek_q8g&& o) noexcept { *this = std::move(o); }

vek_q8g& vek_q8g::operator=(vek_q8g&& o) noexcept {
    if (this != &o) {
        release();
        rows = o.rows, padded_rows = o.padded_rows, cols = o.cols, blocks = o.blocks;
        quants = o.quants, scales = o.scales, memory = o.memory, bytes = o.bytes;
        o.memory = nullptr, o.quants = nullptr, o.scales = nullptr;
    }
    return *this;
}

// ---- vek_wg ----

namespace {

// Frees the old table before allocating, so callers finish their checks first. The rows argument
// must be at most INT32_MAX - 8 for the padding sum to hold.
bool wg_alloc(vek_wg& w, int32_t rows, int32_t cols, bool is_f32) {
    w.release();
    w.rows = rows;
    w.padded_rows = (rows + 7) / 8 * 8;
    w.cols = cols;
    w.is_f32 = is_f32;
    w.bytes = uint64_t(w.padded_rows) * uint64_t(cols) * (is_f32 ? 4 : 2);
    w.data = vek_big_alloc(w.bytes);
    if (!w.data) return false;
    // All-zero bits are 0.0 in both formats, so padding rows add nothing to a product.
    std::memset(w.data, 0, w.bytes);
    return true;
}

}  // namespace

// Values are copied in their stored format; half floats are not widened.
bool vek_wg::build(const vek_rows& list) {
    if (list.size() > size_t(INT32_MAX) - 8) return false;
    const vek_tensor* first = check_rows(list, 0);
    if (!first || (first->type != VEK_TYPE_F32 && first->type != VEK_TYPE_F16)) return false;
    bool f32 = first->type == VEK_TYPE_F32;
    if (!wg_alloc(*this, int32_t(list.size()), int32_t(first->ne[0]), f32)) return false;
    for (int32_t i = 0; i < rows; ++i) {
        size_t g = size_t(i / 8), r = size_t(i % 8);
        const uint8_t* src = row_bytes(list[i].first, list[i].second);
        for (int32_t k = 0; k < cols; ++k) {
            // The index counts elements, so it serves both widths. Row 10, column 3 of 16 columns
            // goes to (16 + 3) x 8 + 2 = 154.
            size_t at = (g * size_t(cols) + size_t(k)) * 8 + r;
            if (f32)
                std::memcpy(static_cast<float*>(data) + at, src + size_t(k) * 4, 4);
            else
                std::memcpy(static_cast<uint16_t*>(data) + at, src + size_t(k) * 2, 2);
        }
    }
    return true;
}

// Only the shape is checked here; type, data and row bounds are left to the list overload.
bool vek_wg::build(const vek_tensor* table) {
    if (!table || table->ne[2] != 1 || table->ne[3] != 1 || table->ne[1] <= 0 || table->ne[1] > INT32_MAX - 8)
        return false;
    vek_rows list;
    list.reserve(size_t(table->ne[1]));
    for (int32_t i = 0; i < int32_t(table->ne[1]); ++i) list.emplace_back(table, i);
    return build(list);
}

// The input must hold rows_ x cols_ floats outside this table's own data, which is freed before
// they are read.
bool vek_wg::build(const float* values, int32_t rows_, int32_t cols_) {
    if (!values || rows_ <= 0 || cols_ <= 0 || rows_ > INT32_MAX - 8) return false;
    if (!wg_alloc(*this, rows_, cols_, true)) return false;
    float* dst = static_cast<float*>(data);
    // With 4 columns, row 9, column 2 moves from values[38] to (4 + 2) x 8 + 1 = 49.
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t k = 0; k < cols; ++k)
            dst[(size_t(i / 8) * size_t(cols) + size_t(k)) * 8 + size_t(i % 8)] = values[size_t(i) * cols + k];
    return true;
}

void vek_wg::release() {
    if (data) vek_big_free(data);
    data = nullptr;
}

vek_wg::vek_wg(vek_wg&& o) noexcept { *this = std::move(o); }

vek_wg& vek_wg::operator=(vek_wg&& o) noexcept {
    if (this != &o) {
        release();
        rows = o.rows, padded_rows = o.padded_rows, cols = o.cols, is_f32 = o.is_f32;
        data = o.data, bytes = o.bytes;
        // Ownership passes with the pointer; the source keeps its sizes but has nothing left to
        // free.
        o.data = nullptr;
    }
    return *this;
}
