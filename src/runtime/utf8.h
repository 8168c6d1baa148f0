// UTF-8 checking, header-only: texts from outside (files, requests, model output) are checked before they
// reach places that require UTF-8, such as JSON.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// The length (1 to 4) of the well-formed UTF-8 character at the start of s, or 0 when none starts there
// (a stray continuation byte, a cut or overlong sequence, a surrogate or a value past U+10FFFF).
inline size_t vek_utf8_char(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return uint8_t(s[i]); };
    const uint8_t c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    return n;
}

// Whether the whole text is well-formed UTF-8.
inline bool vek_utf8_valid(std::string_view s) {
    while (!s.empty()) {
        const size_t n = vek_utf8_char(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}
