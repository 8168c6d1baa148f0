// Sample conversion for 16-bit output.
#pragma once
#include <cstdint>

namespace stts {

// Clamped to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
int16_t to_i16(float sample);
int16_t to_i16(double sample);

}  // namespace stts
