// The sound front end: 400-sample periodic Hann windows every 160 samples, a 400-point transform (halves
// down to two 25-point direct transforms), the model's 80 mel filters, log10 with a floor and the
// model's normalisation. Only the frames that can hold sound are computed; every later frame of the
// 30 s window the models expect is one normalised value, `mel_pad`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "runtime/team.h"
#include "whisper/whisper_own.h"

namespace whisper_own {

// Builds three runs of 400 floats on first use: sine, cosine, then the periodic Hann window at
// 800. call_once lets several workers ask for the table at the same time.
const float* tabs() {
    static float table[1200];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int j = 0; j < 400; ++j) {
            const float angle = float(double(j) * 2.0 * 3.14159265358979323846 / 400.0);
            table[j] = std::sin(angle);
            table[400 + j] = std::cos(angle);
            table[800 + j] = float(0.5 * (1.0 - double(table[400 + j])));
        }
        table[0] = 0.0f;
        table[400] = 1.0f;
        table[800] = 0.0f;
    });
    return table;
}

// Turns N real values into N complex ones, written as re, im pairs, so out needs 2 N floats. N
// must divide 400: 400 halves through 200, 100 and 50 to 25, which is odd and summed directly.
void fft(const float* in, int32_t N, float* out) {
    const float* sin_t = tabs();
    const float* cos_t = sin_t + 400;
    const int32_t s = 400 / N;
    if (N % 2) {
        for (int32_t q = 0; q < N; ++q) {
            float re = 0.0f, im = 0.0f;
            for (int32_t p = 0; p < N; ++p) {
                // The tables hold one full turn in 400 steps, so an angle of q p / N turns is
                // entry q p s, wrapped. For N = 25, s is 16, and q = p = 5 gives 400, which wraps
                // to entry 0.
                const int32_t at = (q * p * s) % 400;
                re += in[p] * cos_t[at];
                im -= in[p] * sin_t[at];
            }
            out[2 * q] = re;
            out[2 * q + 1] = im;
        }
        return;
    }
    const int32_t h = N / 2;
    // Sized for N = 400 at most: h is then 200, and each half transform fills 400 floats.
    float even[200] = {}, odd[200] = {}, E[400], O[400];
    for (int32_t i = 0; i < h; ++i) {
        even[i] = in[2 * i];
        odd[i] = in[2 * i + 1];
    }
    fft(even, h, E);
    fft(odd, h, O);
    for (int32_t q = 0; q < h; ++q) {
        // The factor for q + h is the negative of the one for q, so one product serves both
        // outputs, added and subtracted.
        const float wr = cos_t[q * s], wi = -sin_t[q * s];
        const float ore = O[2 * q], oim = O[2 * q + 1];
        const float tr = wr * ore - wi * oim, ti = wr * oim + wi * ore;
        out[2 * q] = E[2 * q] + tr;
        out[2 * q + 1] = E[2 * q + 1] + ti;
        out[2 * (q + h)] = E[2 * q] - tr;
        out[2 * (q + h) + 1] = E[2 * q + 1] - ti;
    }
}

}  // namespace whisper_own

bool vek_whisper::hear(const float* samples, int32_t n, int32_t rows) {
    const auto start = std::chrono::steady_clock::now();
    n = std::max(n, 0);
    audio_rows = std::max(1, std::min(rows, n_audio_ctx));
    mel_len = int32_t((int64_t(n) + 480000) / 160);
    mel_len_org = (n - 200) / 160 + 1;
    n_samples = n;
    const int32_t F = std::min(mel_len, int32_t((int64_t(n) + 200) / 160 + 1));

    std::vector<float> padded(size_t(n) + 800, 0.0f);
    std::copy(samples, samples + n, padded.begin() + 200);
    // The 200 places before the sound mirror samples 1 to 200 without repeating sample 0; a
    // shorter sound mirrors only what it has, and the rest stays zero.
    const int32_t h = std::min(std::max(n - 1, 0), 200);
    for (int32_t j = 1; j <= h; ++j) padded[size_t(200 - j)] = samples[j];

    mel.assign(size_t(n_mels) * size_t(F), 0.0f);
    const float* hann = whisper_own::tabs() + 800;
    // Frames claimed a few at a time.
    vek_claimed_job(*team, mm_claims, F, 4, [&](int32_t, int32_t i) {
        float frame[400], spectrum[800], power[201];
        // The padded values left from this frame's start; past them the frame is zero, which also
        // keeps the index inside the padding.
        const int64_t m = int64_t(n) + 200 - int64_t(160) * i;
        const int64_t reach = std::min<int64_t>(std::max<int64_t>(m, 0), 400);
        for (int32_t j = 0; j < 400; ++j) frame[j] = j < reach ? hann[j] * padded[size_t(160 * int64_t(i) + j)] : 0.0f;
        whisper_own::fft(frame, 400, spectrum);
        for (int32_t b = 0; b <= 200; ++b)
            power[b] = std::fma(spectrum[2 * b], spectrum[2 * b], spectrum[2 * b + 1] * spectrum[2 * b + 1]);
        for (int32_t band = 0; band < n_mels; ++band) {
            const float* filter = mel_filters.data() + size_t(band) * 201;
            double sum = 0.0;
            for (int32_t b = 0; b < 200; b += 4) {
                float g = power[b] * filter[b];
                g = std::fma(power[b + 1], filter[b + 1], g);
                g = std::fma(power[b + 2], filter[b + 2], g);
                g = std::fma(power[b + 3], filter[b + 3], g);
                sum += double(g);
            }
            sum += double(power[200] * filter[200]);
            mel[size_t(band) * size_t(F) + size_t(i)] = float(std::log10(std::max(sum, 1e-10)));
        }
    });
    double mmax = -10.0;
    for (float v : mel) mmax = std::max(mmax, double(v));
    // Values over 8 below the loudest are raised to this floor. A loudest value of 0 gives a floor
    // of -8, normalised to -1.
    const double floor = mmax - 8.0;
    for (float& v : mel) v = float((double(v < floor ? float(floor) : v) + 4.0) * 0.25);
    // A soundless frame has log10 of 1e-10, or -10: it takes the floor when that is higher, else
    // (-10 + 4) / 4 = -1.5.
    mel_pad = floor > -10.0 ? float((floor + 4.0) * 0.25) : -1.5f;
    mel_frames = F;
    encoded_at = -1;
    mel_ms += whisper_own::ms_since(start);
    return encode(0);
}
