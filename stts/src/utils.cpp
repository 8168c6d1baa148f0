/*
 * Converts between UTF-8 bytes and code points, and brings a clip to a target loudness. Decoding
 * and encoding put U+FFFD in place of what is not a scalar value instead of failing, and the
 * validity check rests on that: a text is well-formed exactly when decoding and encoding it again
 * gives the same bytes. The loudness part works in place on the caller's samples.
 */
#include "utils.h"

#include <cmath>
#include <optional>

#include "error.h"
#include "loudness/loudness.h"
#include "tensor/tensor_error.h"

namespace stts {

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t need;
        char32_t c;
        // Narrowed below for some lead bytes, which rules out overlong forms, surrogates and
        // values past the end of Unicode before a value is built.
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1, c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, c = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, c = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // A stray continuation byte (80 to BF), C0 or C1, which could only begin overlong
            // forms, or F5 and above.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            if (i + j >= n) { ok = false; break; }
            const unsigned t = p[i + j];
            const unsigned tlo = j == 1 ? lo : 0x80, thi = j == 1 ? hi : 0xBF;
            if (t < tlo || t > thi) { ok = false; break; }
            // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // The byte that broke the sequence is not skipped, as it may start a character: E2 82
            // 41 gives U+FFFD, then "A".
            i += j;  // the lead byte and the continuation bytes that were valid so far
            continue;
        }
        out.push_back(c);
        i += need + 1;
    }
    return out;
}

void utf8_append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) utf8_append(out, c);
    return out;
}


// A U+FFFD really present in the text passes, since it comes back as its own three bytes.
bool utf8_valid(std::string_view text) { return utf8_encode(utf8_decode(text)) == text; }

void require_utf8(std::string_view text) {
    if (!utf8_valid(text)) throw Error::io(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8", {}});
}

// ---- loudness ----

namespace {

// The meter's failure, carried as it says it: an error of the tensor layer with the meter's own text.
[[noreturn]] void meter_failed(const std::string& text) { throw Error::from(tensor::TensorError::message(text)); }

}  // namespace

void normalize_loudness(std::span<float> samples, uint32_t sample_rate) {
    if (samples.empty()) return;
    double sum = 0.0;
    for (const float s : samples) sum += s;
    const float mean = static_cast<float>(sum / static_cast<double>(samples.size()));
    for (float& s : samples) s -= mean;
    double squares = 0.0;
    for (const float s : samples) squares += double(s) * double(s);
    // Near-silence returns before the meter exists, so its sample rate is never checked.
    if (static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size()))) < 0.002f) return;

    // Optional, so that only the construction sits in the try block while the meter outlives it.
    std::optional<LoudnessMeter> meter;
    try {
        meter.emplace(sample_rate);
    } catch (const Error& e) {
        meter_failed(e.text());  // a rate it cannot measure
    }
    meter->add(samples);
    const double loudness = meter->integrated();
    if (!std::isfinite(loudness)) return;
    // Decibels to an amplitude factor: a clip at -24 LUFS needs +6 dB, so its samples are
    // multiplied by about 1.995.
    const float gain = static_cast<float>(std::pow(10.0, (-18.0 - loudness) / 20.0));
    if (!std::isfinite(gain)) return;
    for (float& s : samples) s *= gain;
}

}  // namespace stts
