// Character classes of the text normaliser, on Unicode scalar values.
#pragma once
#include <string>
#include <string_view>

namespace stts::preprocess {

inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_digit(c) || is_ascii_letter(c); }
// U+0021 to U+002F, U+003A to U+0040, U+005B to U+0060, U+007B to U+007E.
inline bool is_ascii_punct(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}
// The Unicode White_Space property.
bool is_whitespace(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// An ASCII letter or digit, an Alphabetic character, or one of the general categories Nd, Nl, No.
bool is_alphanumeric(char32_t c);
// The simple upper-case mapping of one character (the character itself when it has none).
char32_t to_upper(char32_t c);

// The text without leading and trailing whitespace (invalid UTF-8 replaced).
std::string trim_text(std::string_view text);
// The text with every character lower-cased (simple case mapping).
std::string lower_text(std::string_view text);

}  // namespace stts::preprocess
