// Phone numbers in digit groups: British, French and German national numbers, and international numbers
// with "+" and a country calling code.
#include <algorithm>
#include <array>

#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

constexpr std::string_view two_digit_codes[] = {
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
    "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
    "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};
// Two adjacent literals without a comma between them would merge into one entry without an error.
// The count catches that, and has to change together with the list.
static_assert(std::size(two_digit_codes) == 44);

// No entry here starts with a code of the two-digit list, nor with 1 or 7, so a number matches at
// most one kind of code. A new entry has to keep this true, since phones takes the first match.
constexpr std::string_view three_digit_codes[] = {
    "211", "212", "213", "216", "218", "220", "221", "222", "223", "224", "225", "226", "227", "228", "229",
    "230", "231", "232", "233", "234", "235", "236", "237", "238", "239", "240", "241", "242", "243", "244",
    "245", "248", "249", "250", "251", "252", "253", "254", "255", "256", "257", "258", "260", "261", "262",
    "263", "264", "265", "267", "268", "269", "291", "297", "298", "350", "351", "352", "353", "354", "355",
    "356", "357", "358", "359", "370", "371", "372", "374", "375", "376", "377", "378", "379", "380", "381",
    "382", "383", "385", "386", "387", "389", "420", "421", "423", "500", "501", "502", "503", "504", "505",
    "506", "507", "509", "591", "592", "593", "594", "595", "597", "598", "599", "670", "673", "674", "675",
    "676", "677", "678", "679", "680", "682", "683", "685", "686", "687", "688", "689", "691", "692", "850",
    "852", "853", "855", "856", "880", "886", "960", "961", "962", "963", "964", "965", "966", "967", "968",
    "970", "971", "972", "973", "974", "975", "976", "977", "992", "993", "994", "995", "996", "998"};
static_assert(std::size(three_digit_codes) == 149);

// Taking the array by reference lets N be deduced. The comparison covers the whole code, so a
// prefix of an entry does not match.
template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view code) {
    return std::find(std::begin(list), std::end(list), code) != std::end(list);
}

// The general grouping of an international number's national part.
std::string general(std::string_view digits, Lang lang) {
    // An odd count puts the single digit first so that the rest divides into pairs: 7 digits give
    // 1 2 2 2, and 8 give 2 2 2 2. French keeps each pair as one number instead of separating its
    // digits.
    const std::array<size_t, 1> first = {digits.size() % 2 == 1 ? size_t{1} : size_t{2}};
    return group(digits, first, 2, lang != Lang::Fr, lang);
}

}  // namespace

std::string group(std::string_view digits, std::span<const size_t> sizes, size_t further, bool digit_by_digit,
                  Lang lang) {
    std::string out;
    size_t k = 0, in_group = 0;
    for (char d : digits) {
        // Once the listed sizes are used up, every later group has `further` digits.
        const size_t size = k < sizes.size() ? sizes[k] : further;
        // Separators go in front of a digit, never after one, so a last group that runs short
        // leaves nothing dangling.
        if (in_group == 0 && !out.empty()) out += ' ';
        else if (in_group > 0 && digit_by_digit) out += '-';
        if (d == '0' && digit_by_digit && lang == Lang::En) out += "zero";
        else out += d;
        if (++in_group >= size) {
            in_group = 0;
            ++k;
        }
    }
    return out;
}

std::string uk(std::string_view digits, Lang lang) {
    // z is 1 when the national "0" is present and 0 after "+44", where it is dropped; it widens
    // the first group to hold that zero. In English "02012345678" has z = 1 and sizes 3, 4, 4,
    // which gives "zero-2-zero 1-2-3-4 5-6-7-8".
    const size_t z = !digits.empty() && digits[0] == '0';
    const bool london = digits.size() > z && digits[z] == '2';
    const std::array<size_t, 3> sizes = london ? std::array<size_t, 3>{2 + z, 4, 4} : std::array<size_t, 3>{3 + z, 3, 4};
    return group(digits, sizes, 4, true, lang);
}

std::string de(std::string_view digits, Lang lang) {
    const size_t z = !digits.empty() && digits[0] == '0';
    const std::string_view next = digits.substr(z, 2);
    // Mobile prefixes get two single digits after the first group: "01512345678" splits into 015 1
    // 2 34 56 78.
    if (next == "15" || next == "16" || next == "17") {
        const std::array<size_t, 3> sizes = {2 + z, 1, 1};
        return group(digits, sizes, 2, true, lang);
    }
    // These two-digit area codes stand alone as the first group, so "0301234567" becomes 030 12 34
    // 56 7. Other numbers get a first group of three digits, plus the zero if there is one.
    const std::array<size_t, 1> sizes = {(next == "30" || next == "40" || next == "69") ? 2 + z : 3 + z};
    return group(digits, sizes, 2, true, lang);
}

std::optional<std::string> phones(std::string_view word, Lang lang) {
    if (!lang.rewrites()) return std::nullopt;
    if (word.empty() || (word[0] != '+' && word[0] != '0')) return std::nullopt;  // "+" or a national "0"
    std::string_view rest = word;
    const bool plus = !rest.empty() && rest[0] == '+';
    if (plus) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    const std::string_view number = rest.substr(0, n);
    // Only punctuation may follow the digits. A word such as "0123-456" is refused whole, not
    // rewritten in part.
    const auto punct = suffix(rest.substr(n));
    if (!punct) return std::nullopt;

    if (!plus) {
        if (number[0] != '0') return std::nullopt;
        std::string grouped;
        // A national number has no country code to tell its format, so the language of the text
        // and the exact length decide. Spanish and Portuguese have no branch and leave the word
        // alone.
        if (lang == Lang::En && n == 11) {
            grouped = uk(number, lang);
        } else if (lang == Lang::Fr && n == 10) {
            // With no listed sizes all groups are pairs: "0123456789" becomes "01 23 45 67 89".
            grouped = group(number, {}, 2, false, lang);
        } else if (lang == Lang::De && (n == 10 || n == 11)) {
            grouped = de(number, lang);
        } else {
            return std::nullopt;
        }
        return grouped + std::string(*punct);
    }

    // The minimum counts the country code too. It also ensures that the prefixes cut below are
    // complete and that at least three digits remain after the code.
    if (n < 6) return std::nullopt;
    std::string_view code;
    std::string grouped;
    const std::array<size_t, 3> threes = {3, 3, 3};
    if (number[0] == '1') {
        code = number.substr(0, 1);
        const std::array<size_t, 3> sizes = {3, 3, 4};
        grouped = group(number.substr(1), sizes, 3, true, lang);
    } else if (number[0] == '7') {
        code = number.substr(0, 1);
        grouped = general(number.substr(1), lang);
    } else if (listed(two_digit_codes, number.substr(0, 2))) {
        code = number.substr(0, 2);
        const std::string_view national = number.substr(2);
        // The helpers for national numbers serve here as well, now without the leading zero: for
        // "+4930123456" de gets "30123456" and groups it 30 12 34 56.
        if (code == "34") grouped = group(national, threes, 3, true, lang);
        else if (code == "44") grouped = uk(national, lang);
        else if (code == "49") grouped = de(national, lang);
        else grouped = general(national, lang);
    } else if (listed(three_digit_codes, number.substr(0, 3))) {
        code = number.substr(0, 3);
        const std::string_view national = number.substr(3);
        grouped = code == "351" ? group(national, threes, 3, true, lang) : general(national, lang);
    } else {
        return std::nullopt;
    }
    // The country code stays one undivided number, while the groups after it may be read digit by
    // digit.
    return std::string(lang.special_chars().plus) + " " + std::string(code) + " " + grouped + std::string(*punct);
}

}  // namespace stts::rewrite
