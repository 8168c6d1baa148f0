// Speed of the voice engine's tensor layer on one thread, at the full model's shapes: f32 matrix-vector
// and matrix-matrix products, the Q8_0 matrix-vector product, and the codec's largest convolution and
// transposed convolution. Each vector product is also compared with a plain streaming read of the same
// bytes measured in the same run. Ends with "metric value" lines.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "tensor/q8.h"
#include "tensor/tensor.h"

namespace {

using namespace stts::tensor;
using clock_type = std::chrono::steady_clock;

Tensor random(const Shape& shape, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 0.05f);
    size_t count = 1;
    for (size_t d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = n(rng);
    return Tensor::from_vector(std::move(v), shape);
}

// Best time of `rounds` runs (at least 0.2 s in all), in seconds.
double best_time(const std::function<void()>& f, int rounds = 30) {
    f();
    double best = 1e30, spent = 0;
    for (int i = 0; i < rounds || spent < 0.2; ++i) {
        const auto t0 = clock_type::now();
        f();
        const double t = std::chrono::duration<double>(clock_type::now() - t0).count();
        best = std::min(best, t);
        spent += t;
        if (i > 2000) break;
    }
    return best;
}

volatile uint64_t sink;

// One thread reading the bytes once with four independent 256-bit sums.
void stream_read(const void* p, size_t bytes) {
    const char* b = static_cast<const char*>(p);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t k = 0;
    for (; k + 128 <= bytes; k += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
        a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    sink = sink + uint64_t(_mm256_extract_epi64(s, 0) ^ _mm256_extract_epi64(s, 3));
}

}  // namespace

int main() {
    std::printf("cores %u (every figure on one thread)\n", std::thread::hardware_concurrency());

    // One step of the full flow model's backbone: 6 layers of in_proj 3072x1024, out_proj 1024x1024,
    // linear1 4096x1024 and linear2 1024x4096 (288 MiB in f32, 76 MiB in Q8_0), so the weights come from
    // memory as they do when the model runs.
    const size_t in = 1024, out = 4096;
    struct Matrix {
        size_t rows, cols;
    };
    const Matrix shapes[] = {{3072, 1024}, {1024, 1024}, {4096, 1024}, {1024, 4096}};
    std::vector<Tensor> weights;
    std::vector<Q8Matrix> quantised;
    double flops = 0;
    uint32_t seed = 10;
    for (int layer = 0; layer < 6; ++layer)
        for (const Matrix& m : shapes) {
            weights.push_back(random({m.rows, m.cols}, seed++));
            quantised.push_back(Q8Matrix::quantize(weights.back()));
            flops += 2.0 * double(m.rows) * double(m.cols);
        }
    const Tensor v1024 = random({1, 1024}, 2), v4096 = random({1, 4096}, 3);
    auto input = [&](size_t cols) -> const Tensor& { return cols == 1024 ? v1024 : v4096; };
    const double t_gemv = best_time([&] {
        for (const Tensor& w : weights) (void)linear(input(w.shape()[1]), w);
    }, 8);
    const double t_read_f32 = best_time([&] {
        for (const Tensor& w : weights) stream_read(w.base(), w.numel() * 4);
    }, 8);
    const double t_q8 = best_time([&] {
        for (const Q8Matrix& q : quantised) (void)q.linear(input(q.cols()));
    }, 8);
    // The guided frame's two rows (conditioned and unconditioned) through the same weights.
    const Tensor r1024 = random({2, 1024}, 12), r4096 = random({2, 4096}, 13);
    const double t_q8_two = best_time([&] {
        for (const Q8Matrix& q : quantised) (void)q.linear(q.cols() == 1024 ? r1024 : r4096);
    }, 8);
    const double t_gemv_two = best_time([&] {
        for (const Tensor& w : weights) (void)linear(w.shape()[1] == 1024 ? r1024 : r4096, w);
    }, 8);
    {  // weights that stay in the second-level cache: the products' arithmetic alone
        const Q8Matrix& small = quantised[1];
        const Tensor& smallf = weights[1];
        const double c1 = best_time([&] { (void)small.linear(v1024); }, 200);
        const double c2 = best_time([&] { (void)small.linear(r1024); }, 200);
        const double f1 = best_time([&] { (void)linear(v1024, smallf); }, 200);
        const double f2 = best_time([&] { (void)linear(r1024, smallf); }, 200);
        std::printf("in cache (1024 x 1024): q8_0 one row %.1f GB/s of weights, two rows %.1f GB/s; f32 one row %.1f GB/s, two rows %.1f GB/s\n",
                    small.bytes() / c1 / 1e9, small.bytes() / c2 / 1e9, 4.0 * smallf.numel() / f1 / 1e9, 4.0 * smallf.numel() / f2 / 1e9);
    }
    std::vector<std::vector<uint8_t>> stored;
    for (const Q8Matrix& q : quantised) stored.push_back(q.blocks());
    const double t_read_q8 = best_time([&] {
        for (const auto& b : stored) stream_read(b.data(), b.size());
    }, 8);
    size_t f32_bytes = 0, q8_bytes = 0;
    for (const Tensor& w : weights) f32_bytes += w.numel() * 4;
    for (const Q8Matrix& q : quantised) q8_bytes += q.bytes();
    const double gemv_gflops = flops / t_gemv / 1e9;
    std::printf("f32 matrix-vector, one backbone step: %.2f ms, %.1f GFLOP/s; streaming read of its %.0f MiB: %.2f ms\n",
                t_gemv * 1e3, gemv_gflops, f32_bytes / 1048576.0, t_read_f32 * 1e3);
    std::printf("q8_0 matrix-vector, one backbone step: %.2f ms; streaming read of its %.0f MiB: %.2f ms\n", t_q8 * 1e3,
                q8_bytes / 1048576.0, t_read_q8 * 1e3);
    std::printf("two rows: q8_0 %.2f ms (%.2f x one row), f32 %.2f ms (%.2f x one row)\n", t_q8_two * 1e3,
                t_q8_two / t_q8, t_gemv_two * 1e3, t_gemv_two / t_gemv);

    // The feed-forward layer over 64 positions (prompting): 1024 -> 4096.
    const Tensor x64 = random({64, in}, 4);
    const Tensor& w = weights[2];
    const double t_gemm = best_time([&] { (void)linear(x64, w); }, 10);
    const double gemm_gflops = 2.0 * 64 * in * out / t_gemm / 1e9;
    std::printf("f32 matrix-matrix 64x%zux%zu: %.3f ms, %.1f GFLOP/s\n", in, out, t_gemm * 1e3, gemm_gflops);

    // The codec decoder's largest convolutions (64 base filters, ratios 8 6 5 4): the first convolution
    // 512 -> 1024 with kernel 7, and the first upsampling 1024 -> 512 with kernel 16 and stride 8, over
    // 32 input steps (16 frames at 12.5 frames per second).
    const Tensor conv_w = random({1024, 512, 7}, 4), conv_x = random({1, 512, 32 + 6}, 5);
    const double t_conv = best_time([&] { (void)conv1d(conv_x, conv_w, std::nullopt, {}); }, 10);
    const double conv_flops = 2.0 * 1024 * 512 * 7 * 32;
    const Tensor up_w = random({1024, 512, 16}, 6), up_x = random({1, 1024, 32}, 7);
    const double t_up = best_time([&] { (void)conv_transpose1d(up_x, up_w, std::nullopt, {8, 4, 0, 1}); }, 10);
    const double up_flops = 2.0 * 1024 * 512 * 16 * 32;
    std::printf("conv1d 512->1024 k7 over 32 steps: %.3f ms, %.1f GFLOP/s\n", t_conv * 1e3, conv_flops / t_conv / 1e9);
    std::printf("conv_transpose1d 1024->512 k16 s8 over 32 steps: %.3f ms, %.1f GFLOP/s\n", t_up * 1e3,
                up_flops / t_up / 1e9);

    // Every convolution of the SEANet decoder at one call's lengths (16 frames: 32, 256, 1536, 7680 and
    // 30720 steps), with the elementwise passes between them, so the layers that bound a call show.
    {
        struct Layer {
            const char* what;
            size_t cin, cout, kernel, dilation, stride, len;
            bool transposed;
        };
        const Layer layers[] = {
            {"convtr 1024->512 k16 s8", 1024, 512, 16, 1, 8, 32, true},
            {"block 512->256 k3", 512, 256, 3, 1, 1, 256, false},
            {"block 256->512 k1", 256, 512, 1, 1, 1, 256, false},
            {"convtr 512->256 k12 s6", 512, 256, 12, 1, 6, 256, true},
            {"block 256->128 k3", 256, 128, 3, 1, 1, 1536, false},
            {"block 128->256 k1", 128, 256, 1, 1, 1, 1536, false},
            {"convtr 256->128 k10 s5", 256, 128, 10, 1, 5, 1536, true},
            {"block 128->64 k3", 128, 64, 3, 1, 1, 7680, false},
            {"block 64->128 k1", 64, 128, 1, 1, 1, 7680, false},
            {"convtr 128->64 k8 s4", 128, 64, 8, 1, 4, 7680, true},
            {"block 64->32 k3", 64, 32, 3, 1, 1, 30720, false},
            {"block 32->64 k1", 32, 64, 1, 1, 1, 30720, false},
            {"last 64->1 k3", 64, 1, 3, 1, 1, 30720, false},
        };
        double total = 0;
        for (const Layer& l : layers) {
            const Tensor lw = l.transposed ? random({l.cin, l.cout, l.kernel}, 8) : random({l.cout, l.cin, l.kernel}, 8);
            const Tensor lb = random({l.cout}, 9);
            const size_t span = l.transposed ? 0 : (l.kernel - 1) * l.dilation;
            const Tensor lx = random({1, l.cin, l.len + span}, 10);
            const Tensor rows = l.transposed ? conv_transpose1d_rows(lw, 1) : Tensor();
            const double t = best_time([&] {
                if (l.transposed)
                    (void)conv_transpose1d_by_rows(lx, rows, l.kernel, lb, {l.stride, 0, 0, 1});
                else
                    (void)conv1d(lx, lw, lb, {1, 0, l.dilation, 1});
            }, 5);
            const double flops = 2.0 * l.cin * l.cout * l.kernel * l.len;
            total += t;
            std::printf("  %-26s over %5zu steps: %7.3f ms, %5.1f GFLOP/s\n", l.what, l.len, t * 1e3, flops / t / 1e9);
        }
        const Tensor wide = random({1, 64, 30720}, 11);
        const double t_elu = best_time([&] { (void)elu(wide, 1.0f); }, 5);
        const double t_add = best_time([&] { (void)add(wide, wide); }, 5);
        std::printf("SEANet decoder convolutions of one 16-frame call: %.2f ms; elu and add over 64 x 30720: %.3f, %.3f ms\n",
                    total * 1e3, t_elu * 1e3, t_add * 1e3);
    }

    std::printf("f32_gemv_gflops %.2f\n", gemv_gflops);
    std::printf("f32_gemv_read_ratio %.3f\n", t_read_f32 / t_gemv);
    std::printf("f32_gemm_gflops %.2f\n", gemm_gflops);
    std::printf("q8_linear_ratio %.3f\n", t_read_q8 / t_q8);
    std::printf("q8_linear_two_rows_ratio %.3f\n", t_read_q8 / t_q8_two);
    std::printf("f32_gemv_two_rows_ratio %.3f\n", t_read_f32 / t_gemv_two);
    std::printf("conv_gflops %.2f\n", std::min(conv_flops / t_conv, up_flops / t_up) / 1e9);
    return 0;
}
