#include "preprocess/chars.h"

#include <unicode/uchar.h>

#include "utils.h"

namespace stts::preprocess {

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    if (c > 0x10FFFF) return false;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

char32_t to_upper(char32_t c) {
    if (c < 0x80) return c >= U'a' && c <= U'z' ? c - 32 : c;
    if (c > 0x10FFFF) return c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

std::string trim_text(std::string_view text) {
    std::u32string chars = utf8_decode(text);
    size_t a = 0, b = chars.size();
    while (a < b && is_whitespace(chars[a])) ++a;
    while (b > a && is_whitespace(chars[b - 1])) --b;
    return utf8_encode(std::u32string_view(chars).substr(a, b - a));
}

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8_decode(text)) {
        if (c < 0x80) {
            if (c >= U'A' && c <= U'Z') c += 32;
        } else {
            c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        }
        utf8_append(out, c);
    }
    return out;
}

}  // namespace stts::preprocess
