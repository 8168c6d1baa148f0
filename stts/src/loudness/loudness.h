// EBU R128 integrated loudness of one channel, measured as ITU-R BS.1770 describes it: the signal is
// K-weighted (a high shelf, then a high pass), its mean square is taken over 400 ms blocks that start
// every 100 ms, and the blocks above -70 LUFS and then above the mean of those less 10 LU are averaged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace stts {

class LoudnessMeter {
public:
    // The K-weighting filters are defined below the Nyquist frequency only from about 3.4 kHz on.
    static constexpr uint32_t min_rate = 4000, max_rate = 768000;

    // Throws Error (InvalidArgument) for a sample rate outside min_rate to max_rate.
    explicit LoudnessMeter(uint32_t sample_rate);

    // Measures further samples; any split of a signal into calls gives the same result.
    void add(std::span<const float> samples);

    // The gated loudness of everything added so far, in LUFS; minus infinity when no block passes the
    // absolute gate (silence, or less than 400 ms of sound); not a number after a sample that is not
    // a finite number.
    double integrated() const;

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
        double z1 = 0, z2 = 0;  // transposed direct form II
        double run(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    Biquad shelf_, high_pass_;
    size_t step_;                 // samples in 100 ms
    size_t filled_ = 0;           // samples in the current 100 ms
    double sum_ = 0;              // their sum of K-weighted squares
    double recent_[3] = {};       // the three 100 ms sums before it, oldest first
    size_t steps_ = 0;            // 100 ms pieces completed
    std::vector<double> blocks_;  // mean square of each complete 400 ms block
};

}  // namespace stts
