// The ears' front end: log-mel frames from 16 kHz samples (Fourier transform as a table product), and
// the downsampler's three stride-2 3x3 convolutions, channel mixes and output projection.
#include <algorithm>
#include <cmath>

#include "orsek/ears.h"
#include "orsek/ears_kernels.h"

namespace {

constexpr int32_t fft_max = 400;  // n_fft is fixed by the program
constexpr int32_t bins_max = fft_max / 2 + 1;

}  // namespace

void vek_ears::log_mel(const float* samples, int32_t n, int32_t T) {
    const int32_t items = (T + 11) / 12;
    const int32_t groups = dft.padded_rows / 8;
    par_each(items, [&](int32_t a) {
        alignas(32) float frames[fft_max * 12];
        alignas(32) float spectra[96];
        alignas(32) double power[bins_max * 12];
        for (int32_t i = 0; i < 12; ++i) {
            const int64_t t = int64_t(a) * 12 + i;
            const int64_t s0 = t * hop;
            for (int32_t l = 0; l < n_fft; ++l) {
                const int64_t s = s0 + l;
                frames[l * 12 + i] = (t < T && s < n) ? samples[s] * hann[l] : 0.0f;
            }
        }
        // Row 2k of the table is bin k's real part, row 2k+1 its imaginary part.
        for (int32_t g = 0; g < groups; ++g) {
            vek_wg_group12(dft, frames, g, spectra);
            for (int32_t r = 0; r < 8; r += 2) {
                const int32_t k = (8 * g + r) / 2;
                if (k >= n_bins) break;
                for (int32_t i = 0; i < 12; ++i) {
                    const float re = spectra[i * 8 + r], im = spectra[i * 8 + r + 1];
                    power[k * 12 + i] = double(std::fma(re, re, im * im));
                }
            }
        }
        // Each band's sum runs over the bins in order, per frame, in double: 12 frames side by side.
        const int32_t t0 = a * 12;
        const int32_t n_t = std::min(12, T - t0);
        for (int32_t m = 0; m < n_mels; ++m) {
            const float* wm = mel.data() + int64_t(m) * n_bins;
            double s[12];
            vek_ears_band12(wm, power, n_bins, s);
            for (int32_t i = 0; i < n_t; ++i) {
                const double v = std::max(s[i], 1e-12);
                mel_out[int64_t(t0 + i) * n_mels + m] = float((std::log10(v) + 4.0) * 0.25);
            }
        }
    });
}

namespace {

// One output row t of a 3x3 stride-2 per-channel convolution with zero padding of one cell.
void depthwise_row(const float* in, int32_t T_in, int32_t F_in, float* out, int32_t F_out, int32_t width,
                   const float* taps, const float* bias, int32_t t) {
    for (int32_t f = 0; f < F_out; ++f) {
        const float* rows[9];
        bool use[9];
        for (int32_t df = 0; df < 3; ++df)
            for (int32_t dt = 0; dt < 3; ++dt) {
                const int32_t j = 3 * df + dt, tt = 2 * t - 1 + dt, ff = 2 * f - 1 + df;
                use[j] = tt >= 0 && tt < T_in && ff >= 0 && ff < F_in;
                rows[j] = use[j] ? in + (int64_t(tt) * F_in + ff) * width : nullptr;
            }
        vek_ears_conv_cell(rows, nullptr, use, taps, bias, out + (int64_t(t) * F_out + f) * width, width);
    }
}

}  // namespace

void vek_ears::downsample(int32_t T, int32_t T1, int32_t T2, int32_t T3) {
    const int32_t F = n_mels, F2 = F / 2, F4 = F / 4, F8 = F / 8;
    const int32_t W = width;

    // First convolution: one input channel (the mel grid) to `width` channels, then SiLU.
    par_each(T1, [&](int32_t t) {
        for (int32_t f = 0; f < F2; ++f) {
            float in[9];
            bool use[9];
            for (int32_t df = 0; df < 3; ++df)
                for (int32_t dt = 0; dt < 3; ++dt) {
                    const int32_t j = 3 * df + dt, tt = 2 * t - 1 + dt, ff = 2 * f - 1 + df;
                    use[j] = tt >= 0 && tt < T && ff >= 0 && ff < F;
                    in[j] = use[j] ? mel_out[int64_t(tt) * F + ff] : 0.0f;
                }
            float* o = products.data() + (int64_t(t) * F2 + f) * W;
            vek_ears_conv_cell(nullptr, in, use, conv0_taps.data(), conv0_bias.data(), o, W);
            vek_ears_silu_n(o, W);
        }
    });

    auto silu_all = [&](float* v, int64_t count) {
        par_each(int32_t((count + 16383) / 16384), [&](int32_t a) {
            vek_ears_silu_n(v + int64_t(a) * 16384, std::min<int64_t>(16384, count - int64_t(a) * 16384));
        });
    };

    // Depthwise, channel mix, SiLU; twice.
    par_each(T2, [&](int32_t t) {
        depthwise_row(products.data(), T1, F2, conv_out.data(), F4, W, conv2_taps.data(), conv2_bias.data(), t);
    });
    pack(conv_out.data(), T2 * F4, W, W, packed.data());
    table(conv3, packed.data(), T2 * F4, products.data(), W, conv3_bias.data(), false);
    silu_all(products.data(), int64_t(T2) * F4 * W);

    par_each(T3, [&](int32_t t) {
        depthwise_row(products.data(), T2, F4, conv_out.data(), F8, W, conv5_taps.data(), conv5_bias.data(), t);
    });
    pack(conv_out.data(), T3 * F8, W, W, packed.data());
    table(conv6, packed.data(), T3 * F8, products.data(), W, conv6_bias.data(), false);
    silu_all(products.data(), int64_t(T3) * F8 * W);

    // Flatten channel-major (one channel's F/8 frequencies adjacent) into the packed layout.
    const int64_t cols = int64_t(W) * F8;
    par_each((T3 + 11) / 12, [&](int32_t b) {
        float* d = packed.data() + int64_t(b) * cols * 12;
        for (int32_t i = 0; i < 12; ++i) {
            const int64_t r = int64_t(b) * 12 + i;
            if (r >= T3) {
                for (int64_t c = 0; c < cols; ++c) d[c * 12 + i] = 0.0f;
                continue;
            }
            const float* s = products.data() + r * F8 * W;
            for (int32_t f = 0; f < F8; ++f)
                for (int32_t ch = 0; ch < W; ++ch) d[(int64_t(ch) * F8 + f) * 12 + i] = s[int64_t(f) * W + ch];
        }
    });
    table(pre_out, packed.data(), T3, hidden.data(), n_embd, pre_out_bias.data(), false);
}
