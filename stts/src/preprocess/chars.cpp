/*
 * Sorts and maps single code points: ASCII is answered by plain range tests, and everything else
 * goes to the Unicode tables in ucd. The two string helpers decode UTF-8, work on whole scalar
 * values and encode the result again, so a multi-byte character is not split.
 */
#include "preprocess/chars.h"

#include "ucd/ucd.h"
#include "utils.h"

namespace stts::preprocess {

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
    return ucd::white_space(c);
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    return ucd::alphabetic(c);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    if (ucd::alphabetic(c)) return true;
    const ucd::Category t = ucd::category(c);
    // Superscript two, category No, is accepted here although it is not Alphabetic.
    return t == ucd::Category::Nd || t == ucd::Category::Nl || t == ucd::Category::No;
}

char32_t to_upper(char32_t c) {
    if (c < 0x80) return c >= U'a' && c <= U'z' ? c - 32 : c;
    return ucd::simple_upper(c);
}

std::string trim_text(std::string_view text) {
    std::u32string chars = utf8_decode(text);
    // For all-whitespace text a runs up to b, which yields an empty string.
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
            c = ucd::simple_lower(c);
        }
        utf8_append(out, c);
    }
    return out;
}

}  // namespace stts::preprocess
