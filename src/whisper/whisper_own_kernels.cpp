// The recogniser's two products on its worker team: float rows times an 8-bit row-group table (mm) and
// times a float row-group table (mmf), each as a job of its own or as phases of a larger job. Input rows
// are packed into blocks of 12 (6 for two to six rows; one row is used as it is) once, the blocks
// claimed; output columns are claimed in groups of 8 table rows (runs of consecutive groups for one or a
// few rows, so each member's reads stream; pairs of groups over a run of blocks for 12-row blocks), so
// each output is written by one member from one tile and the results do not depend on the member count.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "runtime/kit.h"
#include "runtime/per_thread.h"
#include "runtime/team.h"
#include "whisper/whisper_own.h"

namespace {

// GELU of 8 values: u = ((x 0.044715) x) x + x (the last fused) times sqrt(2 / pi), tanh u from the
// exp-minus-one of 2u in double, then (t + 1) (x / 2).
inline __m256 gelu8(__m256 x) {
    const __m256 u = _mm256_mul_ps(_mm256_fmadd_ps(_mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.044715f)), x), x, x),
                                   _mm256_set1_ps(0.7978846f));
    __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(u)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(u, 1));
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d elo = vek_exp_parts4(_mm256_mul_pd(two, lo), true),
                  ehi = vek_exp_parts4(_mm256_mul_pd(two, hi), true);
    lo = _mm256_div_pd(elo, _mm256_add_pd(elo, two));
    hi = _mm256_div_pd(ehi, _mm256_add_pd(ehi, two));
    const __m256 t = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    return _mm256_mul_ps(_mm256_add_ps(t, _mm256_set1_ps(1.0f)), _mm256_mul_ps(x, _mm256_set1_ps(0.5f)));
}

// Lays out rows [b m, b m + m) of n rows of K floats column by column (rows past n as zeros).
void pack_block(const float* x, int32_t n, int32_t K, int32_t m, int32_t b, float* dest) {
    for (int32_t r = 0; r < m; ++r) {
        const int32_t i = b * m + r;
        const float* row = x + size_t(i) * size_t(K);
        for (int32_t c = 0; c < K; ++c) dest[size_t(c) * size_t(m) + size_t(r)] = i < n ? row[c] : 0.0f;
    }
}

}  // namespace

namespace whisper_own {

float gelu(float x) {
    float v[8] = {x};
    _mm256_storeu_ps(v, gelu8(_mm256_loadu_ps(v)));
    return v[0];
}

void row_groups(const vek_q8g& table, const row16& x, int32_t g0, int32_t g1, float* out, const float* bias,
                const float* scale, int32_t mode) {
    alignas(32) float tile[16];
    for (int32_t p = g0; p < g1; p += 2) {  // two groups at a time: two streams of the table in flight
        const int32_t pe = std::min(g1, p + 2);
        vek_q8g_groups16(table, x.hi, x.lo, x.scales, p, pe, tile);
        for (int32_t g = p; g < pe; ++g) {
            const int32_t j0 = 8 * g, valid = std::min(8, table.rows - j0);
            const float* t = tile + 8 * (g - p);
            float* o = out + (j0 - 8 * g0);
            if (valid == 8) {
                __m256 v = _mm256_load_ps(t);
                if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j0));
                if (scale) v = _mm256_mul_ps(v, _mm256_loadu_ps(scale + j0));
                if (mode == 2) v = gelu8(v);
                if (mode == 1) v = _mm256_add_ps(_mm256_loadu_ps(o), v);
                _mm256_storeu_ps(o, v);
                continue;
            }
            for (int32_t s = 0; s < valid; ++s) {  // the table's last group: only its real rows
                float v = t[s];
                if (bias) v += bias[j0 + s];
                if (scale) v *= scale[j0 + s];
                if (mode == 2) v = gelu(v);
                o[s] = mode == 1 ? o[s] + v : v;
            }
        }
    }
}

}  // namespace whisper_own

namespace {

// The calling thread's room for two float panels of K columns (32-byte aligned).
float* panels(int32_t K) {
    struct room {
        std::vector<float> v;
    };
    auto& r = vek_per_thread<room>().v;
    const size_t need = size_t(K) * 16 + 8;
    if (r.size() < need) r.resize(need);
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(r.data()) + 31) & ~uintptr_t(31));
}

}  // namespace

namespace {

// Twelve-row input blocks against two groups at once from float panels of their columns (the same sums
// as the twelve-input kernels, bit for bit), the blocks taken in runs that stay in a core's cache while
// pairs of groups pass over them (a pair's panels are made again per run: a sliver of the work, where
// streaming a long input from the shared cache once per pair is not). The members claim the pairs of a
// run one at a time, so one held up by the machine takes fewer; the last group of an odd count goes
// over every block alone. panel(g, room) gives group g's panel (made in room, K x 8 floats, or found
// elsewhere), alone(g, block, tile) one group's tile, emit(g, b, tile) finishes and writes a tile;
// ready() runs before a member's first item.
template <class Ready, class Panel, class Alone, class Emit>
void panel_pairs(vek_phase_walk& walk, int32_t K, int32_t B, int32_t G, const float* input, size_t run_bytes,
                 Ready&& ready, Panel&& panel, Alone&& alone, Emit&& emit) {
    const size_t block = size_t(12) * size_t(K);
    const int32_t most = int32_t(std::clamp<size_t>(run_bytes / (block * sizeof(float)), 1, size_t(B)));
    const int32_t runs = (B + most - 1) / most, run = (B + runs - 1) / runs, pairs = G / 2;
    const int32_t items = runs * pairs + G % 2;
    float* room = panels(K);
    alignas(32) float tile[12 * 8], tile2[12 * 8];
    walk.items(items, 1, ready, [&](int32_t item, int32_t) {
        if (item == runs * pairs) {
            for (int32_t b = 0; b < B; ++b) {
                alone(G - 1, input + size_t(b) * block, tile);
                emit(G - 1, b, tile);
            }
            return;
        }
        const int32_t b0 = item / pairs * run, b1 = std::min(B, b0 + run), g = 2 * (item % pairs);
        const float* p0 = panel(g, room);
        const float* p1 = panel(g + 1, room + size_t(K) * 8);
        for (int32_t b = b0; b < b1; ++b) {
            vek_panels_x12(p0, p1, input + size_t(b) * block, K, tile, tile2);
            emit(g, b, tile);
            emit(g + 1, b, tile2);
        }
    });
}

// The tile of m-row input block b against group g (rows i x 8 + lane) of an N-row table, finished (bias,
// scale, GELU) and written out as `opt` asks.
void finish_tile(float* tile, int32_t g, int32_t b, int32_t m, int32_t n, int32_t N, float* out, const float* bias,
                 const vek_whisper::mm_opt& opt) {
    const int32_t j0 = 8 * g, valid = std::min(8, N - j0);
    // The group's bias and scale (lanes past the table's rows keep the tile's value), and where
    // its columns of row i start: plain rows N apart, or rows of one plane P apart.
    alignas(32) float add8[8] = {}, mul8[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int32_t s = 0; s < valid; ++s) {
        if (bias) add8[s] = bias[j0 + s];
        if (opt.scale) mul8[s] = opt.scale[j0 + s];
    }
    const __m256 add = _mm256_load_ps(add8), mul = _mm256_load_ps(mul8);
    const size_t P = size_t(opt.plane),
                 first = P ? P * size_t(n) * (size_t(j0) / P) + size_t(j0) % P : size_t(j0),
                 stride = P ? P : size_t(N);
    const int32_t rows = std::min(m, n - b * m);
    for (int32_t r = 0; r < rows; ++r) {
        __m256 v = _mm256_load_ps(tile + r * 8);
        if (bias) v = _mm256_add_ps(v, add);
        if (opt.scale) v = _mm256_mul_ps(v, mul);
        if (!opt.out16 && opt.mode == 2) v = gelu8(v);
        _mm256_store_ps(tile + r * 8, v);
    }
    if (opt.out_blocked) {  // m = 12: the block's rows of these columns are 8 runs of 12 values
        float* dest = out + size_t(b) * 12 * size_t(N) + 12 * size_t(j0);
        for (int32_t s = 0; s < valid; ++s)
            for (int32_t r = 0; r < rows; ++r) {
                float& o = dest[12 * s + r];
                o = opt.mode == 1 ? o + tile[r * 8 + s] : tile[r * 8 + s];
            }
        return;
    }
    for (int32_t r = 0; r < rows; ++r) {
        const size_t at = first + size_t(b * m + r) * stride;
        const float* v = tile + r * 8;
        if (opt.out16) {
            if (valid == 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(opt.out16 + at),
                                 _mm256_cvtps_ph(_mm256_load_ps(v), _MM_FROUND_TO_NEAREST_INT));
            else
                for (int32_t s = 0; s < valid; ++s) opt.out16[at + size_t(s)] = vek_f2h(v[s]);
        } else if (valid == 8) {
            __m256 o = _mm256_load_ps(v);
            if (opt.mode == 1) o = _mm256_add_ps(_mm256_loadu_ps(out + at), o);
            _mm256_storeu_ps(out + at, o);
        } else {
            for (int32_t s = 0; s < valid; ++s)
                out[at + size_t(s)] = opt.mode == 1 ? out[at + size_t(s)] + v[s] : v[s];
        }
    }
}

// Rows per input block of a product: 12 (always, for blocked rows), or 6 for two to six plain rows, or
// the one row as it is.
int32_t block_rows(int32_t n, bool blocked) { return blocked ? 12 : n == 1 ? 1 : n <= 6 ? 6 : 12; }

}  // namespace

size_t vek_whisper::pack_floats(int32_t K, int32_t n, bool blocked) {
    const int32_t m = block_rows(n, blocked);
    return m == 1 ? 0 : size_t(K) * size_t((n + m - 1) / m) * size_t(m);
}

void vek_whisper::mm(const vek_q8g& table, const float* x, int32_t n, float* out, const float* bias,
                     const mm_opt& opt) {
    const size_t need = opt.in_blocked ? 0 : pack_floats(table.cols, n, opt.out_blocked);
    if (scratch.size() < need) scratch.resize(need);
    mm_claims.reset(2);  // the packing of the input blocks, then the products
    team->run([&](int32_t w) {
        vek_phase_walk walk(*team, mm_claims, "vek-whisper");
        mm_phases(w, walk, table, x, n, out, bias, opt);
    });
}

void vek_whisper::mm_phases(int32_t member, vek_phase_walk& walk, const vek_q8g& table, const float* x, int32_t n,
                            float* out, const float* bias, const mm_opt& opt) {
    const int32_t N = table.rows, K = table.cols, G = (N + 7) / 8;
    const int32_t m = block_rows(n, opt.in_blocked || opt.out_blocked);
    const int32_t B = (n + m - 1) / m;
    const auto start = std::chrono::steady_clock::now();
    const bool pack = m > 1 && !opt.in_blocked;
    const size_t block = size_t(m) * size_t(K);
    if (pack)
        walk.items(B, 1, [] {}, [&](int32_t b, int32_t) { pack_block(x, n, K, m, b, scratch.data() + size_t(b) * block); });
    // Member 0 counts the 12-row products' packing from its start to its first product.
    auto packed = [&] {
        if (pack && member == 0 && m == 12) pack_ms += whisper_own::ms_since(start);
    };
    const float* input = pack ? scratch.data() : x;
    auto emit = [&](int32_t g, int32_t b, float* tile) { finish_tile(tile, g, b, m, n, N, out, bias, opt); };
    if (m == 12) {
        auto panel = [&](int32_t g, float* room) -> const float* {
            vek_q8g_panel(table, g, room);
            return room;
        };
        auto alone = [&](int32_t g, const float* in, float* tile) { vek_q8g_group(table, in, m, g, tile); };
        panel_pairs(walk, K, B, G, input, mm_run_bytes, packed, panel, alone, emit);
        if (member == 0) {
            mm_ms += whisper_own::ms_since(start);
            mm_gmac += double(N) * double(K) * double(n) / 1e9;
        }
        return;
    }
    alignas(32) float tile[12 * 8];
    // One or a few rows: runs of consecutive groups (each member's reads stream), claimed.
    const int32_t per = std::max(1, G / (16 * std::max(1, team->run_members())));
    walk.items(G, per, packed, [&](int32_t g0, int32_t g1) {
        for (int32_t g = g0; g < g1; ++g)
            for (int32_t b = 0; b < B; ++b) {
                vek_q8g_group(table, input + size_t(b) * block, m, g, tile);
                emit(g, b, tile);
            }
    });
}

void vek_whisper::mmf(const vek_wg& table, const float* x, int32_t n, float* out, const float* bias, int32_t mode) {
    const size_t need = pack_floats(table.cols, n, true);
    if (scratch.size() < need) scratch.resize(need);
    mm_claims.reset(2);  // blocks to pack, then groups
    team->run([&](int32_t) {
        vek_phase_walk walk(*team, mm_claims, "vek-whisper");
        mmf_phases(walk, table, x, n, out, bias, mode);
    });
}

void vek_whisper::mmf_phases(vek_phase_walk& walk, const vek_wg& table, const float* x, int32_t n, float* out,
                             const float* bias, int32_t mode) {
    const int32_t N = table.rows, K = table.cols, G = (N + 7) / 8, B = (n + 11) / 12;
    const size_t block = size_t(12) * size_t(K);
    walk.items(B, 1, [] {}, [&](int32_t b, int32_t) { pack_block(x, n, K, 12, b, scratch.data() + size_t(b) * block); });
    // A float table's groups are panels as they stand; a half table's are made into float panels.
    auto panel = [&](int32_t g, float* room) -> const float* {
        const size_t at = size_t(g) * size_t(K) * 8;
        if (table.is_f32) return static_cast<const float*>(table.data) + at;
        const uint16_t* h = static_cast<const uint16_t*>(table.data) + at;
        for (int32_t c = 0; c < K; ++c)
            _mm256_store_ps(room + size_t(c) * 8,
                            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + size_t(c) * 8))));
        return room;
    };
    auto alone = [&](int32_t g, const float* in, float* tile) { vek_wg_group12(table, in, g, tile); };
    vek_whisper::mm_opt opt;
    opt.mode = mode;
    auto emit = [&](int32_t g, int32_t b, float* tile) { finish_tile(tile, g, b, 12, n, N, out, bias, opt); };
    panel_pairs(walk, K, B, G, scratch.data(), mm_run_bytes, [] {}, panel, alone, emit);
}

float whisper_own::largest(const float* x, int32_t from, int32_t to) {
    constexpr float minus_inf = -std::numeric_limits<float>::infinity();
    __m256 a = _mm256_set1_ps(minus_inf), b = a;
    int32_t i = from;
    for (; i + 16 <= to; i += 16) {
        a = _mm256_max_ps(_mm256_loadu_ps(x + i), a);  // a NaN loaded gives the second operand
        b = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), b);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(a, b));
    float m = minus_inf;
    for (float v : lanes) m = std::max(m, v);
    for (; i < to; ++i) m = std::max(m, x[i]);
    return m;
}

void whisper_own::log_probs(const float* L, int32_t n, float* logp) {
    constexpr float minus_inf = -std::numeric_limits<float>::infinity();
    const float m = largest(L, 0, n);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 inf = _mm256_set1_ps(-minus_inf);
    // Eight scores from i, past n barred; and which of them are finite (|x| < inf: false for both
    // infinities and for NaN, as std::isfinite).
    auto eight = [&](int32_t i, __m256& finite) {
        __m256 v;
        if (i + 8 <= n) {
            v = _mm256_loadu_ps(L + i);
        } else {
            alignas(32) float tail[8];
            for (int32_t j = 0; j < 8; ++j) tail[j] = i + j < n ? L[i + j] : minus_inf;
            v = _mm256_load_ps(tail);
        }
        finite = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), inf, _CMP_LT_OQ);
        return v;
    };
    double total = 0.0;
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0;
        const __m256 top = _mm256_set1_ps(m);
        for (int32_t i = 0; i < n; i += 8) {
            __m256 finite;
            const __m256 v = eight(i, finite);
            if (_mm256_movemask_ps(finite) == 0) continue;  // all barred: their exponentials are 0
            const __m256 x = _mm256_and_ps(vek_exp_float8(_mm256_sub_ps(v, top)), finite);
            s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
            s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
        }
        alignas(32) double part[4];
        _mm256_store_pd(part, _mm256_add_pd(s0, s1));
        total = (part[0] + part[2]) + (part[1] + part[3]);
    }
    const __m256 shift = _mm256_set1_ps(float(std::log(total)) + m), barred = _mm256_set1_ps(minus_inf);
    for (int32_t i = 0; i < n; i += 8) {
        __m256 finite;
        const __m256 v = eight(i, finite);
        _mm256_storeu_ps(logp + i, _mm256_blendv_ps(barred, _mm256_sub_ps(v, shift), finite));
    }
}
