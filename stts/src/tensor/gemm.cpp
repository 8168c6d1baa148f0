#include "tensor/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/per_thread.h"

namespace stts::tensor {

namespace {

// The first `count` (0 to 8) lanes.
inline __m256i first_lanes(size_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// ---- A B: tiles of up to 6 rows by up to 16 columns, a broadcast of A times a row of B ---------------------

constexpr size_t nn_rows = 6, nn_cols = 16;

// The thread's copies of A and B in tile order, kept between calls.
struct Panels {
    std::vector<float> a, b;
};

// B's rows, and whether a chunk of `width` columns of them lies (nearly) back to back in memory.
struct EvenRows {
    const float* b;
    size_t ldb;
    const float* row(size_t p) const { return b + p * ldb; }
    bool dense(size_t width) const { return ldb <= 2 * width; }
};

struct ListedRows {
    const float* b;
    const size_t* offsets;
    const float* row(size_t p) const { return b + offsets[p]; }
    bool dense(size_t) const { return false; }
};

// R rows by V vectors of 8 columns; with Masked, the last vector holds only the lanes in `mask`.
template <int R, int V, bool Masked, class Rows>
void nn_tile(size_t k, const float* a, size_t a_row, size_t a_col, const Rows& rows, size_t j, float* c, size_t ldc,
             __m256i mask) {
    __m256 acc[R][V];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[i][v] = _mm256_setzero_ps();
    size_t at[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) at[i] = static_cast<size_t>(i) * a_row;
    const float* ap = a;
    for (size_t p = 0; p < k; ++p, ap += a_col) {
        const float* br = rows.row(p) + j;
        __m256 bv[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            bv[v] = Masked && v == V - 1 ? _mm256_maskload_ps(br + 8 * v, mask) : _mm256_loadu_ps(br + 8 * v);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const __m256 av = _mm256_broadcast_ss(ap + at[i]);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) acc[i][v] = _mm256_fmadd_ps(av, bv[v], acc[i][v]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        float* cr = c + i * ldc + j;
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            if (Masked && v == V - 1)
                _mm256_maskstore_ps(cr + 8 * v, mask, acc[i][v]);
            else
                _mm256_storeu_ps(cr + 8 * v, acc[i][v]);
        }
    }
}

template <int R, class Rows>
void nn_tile_cols(size_t width, size_t k, const float* a, size_t a_row, size_t a_col, const Rows& rows, size_t j,
                  float* c, size_t ldc) {
    if (width == 16) return nn_tile<R, 2, false>(k, a, a_row, a_col, rows, j, c, ldc, __m256i{});
    if (width > 8) return nn_tile<R, 2, true>(k, a, a_row, a_col, rows, j, c, ldc, first_lanes(width - 8));
    if (width == 8) return nn_tile<R, 1, false>(k, a, a_row, a_col, rows, j, c, ldc, __m256i{});
    nn_tile<R, 1, true>(k, a, a_row, a_col, rows, j, c, ldc, first_lanes(width));
}

template <class Rows>
void nn_tile_rows(size_t r, size_t width, size_t k, const float* a, size_t a_row, size_t a_col, const Rows& rows,
                  size_t j, float* c, size_t ldc) {
    switch (r) {
        case 1:
            return nn_tile_cols<1>(width, k, a, a_row, a_col, rows, j, c, ldc);
        case 2:
            return nn_tile_cols<2>(width, k, a, a_row, a_col, rows, j, c, ldc);
        case 3:
            return nn_tile_cols<3>(width, k, a, a_row, a_col, rows, j, c, ldc);
        case 4:
            return nn_tile_cols<4>(width, k, a, a_row, a_col, rows, j, c, ldc);
        case 5:
            return nn_tile_cols<5>(width, k, a, a_row, a_col, rows, j, c, ldc);
        default:
            return nn_tile_cols<6>(width, k, a, a_row, a_col, rows, j, c, ldc);
    }
}

template <class Rows>
void nn(size_t m, size_t n, size_t k, const float* a, size_t a_row, size_t a_col, const Rows& rows, float* c,
        size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    // B in column chunks that stay in the second-level cache while every row tile of A passes over them.
    // With several row tiles, a chunk whose rows lie far apart in memory (a few columns of a weight matrix
    // with long rows, or a convolution's taps) is first copied tile by tile (16 columns, p-major), so its
    // rows do not fight over the cache's sets. A strided A (a transposed operand) read by several column
    // tiles is copied once, row tile by row tile (p-major, its rows side by side).
    const size_t fit = (256 * 1024 / sizeof(float)) / k / nn_cols * nn_cols;
    const size_t chunk = std::max(fit, nn_cols);
    const bool pack_b = m > nn_rows && !rows.dense(std::min(chunk, n)), pack_a = a_col != 1 && n > nn_cols;
    Panels& panels = vek_per_thread<Panels>();
    std::vector<float>& a_panel = panels.a;
    std::vector<float>& b_panel = panels.b;
    if (pack_a) {
        a_panel.resize(m * k);
        for (size_t i = 0; i < m; i += nn_rows) {
            const size_t r = std::min(nn_rows, m - i);
            float* dst = a_panel.data() + i * k;
            for (size_t p = 0; p < k; ++p)
                for (size_t q = 0; q < r; ++q) dst[p * r + q] = a[(i + q) * a_row + p * a_col];
        }
    }
    for (size_t j0 = 0; j0 < n; j0 += chunk) {
        const size_t j1 = std::min(n, j0 + chunk);
        if (pack_b) {
            b_panel.resize((j1 - j0 + nn_cols - 1) / nn_cols * nn_cols * k);
            // Row by row, with the rows a few ahead on their way: B's rows may be far apart.
            constexpr size_t ahead = 8;
            for (size_t p = 0; p < k; ++p) {
                if (p + ahead < k) {
                    const char* next = reinterpret_cast<const char*>(rows.row(p + ahead) + j0);
                    for (size_t byte = 0; byte < (j1 - j0) * sizeof(float); byte += 64)
                        _mm_prefetch(next + byte, _MM_HINT_T0);
                }
                const float* src = rows.row(p);
                float* dst = b_panel.data() + p * nn_cols;
                size_t j = j0;
                for (; j + nn_cols <= j1; j += nn_cols, dst += nn_cols * k) {
                    _mm256_storeu_ps(dst, _mm256_loadu_ps(src + j));
                    _mm256_storeu_ps(dst + 8, _mm256_loadu_ps(src + j + 8));
                }
                if (j < j1) {  // the last tile, zero-filled past the end
                    const size_t w = j1 - j;
                    _mm256_storeu_ps(dst, _mm256_maskload_ps(src + j, first_lanes(std::min<size_t>(w, 8))));
                    _mm256_storeu_ps(dst + 8,
                                     w > 8 ? _mm256_maskload_ps(src + j + 8, first_lanes(w - 8)) : _mm256_setzero_ps());
                }
            }
        }
        for (size_t i = 0; i < m; i += nn_rows) {
            const size_t r = std::min(nn_rows, m - i);
            const float* ai = pack_a ? a_panel.data() + i * k : a + i * a_row;
            const size_t ar = pack_a ? 1 : a_row, ac = pack_a ? r : a_col;
            float* ci = c + i * ldc;
            size_t j = j0;
            if (!pack_b && r <= 2) {
                // One or two rows (a convolution with few output channels): wider tiles, so enough sums
                // are in flight to hide the multiply-add's latency.
                for (; r == 1 && j + 64 <= j1; j += 64)
                    nn_tile<1, 8, false>(k, ai, ar, ac, rows, j, ci, ldc, __m256i{});
                for (; r == 2 && j + 32 <= j1; j += 32)
                    nn_tile<2, 4, false>(k, ai, ar, ac, rows, j, ci, ldc, __m256i{});
            }
            for (; j < j1; j += nn_cols) {
                const size_t w = std::min(nn_cols, j1 - j);
                if (pack_b) {
                    const EvenRows tile{b_panel.data() + (j - j0) * k, nn_cols};
                    nn_tile_rows(r, w, k, ai, ar, ac, tile, 0, ci + j, ldc);
                } else {
                    nn_tile_rows(r, w, k, ai, ar, ac, rows, j, ci, ldc);
                }
            }
        }
    }
}

// ---- A B^T: dot products of rows, a tile of up to 3 rows of A by 4 rows of B ------------------------------

constexpr size_t nt_rows = 3, nt_cols = 4;

// The four sums of eight lanes, each as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
inline __m128 sum4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

template <int RA, int RB>
void nt_tile(size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, __m256i tail) {
    __m256 acc[RA][4];
#pragma GCC unroll 4
    for (int i = 0; i < RA; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[i][j] = _mm256_setzero_ps();
    const size_t whole = k & ~size_t{7};
    for (size_t p = 0; p < whole; p += 8) {
        // The next tile's rows, at the same place, on their way to the cache: with a few rows of A the
        // weight rows stream from memory once, four short streams at a time, which the processor's own
        // prefetchers pick up too late (a past-the-end address is harmless to a prefetch).
        if ((p & 15) == 0) {
#pragma GCC unroll 4
            for (int j = 0; j < RB; ++j)
                _mm_prefetch(reinterpret_cast<const char*>(b + (j + nt_cols) * ldb + p), _MM_HINT_T1);
        }
        __m256 av[RA];
#pragma GCC unroll 4
        for (int i = 0; i < RA; ++i) av[i] = _mm256_loadu_ps(a + i * lda + p);
#pragma GCC unroll 4
        for (int j = 0; j < RB; ++j) {
            const __m256 bv = _mm256_loadu_ps(b + j * ldb + p);
#pragma GCC unroll 4
            for (int i = 0; i < RA; ++i) acc[i][j] = _mm256_fmadd_ps(av[i], bv, acc[i][j]);
        }
    }
    if (whole < k) {
        __m256 av[RA];
#pragma GCC unroll 4
        for (int i = 0; i < RA; ++i) av[i] = _mm256_maskload_ps(a + i * lda + whole, tail);
#pragma GCC unroll 4
        for (int j = 0; j < RB; ++j) {
            const __m256 bv = _mm256_maskload_ps(b + j * ldb + whole, tail);
#pragma GCC unroll 4
            for (int i = 0; i < RA; ++i) acc[i][j] = _mm256_fmadd_ps(av[i], bv, acc[i][j]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < RA; ++i) {
        const __m128 s = sum4(acc[i][0], acc[i][1], acc[i][2], acc[i][3]);
        if (RB == 4) {
            _mm_storeu_ps(c + i * ldc, s);
        } else {
            float four[4];
            _mm_storeu_ps(four, s);
            std::memcpy(c + i * ldc, four, RB * sizeof(float));
        }
    }
}

template <int RA>
void nt_tile_cols(size_t width, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
                  __m256i tail) {
    switch (width) {
        case 1:
            return nt_tile<RA, 1>(k, a, lda, b, ldb, c, ldc, tail);
        case 2:
            return nt_tile<RA, 2>(k, a, lda, b, ldb, c, ldc, tail);
        case 3:
            return nt_tile<RA, 3>(k, a, lda, b, ldb, c, ldc, tail);
        default:
            return nt_tile<RA, 4>(k, a, lda, b, ldb, c, ldc, tail);
    }
}

}  // namespace

void gemm_nn(size_t m, size_t n, size_t k, const float* a, size_t a_row, size_t a_col, const float* b, size_t ldb,
             float* c, size_t ldc) {
    nn(m, n, k, a, a_row, a_col, EvenRows{b, ldb}, c, ldc);
}

void gemm_nn_rows(size_t m, size_t n, size_t k, const float* a, size_t a_row, size_t a_col, const float* b,
                  const size_t* b_offsets, float* c, size_t ldc) {
    nn(m, n, k, a, a_row, a_col, ListedRows{b, b_offsets}, c, ldc);
}

void gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
             size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    const __m256i tail = first_lanes(k % 8);
    // A in row blocks that stay in the second-level cache while each group of B's rows is read once (a
    // weight matrix comes from memory once per block, and once in all for a few rows).
    const size_t fit = (128 * 1024 / sizeof(float)) / k / nt_rows * nt_rows;
    const size_t block = std::max(fit, nt_rows);
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        for (size_t j = 0; j < n; j += nt_cols) {
            const size_t w = std::min(nt_cols, n - j);
            const float* bj = b + j * ldb;
            for (size_t i = i0; i < i1; i += nt_rows) {
                const float* ai = a + i * lda;
                float* cij = c + i * ldc + j;
                switch (std::min(nt_rows, i1 - i)) {
                    case 1:
                        nt_tile_cols<1>(w, k, ai, lda, bj, ldb, cij, ldc, tail);
                        break;
                    case 2:
                        nt_tile_cols<2>(w, k, ai, lda, bj, ldb, cij, ldc, tail);
                        break;
                    default:
                        nt_tile_cols<3>(w, k, ai, lda, bj, ldb, cij, ldc, tail);
                        break;
                }
            }
        }
    }
}

}  // namespace stts::tensor
