// Laughter in a heard piece: a linear probe over two kept encoder layers (rows of 1280 values, 50 rows a
// second) finds the spans, and "<laugh>" marks go into the transcript at their places.
#pragma once
#include <string>
#include <vector>

#include "whisper/listen.h"

// The centred moving mean of v over i - half ... i + half, the window cut at the ends.
std::vector<float> centered_mean(const std::vector<float>& v, int half);
// The laugh spans of the first `limit` rows of the two kept layers a (earlier) and b (later).
std::vector<vek_laugh_span> vek_laughs_in(const float* a, const float* b, int rows, int width, int limit);
// The text with "<laugh>" marks at the spans' places; start and end: the seconds the text covers.
std::string vek_mark_laughs(const std::string& text, const std::vector<vek_laugh_span>& spans, double start,
                            double end);
