// Gemma 4's vector kernels (AVX2, FMA, F16C): the dot product of a query head with a key row of the
// 16-bit memory, and the add-on's two low-rank products over half weights. A kernel file: every sum runs
// in the order written here.
#pragma once
#include <cstdint>

#include "gemma/gemma4.h"

namespace gemma4 {

// Dot product of n floats with n halves: eight lanes of fused products, added as ((l0 + l4) + (l1 + l5))
// + ((l2 + l6) + (l3 + l7)), then the last n mod 8 fused in order.
float dot_half(const float* q, const uint16_t* k, int n);

// An add-on part's first product: t[j] = a row j . x for j < n (the rank); part.in is a multiple of 8.
void ad_a(const vek_gemma4::lora& part, const float* x, float* t, int n);

// The second product for 8 outputs from part row `row`: y[j] = fma(scale, b row (row + j) . t, y[j]).
void ad_b8(const vek_gemma4::lora& part, int row, const float* t, float* y, int rank, float scale);

}  // namespace gemma4
