// The ears' vector kernels, apart from the passes that use them. Rows written "into a packed column
// run" go to d[k x 12] (the 12-row blocks the table products read). Each kernel's sums run in the order
// given, so a plain loop in that order gives the same bits unless said otherwise.
#pragma once
#include <cstdint>

// (inv x[k]) w[k] (inv from vek_rms_inv) into a packed column run, k < n (a multiple of 8).
void vek_ears_norm_put12(const float* x, const float* w, float inv, int32_t n, float* d);
// The causal short gated convolution at row t of the in-projection's rows (`stride` apart, each B | C |
// x of n values): for k < n (a multiple of 8), v = 0 then for each tap m < taps with row l = t - taps +
// 1 + m >= 0, v = fma(B_l[k] x_l[k], taps[m n + k], v); C_t[k] v into a packed column run.
void vek_ears_gated_conv_put12(const float* rows, int64_t stride, int32_t n, int64_t t, int32_t taps,
                               const float* tap_w, float* d);
// RMS norm of a head's D values in place with weight w ((inv p[k]) w[k]), then rotation by the
// position's cos | sin row cs: p[i], p[i + D/2] = fma(a, c, -(b s)), fma(a, s, b c).
void vek_ears_norm_rotate(float* p, const float* w, const float* cs, int32_t D, float eps);
// One query's attention over `count` key and value rows (`stride` apart, D values, a multiple of 8):
// score_j = dot(q, key_j) x scale (the dot in two 8-lane sums, not the plain order), m = the largest,
// e_j = vek_ears_exp(score_j - m), sum = the e_j added in order, acc = the e_j-weighted values fused in
// order from zero, acc / sum into a packed column run. scores holds count floats, acc D floats.
void vek_ears_attend_put12(const float* q, const float* keys, const float* values, int64_t stride, int64_t count,
                           int32_t D, float scale, float* scores, float* acc, float* d);
// One output cell of a 3x3 convolution over all W channels: out[c] = bias[c], then for each tap j in
// order (skipping taps whose use[j] is false) out[c] = fma(in_j, tap j's weight c, out[c]). A tap's
// input is a scalar broadcast to every channel (scalar[j], when rows is null) or a row of channel
// values (rows[j]).
void vek_ears_conv_cell(const float* const* rows, const float* scalar, const bool* use, const float* taps,
                        const float* bias, float* out, int32_t W);
// A mel band's sums over 12 frames side by side: s[i] = sum over k < bins of w[k] power[12 k + i],
// fused in k order from zero, in double (power aligned to 32 bytes).
void vek_ears_band12(const float* w, const double* power, int32_t bins, double* s);
// Eight product values p finished into y: (bias ? bias + p : p), then (add ? that + y : that).
void vek_ears_finish8(const float* p, const float* bias, bool add, float* y);
// Eight gated values: silu(g[i]) u[i] (g and u aligned to 32 bytes).
void vek_ears_glu8(const float* g, const float* u, float* y);

// The ears' exponential: e^x evaluated in double on x clamped to [-150, 90], rounded to float.
float vek_ears_exp(float x);
// SiLU with it: x / ((float)e^(-x) + 1), in float.
float vek_ears_silu(float x);
// The same on n floats in place (vectorised; equal to the scalar form value for value).
void vek_ears_silu_n(float* x, int64_t n);
