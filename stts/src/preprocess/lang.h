// The languages the normaliser knows, and every word it speaks in place of a symbol, per language.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stts::preprocess {

class Lang {
public:
    // The order is the index of every per-language table.
    enum Id : uint8_t { En, Fr, De, Es, Pt, Ar, Hi, Ko, Pl, Sv, Fi, No, It, Nl, Ja, Zh, Da, Tr };
    static constexpr int count = 18;

    constexpr Lang(Id id) : id_(id) {}
    // The language of index `index` (0 to 17), or nothing.
    static std::optional<Lang> from_index(unsigned index);
    // Trims, lower-cases and reads "nb" as "no"; anything that is not one of the 18 codes throws the
    // invalid-argument error that lists them.
    static Lang from_str(std::string_view text);

    constexpr Id id() const { return id_; }
    constexpr uint8_t index() const { return id_; }
    friend constexpr bool operator==(Lang a, Lang b) { return a.id_ == b.id_; }
    // The two-letter code.
    std::string_view code() const;
    // True for en, fr, de, es and pt, the languages the word rules rewrite.
    constexpr bool rewrites() const { return id_ <= Pt; }

    std::string_view plus_minus() const;
    std::string_view love() const;
    std::string_view star() const;
    std::string_view about() const;
    std::string_view number_word() const;
    // at, plus, equals, colon, slash, dash, dot, underscore.
    struct Special {
        std::string_view at, plus, equals, colon, slash, dash, dot, underscore;
    };
    const Special& special_chars() const;
    // The spoken name of a Greek letter, or nothing.
    std::optional<std::string> greek(char32_t c) const;
    // The word of × ÷ ≤ ≥ ≠ ≈ √ ∞ ∑ ‰, or nothing.
    std::optional<std::string_view> symbol(char32_t c) const;
    std::string_view degree_word(bool one) const;
    // "." or "," : what follows the whole number of filled stars when a half star ends the run.
    std::string_view half_mark() const;
    std::string star_rating(std::string_view filled, unsigned total, bool all_filled) const;
    std::string power_phrase(std::string_view exponent) const;
    // The letter to write instead of `c`, or nothing when `c` stays.
    std::optional<char32_t> fold(char32_t c) const;

private:
    Id id_;
};

// The codes of all languages in index order, joined by ", ".
std::string_view all_codes();

// The base letter of an accented Latin letter, or nothing.
std::optional<char32_t> unaccented(char32_t c);

// The Korean topic particle after `last` (or after nothing): "은" or "는".
std::string_view korean_topic_particle(std::optional<char32_t> last);

// The piece `index` of a "|"-separated list (empty when there are fewer pieces).
std::string_view list_piece(std::string_view list, size_t index);

}  // namespace stts::preprocess
