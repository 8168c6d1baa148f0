/*
 * Turns one floating-point sample into a 16-bit integer.
 */
#include "wav/wav.h"

#include <algorithm>
#include <cmath>

namespace stts {

namespace {
template <class T>
int16_t convert(T x) {
    // Clamping would let NaN through, and casting it to an integer is undefined.
    if (std::isnan(x)) return 0;
    const T v = std::clamp(std::clamp(x, T(-1), T(1)) * T(32767), T(-32768), T(32767));
    return static_cast<int16_t>(std::trunc(v));
}
}  // namespace

int16_t to_i16(float sample) { return convert(sample); }
int16_t to_i16(double sample) { return convert(sample); }

}  // namespace stts
