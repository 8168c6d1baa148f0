// Unicode character data for the text front and the tokenizer: general categories, the binary
// properties they test, canonical combining classes, case mappings (simple, and the root locale's full
// string mappings) and the four normalisation forms. Everything comes from constant tables generated
// from ICU (tools/gen_ucd_tables.cpp), so nothing is loaded at run time. Values above U+10FFFF read as
// unassigned code points; surrogates have their own category.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace stts::ucd {

// The general categories, by their two-letter names, in the order of Unicode's traditional numbering.
// clang-format off
enum class Category : uint8_t {
    Cn, Lu, Ll, Lt, Lm, Lo, Mn, Me, Mc, Nd, Nl, No, Zs, Zl, Zp,
    Cc, Cf, Co, Cs, Pd, Ps, Pe, Pc, Po, Sm, Sc, Sk, So, Pi, Pf,
};
// clang-format on

Category category(char32_t c);
uint8_t combining_class(char32_t c);

bool white_space(char32_t c);
bool alphabetic(char32_t c);
bool grapheme_extend(char32_t c);
bool uppercase(char32_t c);
bool lowercase(char32_t c);
bool cased(char32_t c);
bool case_ignorable(char32_t c);

// The one-character case mappings (the character itself when it has none).
char32_t simple_upper(char32_t c);
char32_t simple_lower(char32_t c);

// Full case mappings of the root locale: one character may become several (ß -> SS), and a capital
// sigma becomes final ς when a cased letter comes before it and none after it (case-ignorable
// characters skipped both ways).
std::u32string full_upper(std::u32string_view text);
std::u32string full_lower(std::u32string_view text);

enum class Form : uint8_t { Nfc, Nfd, Nfkc, Nfkd };

// The text in the normalisation form: decomposed (canonically, or with compatibility mappings too),
// combining marks in canonical order, and for NFC and NFKC composed again.
std::u32string normalize(std::u32string_view text, Form form);

}  // namespace stts::ucd
