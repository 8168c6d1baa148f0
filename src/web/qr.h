// QR codes for the room screen: byte mode, error-correction level M, versions 1 to 10, and an SVG
// writer for the symbol.
#pragma once
#include <string>
#include <vector>

// Rows top to bottom, true = dark; size 4 * version + 17. Empty when the text does not fit version 10.
std::vector<std::vector<bool>> morvel_qr(const std::string& text);

// The same with a fixed mask (0 to 7) instead of the best-scoring one; for tests and tools.
std::vector<std::vector<bool>> morvel_qr_masked(const std::string& text, int mask);

// One-line SVG document with a 4-module quiet zone, or "" when the text does not fit.
std::string morvel_qr_svg(const std::string& text);
