// Small helpers shared by the voice engine: UTF-8 in and out, and loudness normalisation of a clip.
#pragma once
#include <span>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace stts {

// The Unicode scalar values of a UTF-8 text. Each ill-formed part (a stray byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF) becomes one U+FFFD per maximal invalid
// prefix, as the Unicode standard recommends; nothing is read past the end.
std::u32string utf8_decode(std::string_view text);

// Appends one scalar value as UTF-8 (surrogates and values above U+10FFFF as U+FFFD).
void utf8_append(std::string& out, char32_t c);

std::string utf8_encode(std::u32string_view text);

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view text);
// Throws Error (Io, InvalidData "stream did not contain valid UTF-8") unless the text is well-formed.
void require_utf8(std::string_view text);

// Brings a mono clip to -18 LUFS integrated loudness (EBU R128): the mean is removed first (and stays
// removed); a clip whose RMS is then below 0.002, or whose loudness cannot be measured or is not finite,
// is left unscaled. Throws Error only when the loudness meter fails: of the tensor kind, with the meter's
// own text (the samples keep their mean removed).
void normalize_loudness(std::span<float> samples, uint32_t sample_rate);

// a + b, the largest value when the sum would not fit.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace stts
