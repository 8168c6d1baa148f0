// The speech detector's kernels: its tables packed in groups of 8 rows, and their products with up to
// four input columns, eight rows per register.
#include "vad/vad_kernels.h"

#include <immintrin.h>

// Lays a table out so that one register holds the same input's weights for eight rows, then
// multiplies it by one, two or four input columns. Each product starts from the packed bias, adds
// weight times broadcast input along k, and stores eight outputs per group. All of them write
// rows8 values per column, padding rows included, so outputs need that much room.
vek_vad::packed vek_vad_pack(const float* w, int rows, int k, const float* w2, int k2, const float* b1, const float* b2) {
    vek_vad::packed p;
    p.rows = rows;
    // Rounds up to whole groups: 258 rows become 264, and the six extra rows stay zero in weights
    // and bias, so they yield zero for finite input.
    p.rows8 = (rows + 7) / 8 * 8;
    p.k = k + k2;
    p.w.assign(static_cast<size_t>(p.rows8) * p.k, 0.0f);
    p.b.assign(p.rows8, 0.0f);
    for (int r = 0; r < rows; ++r) {
        // Row 10 goes to group 1, lane 2; its successive inputs then lie 8 floats apart.
        float* g = p.w.data() + static_cast<size_t>(r / 8) * p.k * 8 + r % 8;
        for (int i = 0; i < k; ++i) g[static_cast<size_t>(i) * 8] = w[static_cast<size_t>(r) * k + i];
        for (int i = 0; i < k2; ++i) g[static_cast<size_t>(k + i) * 8] = w2[static_cast<size_t>(r) * k2 + i];
        p.b[r] = (b1 ? b1[r] : 0.0f) + (b2 ? b2[r] : 0.0f);
    }
    return p;
}

void vek_vad_matmul4(const vek_vad::packed& p, const float* x, int xs, float* y, int ys) {
    const int k = p.k;
    // Columns may overlap in x: with xs 128 and k 256, each one shares half its inputs with the
    // next.
    const float *x0 = x, *x1 = x + xs, *x2 = x + 2 * xs, *x3 = x + 3 * xs;
    for (int g = 0; g < p.rows8 / 8; ++g) {
        const float* w = p.w.data() + static_cast<size_t>(g) * k * 8;
        __m256 a0 = _mm256_loadu_ps(p.b.data() + g * 8), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < k; ++i) {
            __m256 wv = _mm256_loadu_ps(w + i * 8);
            a0 = _mm256_fmadd_ps(wv, _mm256_broadcast_ss(x0 + i), a0);
            a1 = _mm256_fmadd_ps(wv, _mm256_broadcast_ss(x1 + i), a1);
            a2 = _mm256_fmadd_ps(wv, _mm256_broadcast_ss(x2 + i), a2);
            a3 = _mm256_fmadd_ps(wv, _mm256_broadcast_ss(x3 + i), a3);
        }
        _mm256_storeu_ps(y + g * 8, a0);
        // ys must be at least rows8, or a later group of one column overwrites the start of the
        // next.
        _mm256_storeu_ps(y + ys + g * 8, a1);
        _mm256_storeu_ps(y + 2 * ys + g * 8, a2);
        _mm256_storeu_ps(y + 3 * ys + g * 8, a3);
    }
}

void vek_vad_matmul2(const vek_vad::packed& p, const float* x, int xs, float* y, int ys) {
    const int k = p.k;
    const float *x0 = x, *x1 = x + xs;
    for (int g = 0; g < p.rows8 / 8; ++g) {
        const float* w = p.w.data() + static_cast<size_t>(g) * k * 8;
        __m256 a0 = _mm256_loadu_ps(p.b.data() + g * 8), a1 = a0;
        // The second pair starts at zero, not at the bias, which would otherwise be counted twice.
        __m256 b0 = _mm256_setzero_ps(), b1 = b0;
        int i = 0;
        for (; i + 2 <= k; i += 2) {
            __m256 w0 = _mm256_loadu_ps(w + i * 8), w1 = _mm256_loadu_ps(w + i * 8 + 8);
            a0 = _mm256_fmadd_ps(w0, _mm256_broadcast_ss(x0 + i), a0);
            a1 = _mm256_fmadd_ps(w0, _mm256_broadcast_ss(x1 + i), a1);
            b0 = _mm256_fmadd_ps(w1, _mm256_broadcast_ss(x0 + i + 1), b0);
            b1 = _mm256_fmadd_ps(w1, _mm256_broadcast_ss(x1 + i + 1), b1);
        }
        for (; i < k; ++i) {
            __m256 w0 = _mm256_loadu_ps(w + i * 8);
            a0 = _mm256_fmadd_ps(w0, _mm256_broadcast_ss(x0 + i), a0);
            a1 = _mm256_fmadd_ps(w0, _mm256_broadcast_ss(x1 + i), a1);
        }
        _mm256_storeu_ps(y + g * 8, _mm256_add_ps(a0, b0));
        _mm256_storeu_ps(y + ys + g * 8, _mm256_add_ps(a1, b1));
    }
}

void vek_vad_matmul1(const vek_vad::packed& p, const float* x, float* y) {
    const int k = p.k;
    for (int g = 0; g < p.rows8 / 8; ++g) {
        const float* w = p.w.data() + static_cast<size_t>(g) * k * 8;
        __m256 a0 = _mm256_loadu_ps(p.b.data() + g * 8);
        __m256 a1 = _mm256_setzero_ps(), a2 = a1, a3 = a1;
        int i = 0;
        // With k = 7 this runs once for inputs 0 to 3, and the loop below adds 4 to 6 into a0.
        for (; i + 4 <= k; i += 4) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i * 8), _mm256_broadcast_ss(x + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i * 8 + 8), _mm256_broadcast_ss(x + i + 1), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i * 8 + 16), _mm256_broadcast_ss(x + i + 2), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i * 8 + 24), _mm256_broadcast_ss(x + i + 3), a3);
        }
        for (; i < k; ++i) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i * 8), _mm256_broadcast_ss(x + i), a0);
        // The order of these additions affects the rounding, so regrouping them can change the
        // last bits of the result.
        _mm256_storeu_ps(y + g * 8, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    }
}

void vek_vad_matmul_cols(const vek_vad::packed& p, const float* x, int xs, int cols, float* y, int ys) {
    switch (cols) {
        case 4:
            vek_vad_matmul4(p, x, xs, y, ys);
            break;
        case 2:
            vek_vad_matmul2(p, x, xs, y, ys);
            break;
        // Three columns also come here, one at a time; zero columns leave y untouched.
        default:
            for (int t = 0; t < cols; ++t) vek_vad_matmul1(p, x + t * xs, y + t * ys);
    }
}
