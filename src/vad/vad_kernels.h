// The speech detector's kernels, apart from its network: packing a table, and its products.
#pragma once
#include "vad/vad.h"

// Rows of a row-major table (plus an optional second table side by side, for the LSTM) into groups
// of 8 rows, 8 floats per input position; the bias of each row is the sum of the given biases.
vek_vad::packed vek_vad_pack(const float* w, int rows, int k, const float* w2 = nullptr, int k2 = 0,
                             const float* b1 = nullptr, const float* b2 = nullptr);
// Y[t][row] = bias[row] + sum over i of W[row][i] X[t][i] (column t at x + t xs, row t of y at y + t ys),
// for all rows8 rows. Four independent accumulators keep the multiply-add pipes busy: with 4 columns one
// a column, the sum fused in input order from the bias (the plain order); with 2 columns two a column
// (even and odd inputs, added at the end); with 1 column four (inputs i mod 4, added pairwise at the end).
void vek_vad_matmul4(const vek_vad::packed& p, const float* x, int xs, float* y, int ys);
void vek_vad_matmul2(const vek_vad::packed& p, const float* x, int xs, float* y, int ys);
void vek_vad_matmul1(const vek_vad::packed& p, const float* x, float* y);
// Any number of columns: four or two at once when there are exactly that many, else one at a time.
void vek_vad_matmul_cols(const vek_vad::packed& p, const float* x, int xs, int cols, float* y, int ys);
