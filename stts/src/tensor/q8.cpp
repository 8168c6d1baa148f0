#include "tensor/q8.h"

#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "runtime/tables.h"

namespace stts::tensor {

namespace {

[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

// The four weight rows' block sums (each eight int32 lanes) folded to one vector: lanes 0-3 the rows'
// sums over their first 16 values, lanes 4-7 over their last 16.
inline __m256i fold4(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
    return _mm256_hadd_epi32(_mm256_hadd_epi32(p0, p1), _mm256_hadd_epi32(p2, p3));
}

// The products of one quantised input block with four weight blocks, each as eight int32 lanes (lane k
// the sum over bytes 4k to 4k + 3): the weights' magnitudes (0 to 128, -128 included) times the input
// carrying the weights' signs (the input's quants are within ±127, so changing a sign never overflows).
// Every pair of products is at most 2 x 128 x 127 in size, so the sixteen-bit pairs never saturate and
// both forms give the same exact sums.
struct PairProducts {  // AVX2: byte pairs to sixteen bits, then to 32
    __m256i ones = _mm256_set1_epi16(1);
    [[gnu::always_inline]] __m256i operator()(__m256i magnitude_w, __m256i signed_x) const {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude_w, signed_x), ones);
    }
};

struct QuadProducts {  // AVX-VNNI: four bytes straight to 32 bits
    [[gnu::target("avx2,fma,avxvnni")]] __m256i operator()(__m256i magnitude_w, __m256i signed_x) const {
        return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), magnitude_w, signed_x);
    }
};

// A block of four weight rows: their quants and their quants' magnitudes.
struct WeightBlock {
    __m256i w[4], magnitude[4];
};

// One input row's sums against a group of four weight rows: one accumulator whose lane r (and r + 4)
// holds weight row r's sum, each block's integer sums scaled by the four rows' scales times the input's.
struct RowSums {
    __m256 acc = _mm256_setzero_ps();

    template <class Products>
    [[gnu::always_inline]] void add(const Products& products, const WeightBlock& wb, __m256 ws, const int8_t* x, float d) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        auto dot = [&](int r) { return products(wb.magnitude[r], _mm256_sign_epi8(xv, wb.w[r])); };
        const __m256i sums = fold4(dot(0), dot(1), dot(2), dot(3));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_mul_ps(ws, _mm256_set1_ps(d)), acc);
    }
    void store(float* out) const {
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1)));
    }
};

// A group of four weight rows (its chunks one after another) against R (1 or 2) quantised input rows,
// each weight block loaded once for both: out[i * 4 + r] is row r times input i. Each input row's sums
// are the same operations in the same order whatever R is.
template <int R, class Products>
[[gnu::always_inline]] inline void dot4_with(const Products& products, const uint8_t* chunks, const int8_t* const* x,
                                             const float* const* xs, size_t blocks, size_t chunk_bytes, float* out) {
    RowSums first, second;
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* c = chunks + b * chunk_bytes;
        // The stream a kilobyte ahead on its way (a prefetch past the end is harmless).
        const char* ahead = reinterpret_cast<const char*>(c) + 1024;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        _mm_prefetch(ahead + 128, _MM_HINT_T0);
        const __m256 ws = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(c));
        auto load = [c](int r) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 + 32 * r)); };
        const __m256i w0 = load(0), w1 = load(1), w2 = load(2), w3 = load(3);
        const WeightBlock wb{{w0, w1, w2, w3},
                             {_mm256_abs_epi8(w0), _mm256_abs_epi8(w1), _mm256_abs_epi8(w2), _mm256_abs_epi8(w3)}};
        first.add(products, wb, ws, x[0] + b * 32, xs[0][b]);
        if constexpr (R == 2) second.add(products, wb, ws, x[1] + b * 32, xs[1][b]);
    }
    first.store(out);
    if constexpr (R == 2) second.store(out + 4);
}

template <int R>
void dot4(const uint8_t* chunks, const int8_t* const* x, const float* const* xs, size_t blocks, size_t chunk_bytes,
          float* out) {
    dot4_with<R>(PairProducts{}, chunks, x, xs, blocks, chunk_bytes, out);
}

template <int R>
[[gnu::target("avx2,fma,avxvnni"), gnu::flatten]] void dot4_vnni(const uint8_t* chunks, const int8_t* const* x,
                                                   const float* const* xs, size_t blocks, size_t chunk_bytes,
                                                   float* out) {
    dot4_with<R>(QuadProducts{}, chunks, x, xs, blocks, chunk_bytes, out);
}

// An input row to 8 bits per 32 values with a float scale per block (max |x| / 127, rounded to nearest).
void quantize_input(const float* x, size_t n, int8_t* q, float* scales) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (size_t b = 0; b < n / 32; ++b) {
        const float* v = x + b * 32;
        __m256 top = _mm256_setzero_ps();
        for (size_t j = 0; j < 32; j += 8) top = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(v + j), magnitude), top);
        __m128 t = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
        t = _mm_max_ps(t, _mm_movehl_ps(t, t));
        const float amax = _mm_cvtss_f32(_mm_max_ss(t, _mm_movehdup_ps(t)));
        const float d = amax / 127.0f;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        scales[b] = d;
        // Rounded to nearest (even on ties, as lrint), then packed to bytes in order.
        const __m256 scale = _mm256_set1_ps(id);
        __m256i r[4];
        for (size_t j = 0; j < 4; ++j) r[j] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + 8 * j), scale));
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * 32), _mm256_permutevar8x32_epi32(bytes, order));
    }
}

}  // namespace

void quantize_q8_0(const float* x, size_t n, uint8_t* blocks) {
    for (size_t b = 0; b < n / q8_block_values; ++b) {
        const float* v = x + b * q8_block_values;
        float amax = 0;
        for (size_t j = 0; j < q8_block_values; ++j) amax = std::max(amax, std::fabs(v[j]));
        const float d = amax / 127.0f;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        uint8_t* out = blocks + b * q8_block_bytes;
        const uint16_t h = vek_f2h(d);
        std::memcpy(out, &h, 2);
        for (size_t j = 0; j < q8_block_values; ++j) {
            const float q = std::round(v[j] * id);
            out[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(std::max(-127.0f, std::min(127.0f, q))));
        }
    }
}

void dequantize_q8_0(const uint8_t* blocks, size_t n, float* out) {
    for (size_t b = 0; b < n / q8_block_values; ++b) {
        const uint8_t* in = blocks + b * q8_block_bytes;
        uint16_t h;
        std::memcpy(&h, in, 2);
        const float d = vek_h2f(h);
        for (size_t j = 0; j < q8_block_values; ++j) out[b * q8_block_values + j] = d * static_cast<int8_t>(in[2 + j]);
    }
}

Q8Matrix Q8Matrix::quantize(const Tensor& weight) {
    if (weight.rank() != 2) fail("q8_0: the weight needs two axes, not " + shape_text(weight.shape()));
    const size_t rows = weight.shape()[0], cols = weight.shape()[1];
    if (cols % q8_block_values != 0)
        fail("q8_0: the input width " + std::to_string(cols) + " is not a multiple of 32");
    std::vector<uint8_t> blocks(rows * (cols / q8_block_values) * q8_block_bytes);
    const Tensor w = weight.contiguous();
    for (size_t r = 0; r < rows; ++r)
        quantize_q8_0(w.base() + r * cols, cols, blocks.data() + r * (cols / q8_block_values) * q8_block_bytes);
    return from_blocks(rows, cols, blocks);
}

Q8Matrix Q8Matrix::from_blocks(size_t rows, size_t cols, const std::vector<uint8_t>& blocks) {
    if (cols % q8_block_values != 0)
        fail("q8_0: the input width " + std::to_string(cols) + " is not a multiple of 32");
    if (cols != 0 && rows > SIZE_MAX / cols / 2) fail("q8_0: the matrix is too large");
    const size_t per_row = cols / q8_block_values;
    if (blocks.size() != rows * per_row * q8_block_bytes)
        fail("q8_0: " + std::to_string(blocks.size()) + " bytes for " + std::to_string(rows) + " rows of " +
             std::to_string(cols));
    const size_t groups = (rows + 3) / 4;
    const size_t bytes = std::max<size_t>(1, groups * per_row * chunk_bytes);
    uint8_t* memory = static_cast<uint8_t*>(vek_big_alloc(bytes));
    if (!memory) fail("q8_0: cannot allocate " + std::to_string(bytes) + " bytes");
    std::memset(memory, 0, bytes);
    std::shared_ptr<uint8_t[]> packed(memory, [](uint8_t* p) { vek_big_free(p); });
    for (size_t r = 0; r < rows; ++r)
        for (size_t b = 0; b < per_row; ++b) {
            const uint8_t* in = blocks.data() + (r * per_row + b) * q8_block_bytes;
            uint8_t* c = packed.get() + ((r / 4) * per_row + b) * chunk_bytes;
            uint16_t h;
            std::memcpy(&h, in, 2);
            const float d = vek_h2f(h);
            std::memcpy(c + (r % 4) * 4, &d, 4);
            std::memcpy(c + 16 + (r % 4) * q8_block_values, in + 2, q8_block_values);
        }
    Q8Matrix m;
    m.rows_ = rows;
    m.cols_ = cols;
    m.packed_ = std::move(packed);
    return m;
}

float Q8Matrix::scale(size_t row, size_t block) const {
    float d;
    std::memcpy(&d, chunk(row / 4, block) + (row % 4) * 4, 4);
    return d;
}

int8_t Q8Matrix::quant(size_t row, size_t col) const {
    const uint8_t* c = chunk(row / 4, col / q8_block_values);
    return static_cast<int8_t>(c[16 + (row % 4) * q8_block_values + col % q8_block_values]);
}

std::vector<uint8_t> Q8Matrix::blocks() const {
    const size_t per_row = cols_ / q8_block_values;
    std::vector<uint8_t> out(rows_ * per_row * q8_block_bytes);
    for (size_t r = 0; r < rows_; ++r)
        for (size_t b = 0; b < per_row; ++b) {
            uint8_t* o = out.data() + (r * per_row + b) * q8_block_bytes;
            const uint16_t h = vek_f2h(scale(r, b));  // exact: the scale came from a half
            std::memcpy(o, &h, 2);
            std::memcpy(o + 2, chunk(r / 4, b) + 16 + (r % 4) * q8_block_values, q8_block_values);
        }
    return out;
}

Tensor Q8Matrix::dequantize() const {
    Tensor out = Tensor::zeros({rows_, cols_});
    float* o = out.mutable_data();
    for (size_t r = 0; r < rows_; ++r)
        for (size_t c = 0; c < cols_; ++c) o[r * cols_ + c] = scale(r, c / q8_block_values) * quant(r, c);
    return out;
}

bool q8_kernel_available(Q8Kernel kernel) { return kernel == Q8Kernel::Avx2 || vek_has_avx_vnni(); }

Tensor Q8Matrix::linear(const Tensor& x, const std::optional<Tensor>& bias) const {
    return linear_with(q8_kernel_available(Q8Kernel::AvxVnni) ? Q8Kernel::AvxVnni : Q8Kernel::Avx2, x, bias);
}

Tensor Q8Matrix::linear_with(Q8Kernel kernel, const Tensor& x, const std::optional<Tensor>& bias) const {
    if (!q8_kernel_available(kernel)) fail("q8_0 linear: this processor has no AVX-VNNI");
    const bool vnni = kernel == Q8Kernel::AvxVnni;
    if (x.rank() == 0 || x.shape().back() != cols_)
        fail("q8_0 linear: " + shape_text(x.shape()) + " by a weight [" + std::to_string(rows_) + ", " +
             std::to_string(cols_) + "]");
    if (bias && (bias->rank() != 1 || bias->shape()[0] != rows_))
        fail("q8_0 linear: a bias of " + shape_text(bias->shape()) + " for " + std::to_string(rows_) + " outputs");
    Shape shape = x.shape();
    shape.back() = rows_;
    Tensor out = Tensor::zeros(shape);
    const size_t k = cols_ == 0 ? 0 : x.numel() / cols_;
    const size_t blocks = cols_ / q8_block_values;
    if (k > 0 && rows_ > 0 && cols_ > 0) {
        const Tensor xc = x.contiguous();
        std::vector<int8_t> xq(k * cols_);
        std::vector<float> xs(k * blocks);
        for (size_t i = 0; i < k; ++i) quantize_input(xc.base() + i * cols_, cols_, xq.data() + i * cols_, xs.data() + i * blocks);
        float* o = out.mutable_data();
        // Each group of four weight rows is read once from memory for all input rows, two at a time.
        for (size_t g = 0; g < (rows_ + 3) / 4; ++g) {
            for (size_t i = 0; i < k; i += 2) {
                const int8_t* xq_rows[2] = {xq.data() + i * cols_, xq.data() + std::min(i + 1, k - 1) * cols_};
                const float* xs_rows[2] = {xs.data() + i * blocks, xs.data() + std::min(i + 1, k - 1) * blocks};
                float sums[8];
                if (i + 1 < k)
                    (vnni ? dot4_vnni<2> : dot4<2>)(chunk(g, 0), xq_rows, xs_rows, blocks, chunk_bytes, sums);
                else
                    (vnni ? dot4_vnni<1> : dot4<1>)(chunk(g, 0), xq_rows, xs_rows, blocks, chunk_bytes, sums);
                for (size_t j = i; j < std::min(i + 2, k); ++j)
                    for (size_t r = 0; r < 4 && g * 4 + r < rows_; ++r)
                        o[j * rows_ + g * 4 + r] = sums[(j - i) * 4 + r];
            }
        }
    }
    if (bias && k > 0) {
        const Tensor b = bias->contiguous();
        float* o = out.mutable_data();
        for (size_t i = 0; i < k; ++i)
            for (size_t r = 0; r < rows_; ++r) o[i * rows_ + r] += b.base()[r];
    }
    return out;
}

}  // namespace stts::tensor
