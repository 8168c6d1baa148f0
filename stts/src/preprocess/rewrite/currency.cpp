// Amounts of money spoken with their currency's name: "$5" -> "5 dollars", "$2.5m" -> "2 point 5 million
// dollars", and the two-word form "$5 million".
#include <array>

#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

// Currency amounts become words in three steps: split_symbol takes the symbol off, number_words
// reads what is left, and with_name joins that text to the name from the tables. currency handles
// one word and tries the readings in a fixed order: sign before symbol, English scale suffix,
// cents, then plain number. scaled handles an amount followed by a separate scale word and reports
// that it used two words. A step that does not fit returns nothing, so the word stays as written.
struct Name {
    // The form for exactly 1, and the form for other amounts; the German pairs are equal.
    std::string_view one, more;
};

// By kind (dollar, euro, pound, yen, cent), then language (en, fr, de, es, pt).
constexpr Name names[5][5] = {
    {{"dollar", "dollars"}, {"dollar", "dollars"}, {"Dollar", "Dollar"}, {"dólar", "dólares"}, {"dólar", "dólares"}},
    {{"euro", "euros"}, {"euro", "euros"}, {"Euro", "Euro"}, {"euro", "euros"}, {"euro", "euros"}},
    {{"pound", "pounds"}, {"livre", "livres"}, {"Pfund", "Pfund"}, {"libra", "libras"}, {"libra", "libras"}},
    {{"yen", "yen"}, {"yen", "yens"}, {"Yen", "Yen"}, {"yen", "yenes"}, {"iene", "ienes"}},
    {{"cent", "cents"}, {"cent", "cents"}, {"Cent", "Cent"}, {"centavo", "centavos"}, {"centavo", "centavos"}},
};

// The kind's numeric value picks the row of names, so the rows must keep the order of the enum.
// Real has no row and must be answered before the lookup.
Name name_of(Currency kind, Lang lang) {
    if (kind == Currency::Real) return {"real", "reais"};
    return names[static_cast<int>(kind)][lang.index()];
}

struct Symbol {
    std::string_view text;
    Currency kind;
};
// split_symbol first tests the first and last byte of a text against the bytes of these symbols,
// so a new entry here also needs its bytes added there.
constexpr Symbol symbols[5] = {{"$", Currency::Dollar},
                               {"\u20ac", Currency::Euro},
                               {"\u00a3", Currency::Pound},
                               {"\u00a5", Currency::Yen},
                               {"\u00a2", Currency::Cent}};

// Rows are in language order, with empty strings filling the short ones.
constexpr std::string_view scale_words[5][5] = {
    {"thousand", "million", "billion", "trillion", ""},
    {"mille", "million", "millions", "milliard", "milliards"},
    {"Tausend", "Million", "Millionen", "Milliarde", "Milliarden"},
    {"mil", "millón", "millones", "", ""},
    {"mil", "milhão", "milhões", "bilhão", "bilhões"},
};

bool is_scale_word(std::string_view word, Lang lang) {
    // Without this test an empty word would equal the padding in the English and Spanish rows.
    if (word.empty()) return false;
    for (std::string_view s : scale_words[lang.index()])
        if (s == word) return true;
    return false;
}

// English scale suffixes written onto the amount, in the order they are tried.
struct Suffix {
    std::string_view text, scale;
};
// currency wants a digit right before the suffix, so at most one entry fits an amount: "5bn" fits
// "bn" only.
constexpr Suffix suffixes[] = {
    {"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"}, {"trillion", "trillion"},
    {"bn", "billion"},        {"BN", "billion"},      {"mn", "million"},      {"tn", "trillion"},
    {"k", "thousand"},        {"K", "thousand"},      {"m", "million"},       {"M", "million"},
    {"b", "billion"},         {"B", "billion"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_with(std::string_view s, std::string_view end) {
    // The size test comes first because the subtraction would otherwise wrap round and substr
    // would throw.
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// en: 1 to 3 digits, then ","-separated groups of exactly 3.
bool english_cents_left(std::string_view left) {
    const size_t first = left.find(',');
    // Without a comma first is npos, so lead is the whole text and the loop below does not run.
    const std::string_view lead = left.substr(0, first);
    if (lead.empty() || lead.size() > 3 || !all_digits(lead)) return false;
    size_t at = first;
    while (at != std::string_view::npos) {
        const size_t next = left.find(',', at + 1);
        const std::string_view g = left.substr(at + 1, (next == std::string_view::npos ? left.size() : next) - at - 1);
        // This also refuses an empty group, as in "1," or "1,,000".
        if (g.size() != 3 || !all_digits(g)) return false;
        at = next;
    }
    return true;
}

// The amount with cents, or nothing when the form does not hold or its left part is no number.
std::optional<std::string> with_cents(std::string_view amount, Currency kind, Lang lang) {
    // Cents have no smaller unit here, so such an amount is left to the plain reading in currency.
    if (kind == Currency::Cent) return std::nullopt;
    std::string_view left, cents;
    if (lang == Lang::En) {
        const size_t dot = amount.rfind('.');
        if (dot == std::string_view::npos) return std::nullopt;
        left = amount.substr(0, dot);
        cents = amount.substr(dot + 1);
        if (!english_cents_left(left)) return std::nullopt;
    } else if (lang == Lang::Fr) {
        const size_t comma = amount.rfind(',');
        if (comma == std::string_view::npos || comma == 0) return std::nullopt;
        left = amount.substr(0, comma);
        cents = amount.substr(comma + 1);
        if (!all_digits(left)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Exactly two digits count as cents. "$2.5" fails here and is later read as "2 point 5
    // dollars".
    if (cents.size() != 2 || !all_digits(cents)) return std::nullopt;
    auto spoken = number_words(left, lang);
    if (!spoken) return std::nullopt;
    const Name name = name_of(kind, lang);
    const std::string main = with_name(spoken->first, spoken->first == "1" ? name.one : name.more, lang);
    // Tested before the zero case below, so "$5.00" gives "5 dollars" and "$0.00" gives "0
    // dollars", not "0 cents".
    if (cents == "00") return main;
    // A leading zero is dropped: "05" is spoken as "5".
    const std::string count(cents[0] == '0' ? cents.substr(1) : cents);
    // One of them is a cent (a centime): "$1.01" is 1 dollar and 1 cent.
    const bool one = count == "1";
    // French says "centime" for the euro and "cent" for the other currencies.
    const std::string_view cent_word = lang == Lang::En ? (one ? "cent" : "cents")
                                       : kind == Currency::Euro ? (one ? "centime" : "centimes")
                                                                : (one ? "cent" : "cents");
    const std::string_view and_word = lang == Lang::En ? "and" : "et";
    // A zero main part is not spoken: "$0.50" becomes "50 cents".
    if (spoken->first == "0") return count + " " + std::string(cent_word);
    return main + " " + std::string(and_word) + " " + count + " " + std::string(cent_word);
}

}  // namespace

// Returns the kind and the rest of the text as a view into the argument, which must outlive it. A
// symbol in front wins over one at the end. The rest may be empty, as for "$" alone; number_words
// then refuses it.
std::optional<std::pair<Currency, std::string_view>> split_symbol(std::string_view text, Lang lang) {
    // Every symbol starts with "$", "R" or the lead byte 0xC2 or 0xE2, and ends with "$" or one of the
    // last bytes of the others.
    if (text.empty()) return std::nullopt;
    // The bytes are compared as unsigned, since a signed char would never equal 0xC2 or 0xE2.
    const auto first = static_cast<unsigned char>(text.front()), last = static_cast<unsigned char>(text.back());
    if (first != '$' && first != 'R' && first != 0xC2 && first != 0xE2 && last != '$' && last != 0xAC &&
        last != 0xA3 && last != 0xA5 && last != 0xA2)
        return std::nullopt;
    // "R$" has no entry in the symbol table, so "R$5" is recognised here and only for Portuguese.
    if (lang == Lang::Pt && text.size() >= 2 && text.substr(0, 2) == "R$") return std::pair{Currency::Real, text.substr(2)};
    for (const Symbol& s : symbols)
        if (text.substr(0, s.text.size()) == s.text) return std::pair{s.kind, text.substr(s.text.size())};
    for (const Symbol& s : symbols)
        if (ends_with(text, s.text)) return std::pair{s.kind, text.substr(0, text.size() - s.text.size())};
    return std::nullopt;
}

// Some languages put a preposition between a large scale noun and the currency. It depends on how
// the spoken number ends, so "2 millions" gives "2 millions d'euros" while "2 millions 500" is
// joined with a plain space.
std::string with_name(std::string_view spoken, std::string_view name, Lang lang) {
    const std::string s(spoken), n(name);
    if (lang == Lang::Fr) {
        for (std::string_view big : {"million", "millions", "milliard", "milliards"}) {
            if (ends_with(spoken, big)) {
                // French shortens "de" before a vowel. The accented letter takes two bytes in
                // UTF-8, so it is compared as a two-byte prefix instead of a single char.
                const bool vowel = !name.empty() && (std::string_view("aeiou").find(name[0]) != std::string_view::npos ||
                                                     name.substr(0, 2) == "\u00e9");
                return vowel ? s + " d'" + n : s + " de " + n;
            }
        }
    } else if (lang == Lang::Es) {
        // "millones" also covers "mil millones", while plain "mil" takes no preposition.
        if (ends_with(spoken, "millón") || ends_with(spoken, "millones")) return s + " de " + n;
    } else if (lang == Lang::Pt) {
        for (std::string_view big : {"milhão", "milhões", "bilhão", "bilhões"})
            if (ends_with(spoken, big)) return s + " de " + n;
    }
    return s + " " + n;
}

std::optional<std::string> with_scale(std::string_view amount, std::string_view scale, Currency kind, Lang lang) {
    auto spoken = number_words(amount, lang);
    // The amount must be a number to its very end. Punctuation left over would otherwise land
    // between the number and the scale word, so "$5," followed by "million" is refused.
    if (!spoken || !spoken->second.empty()) return std::nullopt;
    // The plural name is used even for 1: "$1m" becomes "1 million dollars".
    return with_name(spoken->first + " " + std::string(scale), name_of(kind, lang).more, lang);
}

std::optional<std::pair<std::string, size_t>> scaled(std::span<const std::string_view> words, Lang lang) {
    if (words.size() < 2 || !lang.rewrites()) return std::nullopt;
    auto [core, punct] = split_suffix(words[1]);
    auto split = split_symbol(words[0], lang);
    if (!split) return std::nullopt;
    const auto [kind, amount] = *split;
    std::string scale(core);
    // The Portuguese short forms are expanded before the scale word test, which does not know
    // them. The amount's text decides the number: "R$1 mi" gives "1 milhão de reais", "R$2 mi"
    // gives "2 milhões de reais".
    if (lang == Lang::Pt && (core == "bi" || core == "mi")) {
        const bool one = amount == "1";
        scale = core == "bi" ? (one ? "bilhão" : "bilhões") : (one ? "milhão" : "milhões");
    }
    if (!is_scale_word(scale, lang)) return std::nullopt;
    auto text = with_scale(amount, scale, kind, lang);
    if (!text) return std::nullopt;
    // The punctuation of the second word closes the phrase; the 2 tells the caller how many words
    // were used.
    return std::pair{*text + std::string(punct), size_t{2}};
}

std::optional<std::string> currency(std::string_view word, Lang lang) {
    if (!lang.rewrites()) return std::nullopt;
    const auto [core, punct] = split_suffix(word);

    // "-$5" is read as "$-5".
    if (core.size() > 1 && core[0] == '-') {
        // The sign is moved behind the symbol and the word is read again, so number_words sees
        // "-5" and "-$5" becomes "minus 5 dollars". The rebuilt word starts with a symbol and not
        // "-", so this happens at most once.
        const std::string_view after = core.substr(1);
        std::string_view symbol;
        if (lang == Lang::Pt && after.substr(0, 2) == "R$") symbol = "R$";
        for (const Symbol& s : symbols)
            if (symbol.empty() && after.substr(0, s.text.size()) == s.text) symbol = s.text;
        if (!symbol.empty())
            return currency(std::string(symbol) + "-" + std::string(after.substr(symbol.size())) + std::string(punct),
                            lang);
    }

    auto split = split_symbol(core, lang);
    if (!split) return std::nullopt;
    const auto [kind, amount] = *split;

    if (lang == Lang::En) {
        for (const Suffix& s : suffixes) {
            // The size test keeps at least one character before the suffix, so the index of the
            // digit test stays inside the amount.
            if (amount.size() > s.text.size() && ends_with(amount, s.text) &&
                is_digit(amount[amount.size() - s.text.size() - 1])) {
                auto text = with_scale(amount.substr(0, amount.size() - s.text.size()), s.scale, kind, lang);
                // Once a suffix fits, a bad amount ends the attempt; no other reading is tried.
                if (!text) return std::nullopt;
                return *text + std::string(punct);
            }
        }
    }

    // Cents come before the plain number, or "$5.25" would be read as "5 point 25 dollars" instead
    // of "5 dollars and 25 cents".
    if (auto text = with_cents(amount, kind, lang)) return *text + std::string(punct);

    auto spoken = number_words(amount, lang);
    if (!spoken) return std::nullopt;
    const Name name = name_of(kind, lang);
    // The singular needs the amount to be written exactly "1"; "$1.5" gives "1 point 5 dollars".
    return with_name(spoken->first, amount == "1" ? name.one : name.more, lang) + std::string(punct);
}

}  // namespace stts::rewrite
