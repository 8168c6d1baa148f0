#include "tensor/q8.h"

#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "runtime/tables.h"

namespace stts::tensor {

namespace {

[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

// The products of four input bytes (broadcast to every lane) with a slice of weight quants, added to
// eight int32 lanes (lane k the sum over bytes 4k to 4k + 3, one weight row each): the weights'
// magnitudes (0 to 128, -128 included) times the input carrying the weights' signs (the input's quants
// are within +-127, so changing a sign never overflows). Every pair of products is at most 2 x 128 x 127
// in size, so the sixteen-bit pairs never saturate and both forms give the same exact sums.
struct PairProducts {  // AVX2: byte pairs to sixteen bits, then to 32
    __m256i ones = _mm256_set1_epi16(1);
    [[gnu::always_inline]] __m256i operator()(__m256i sum, __m256i magnitude_w, __m256i signed_x) const {
        return _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude_w, signed_x), ones));
    }
};

struct QuadProducts {  // AVX-VNNI: four bytes straight to 32 bits
    [[gnu::target("avx2,fma,avxvnni")]] __m256i operator()(__m256i sum, __m256i magnitude_w, __m256i signed_x) const {
        return _mm256_dpbusd_avx_epi32(sum, magnitude_w, signed_x);
    }
};

// A group of eight weight rows (its chunks one after another) against R (1 or 2) quantised input rows,
// each weight slice loaded once for both: out[i * 8 + r] is row r times input i. A block's eight row sums
// are exact integers, each scaled by the row's scale times the input block's and added to the row's
// float sum in block order: each input row's result is the same whatever R is.
template <int R, class Products>
[[gnu::always_inline]] inline void dot8_with(const Products& products, const uint8_t* chunks, const int8_t* const* x,
                                             const float* const* xs, size_t blocks, size_t chunk_bytes, float* out) {
    __m256 acc[R];
    for (int i = 0; i < R; ++i) acc[i] = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* c = chunks + b * chunk_bytes;
        // The stream twelve kilobytes ahead on its way (a prefetch past the end is harmless): nearer, the
        // loads still wait on memory when two input rows make the arithmetic longer.
        const char* ahead = reinterpret_cast<const char*>(c) + 12288;
        for (int line = 0; line < 5; ++line) _mm_prefetch(ahead + 64 * line, _MM_HINT_T0);
        const __m256 ws = _mm256_loadu_ps(reinterpret_cast<const float*>(c));
        // Two partial sums a row, so that the products of one block do not wait on each other.
        __m256i sum[R][2];
        for (int i = 0; i < R; ++i) sum[i][0] = sum[i][1] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32 + 32 * s));
            const __m256i magnitude = _mm256_abs_epi8(w);
            for (int i = 0; i < R; ++i) {
                int32_t four;
                std::memcpy(&four, x[i] + b * 32 + 4 * s, 4);
                const __m256i signed_x = _mm256_sign_epi8(_mm256_set1_epi32(four), w);
                sum[i][s & 1] = products(sum[i][s & 1], magnitude, signed_x);
            }
        }
        for (int i = 0; i < R; ++i) {
            const __m256 block = _mm256_cvtepi32_ps(_mm256_add_epi32(sum[i][0], sum[i][1]));
            acc[i] = _mm256_fmadd_ps(block, _mm256_mul_ps(ws, _mm256_set1_ps(xs[i][b])), acc[i]);
        }
    }
    for (int i = 0; i < R; ++i) _mm256_storeu_ps(out + 8 * i, acc[i]);
}

template <int R>
void dot8(const uint8_t* chunks, const int8_t* const* x, const float* const* xs, size_t blocks, size_t chunk_bytes,
          float* out) {
    dot8_with<R>(PairProducts{}, chunks, x, xs, blocks, chunk_bytes, out);
}

template <int R>
[[gnu::target("avx2,fma,avxvnni"), gnu::flatten]] void dot8_vnni(const uint8_t* chunks, const int8_t* const* x,
                                                   const float* const* xs, size_t blocks, size_t chunk_bytes,
                                                   float* out) {
    dot8_with<R>(QuadProducts{}, chunks, x, xs, blocks, chunk_bytes, out);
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
    const size_t groups = (rows + group_rows - 1) / group_rows;
    const size_t bytes = std::max<size_t>(1, groups * per_row * chunk_bytes);
    uint8_t* memory = static_cast<uint8_t*>(vek_big_alloc(bytes));
    if (!memory) fail("q8_0: cannot allocate " + std::to_string(bytes) + " bytes");
    std::memset(memory, 0, bytes);
    std::shared_ptr<uint8_t[]> packed(memory, [](uint8_t* p) { vek_big_free(p); });
    for (size_t r = 0; r < rows; ++r)
        for (size_t b = 0; b < per_row; ++b) {
            const uint8_t* in = blocks.data() + (r * per_row + b) * q8_block_bytes;
            uint8_t* c = packed.get() + ((r / group_rows) * per_row + b) * chunk_bytes;
            uint16_t h;
            std::memcpy(&h, in, 2);
            const float d = vek_h2f(h);
            std::memcpy(c + (r % group_rows) * 4, &d, 4);
            for (size_t j = 0; j < q8_block_values; j += 4) std::memcpy(c + quant_offset(r, j), in + 2 + j, 4);
        }
    Q8Matrix m;
    m.rows_ = rows;
    m.cols_ = cols;
    m.packed_ = std::move(packed);
    return m;
}

float Q8Matrix::scale(size_t row, size_t block) const {
    float d;
    std::memcpy(&d, chunk(row / group_rows, block) + (row % group_rows) * 4, 4);
    return d;
}

int8_t Q8Matrix::quant(size_t row, size_t col) const {
    return static_cast<int8_t>(chunk(row / group_rows, col / q8_block_values)[quant_offset(row, col % q8_block_values)]);
}

std::vector<uint8_t> Q8Matrix::blocks() const {
    const size_t per_row = cols_ / q8_block_values;
    std::vector<uint8_t> out(rows_ * per_row * q8_block_bytes);
    for (size_t r = 0; r < rows_; ++r)
        for (size_t b = 0; b < per_row; ++b) {
            uint8_t* o = out.data() + (r * per_row + b) * q8_block_bytes;
            const uint16_t h = vek_f2h(scale(r, b));  // exact: the scale came from a half
            std::memcpy(o, &h, 2);
            for (size_t j = 0; j < q8_block_values; j += 4) std::memcpy(o + 2 + j, chunk(r / group_rows, b) + quant_offset(r, j), 4);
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
        // Each group of eight weight rows is read once from memory for all input rows, two at a time.
        for (size_t g = 0; g < (rows_ + group_rows - 1) / group_rows; ++g) {
            for (size_t i = 0; i < k; i += 2) {
                const int8_t* xq_rows[2] = {xq.data() + i * cols_, xq.data() + std::min(i + 1, k - 1) * cols_};
                const float* xs_rows[2] = {xs.data() + i * blocks, xs.data() + std::min(i + 1, k - 1) * blocks};
                float sums[2 * group_rows];
                if (i + 1 < k)
                    (vnni ? dot8_vnni<2> : dot8<2>)(chunk(g, 0), xq_rows, xs_rows, blocks, chunk_bytes, sums);
                else
                    (vnni ? dot8_vnni<1> : dot8<1>)(chunk(g, 0), xq_rows, xs_rows, blocks, chunk_bytes, sums);
                for (size_t j = i; j < std::min(i + 2, k); ++j)
                    for (size_t r = 0; r < group_rows && g * group_rows + r < rows_; ++r)
                        o[j * rows_ + g * group_rows + r] = sums[(j - i) * group_rows + r];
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
