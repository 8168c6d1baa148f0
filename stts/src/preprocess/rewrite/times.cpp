// Clock times: en "9:30pm" -> "9-30 PM", fr "09:30" -> "9h30", de "18:00" -> "18 Uhr".
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

std::optional<ParsedTime> parse(std::string_view word, std::string_view separators) {
    // The hour stops after two digits, so "123:45" leaves "3:45", whose first character is no
    // separator, and is refused.
    const auto hour = digits(word, 1, 2);
    if (!hour) return std::nullopt;
    std::string_view rest = hour->second;
    if (rest.size() < 2 || separators.find(rest[0]) == std::string_view::npos) return std::nullopt;
    const char separator = rest[0];
    // A fifth digit would stay in the rest, where the callers' punctuation test refuses the word.
    const auto minutes = digits(rest.substr(1), 2, 4);
    if (!minutes) return std::nullopt;
    std::string h(hour->first);
    // At most one zero goes, and only from a two-digit hour: "09" becomes "9" and "00" becomes
    // "0", never an empty string.
    if (h.size() == 2 && h[0] == '0') h.erase(0, 1);
    return ParsedTime{std::move(h), minutes->first, separator, minutes->second};
}

std::optional<std::string> times(std::string_view word, Lang lang) {
    switch (lang.id()) {
    case Lang::En: {
        auto t = parse(word, ":.");
        if (!t) return std::nullopt;
        std::string_view half;
        std::optional<std::string_view> punct;
        const std::string_view start = t->rest.substr(0, 2);
        if (start == "AM" || start == "PM" || start == "am" || start == "pm") {
            half = start;
            punct = suffix(t->rest.substr(2));
        } else {
            punct = suffix(t->rest);
            // Without AM or PM, "9.30" could just as well be a decimal number, so a dot counts as
            // a time separator only in forms like "9.30pm".
            if (t->separator == '.') return std::nullopt;
        }
        if (!punct) return std::nullopt;
        // Full hours drop their minutes: "9:00pm" gives "9 PM", and "09:30." gives "9-30.".
        std::string out = t->minutes == "00" ? t->hour : t->hour + "-" + std::string(t->minutes);
        if (!half.empty()) out += half[0] == 'a' || half[0] == 'A' ? " AM" : " PM";
        return out + std::string(*punct);
    }
    case Lang::Fr: {
        auto t = parse(word, ":hH");
        if (!t) return std::nullopt;
        auto punct = suffix(t->rest);
        if (!punct) return std::nullopt;
        // Any accepted separator comes out as "h", and zero minutes are kept: "09:00" gives
        // "9h00".
        return t->hour + "h" + std::string(t->minutes) + std::string(*punct);
    }
    case Lang::De: {
        auto t = parse(word, ":.");
        if (!t) return std::nullopt;
        auto punct = suffix(t->rest);
        if (!punct) return std::nullopt;
        // A dot needs no further marker here, unlike in English: "18.30" gives "18 Uhr 30".
        if (t->minutes == "00") return t->hour + " Uhr" + std::string(*punct);
        return t->hour + " Uhr " + std::string(t->minutes) + std::string(*punct);
    }
    default:
        return std::nullopt;
    }
}

}  // namespace stts::rewrite
