/*
 * Runs text through the normaliser for one language, or hands it back unchanged when none is set.
 * normalize_text decodes to scalar values and sends them through Pass, one forward scan that
 * replaces signs with spoken words and settles the spacing in a StringAppender. The UTF-8 result
 * goes to the word rewriter, which calls back to spell symbols inside words. Closing quotes are
 * trimmed after that, and Japanese is spaced out last. Pass mixes look-ahead in its input with
 * look-back at its own output, so the order of its cases matters.
 */
#include "preprocess/normalize.h"

#include "preprocess/appender.h"
#include "preprocess/chars.h"
#include "preprocess/spell.h"
#include "utils.h"

namespace stts::preprocess {

// "off" and "none" are tested before the language lookup, which would throw on them. Case and
// outer blanks don't matter: " FR " selects French.
Normalize Normalize::from_str(std::string_view text) {
    const std::string s = lower_text(trim_text(text));
    if (s == "off" || s == "none") return Normalize();
    return Normalize(Lang::from_str(s), rewrite::Rules::defaults());
}

std::string_view Normalize::as_str() const {
    if (auto l = lang()) return l->code();
    return "none";
}

std::string Normalize::apply(std::string text) const {
    auto l = lang();
    if (!l) return text;
    return normalize_text(text, *l, rules);
}

// Gives a warning when the model names its languages and none of them equals the chosen code. An
// empty list counts as unknown and gives no warning.
std::optional<std::string> Normalize::language_warning(std::span<const std::string> model_languages) const {
    auto l = lang();
    if (!l || model_languages.empty()) return std::nullopt;
    // Built while searching, and thrown away as soon as a code matches.
    std::string list;
    for (const std::string& code : model_languages) {
        if (code == l->code()) return std::nullopt;
        list += (list.empty() ? "" : ", ") + code;
    }
    return "text is normalized as " + std::string(l->code()) + ", but the model was trained for " + list;
}

namespace {

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

constexpr std::u32string_view double_quotes = U"\u00AB\u00BB\u201C\u201D\u201E\u201F\u2033\u2036\u2039\u203A"
                                              U"\u275D\u275E\u2760\u301D\u301E\u301F\u2E42\uFF02";
constexpr std::u32string_view single_quotes = U"\u00B4\u02B9\u02BB\u02BC`\u2018\u2019\u201A\u201B\u2032\u2035"
                                              U"\u275B\u275C\u275F\uFF07";
constexpr std::u32string_view dashes = U"\u2010\u2011\u2012\u2015";
// Characters that become a blank, so that the words on both sides stay apart.
constexpr std::u32string_view spaced = U"\u2013\u2014\u2022\u2023\u2190\u2191\u2192\u2193\u25E6\u279C\u27A1[]{}"
                                       U"\u00B7";
constexpr std::u32string_view currency_signs = U"$\u00A2\u00A3\u00A5\u20AC";
// Superscripts and their ASCII forms.
constexpr std::u32string_view superscripts = U"\u2070\u00B9\u00B2\u00B3\u2074\u2075\u2076\u2077\u2078\u2079"
                                             U"\u207A\u207B\u207F";
// Parallel to `superscripts`: the position found there is read here, so both strings must keep the
// same length and order.
constexpr std::u32string_view superscript_ascii = U"0123456789+-n";
constexpr std::u32string_view subscripts = U"\u208A\u208B\u2090\u2091\u2092\u2093\u2095\u2096\u2097\u2098"
                                           U"\u2099\u209A\u209B\u209C\u1D62\u2C7C";
// Parallel to `subscripts` in the same way. Subscript digits aren't listed because step computes
// them from their code.
constexpr std::u32string_view subscript_ascii = U"+-aeoxhklmnpstij";

// A single scan over the input. It holds a view, so the input must outlive it, and run moves the
// output buffer out, so an object serves for one run.
class Pass {
public:
    Pass(std::u32string_view input, Lang lang) : in_(input), lang_(lang) {}

    std::u32string run() {
        // pos_ is advanced before step, so peek() sees the character after c. A step may consume
        // more input, but prev_ still becomes the c it started with.
        while (pos_ < in_.size()) {
            const char32_t c = in_[pos_++];
            step(c);
            prev_ = c;
            has_prev_ = true;
        }
        out_.pop_whitespace();
        return std::move(out_.chars());
    }

private:
    std::optional<char32_t> peek(size_t ahead = 0) const {
        if (pos_ + ahead < in_.size()) return in_[pos_ + ahead];
        return std::nullopt;
    }
    bool peek_digit() const {
        auto p = peek();
        return p && is_ascii_digit(*p);
    }
    void speak(std::string_view word) { out_.push_spoken(word); }
    void space() { out_.push_whitespace(); }

    // The first matching case wins. Specific signs come before the broad symbol ranges at the end,
    // which would otherwise blank out stars and hearts.
    void step(char32_t c) {
        if (is_ascii_alnum(c)) return out_.push(c);  // no case below takes an ASCII letter or digit
        const Lang::Special& sp = lang_.special_chars();
        // Typography and signs.
        if (in(c, double_quotes)) return out_.append(U'"');
        if (in(c, single_quotes)) return out_.append(U'\'');
        if (in(c, dashes)) return out_.append(U'-');
        if (c == U'\u2605' || c == U'\u2606') return stars(c);
        if (c == U'\u00B0') {
            // After "N" or "n" the sign means a number; anywhere else it is a degree.
            if (!number_sign()) degree();
            return;
        }
        if (c == U'\u00BA' && number_sign()) return;
        // Letters and letter-like symbols.
        if (auto f = lang_.fold(c)) return out_.push(*f);
        if (c >= U'\u2080' && c <= U'\u2089') return out_.push(U'0' + (c - U'\u2080'));
        if (size_t i = superscripts.find(c); i != std::u32string_view::npos) return superscript_run(superscript_ascii[i]);
        if (size_t i = subscripts.find(c); i != std::u32string_view::npos) return out_.push(subscript_ascii[i]);
        if (auto name = lang_.greek(c)) return speak(*name);
        // Chinese says the per mille word before the number. The digits and points already written
        // are taken back from the output and put behind it, so 12.5‰ becomes "千分之12.5". This has
        // to precede the general symbol lookup.
        if (lang_ == Lang::Zh && c == U'\u2030' && !out_.empty() && is_ascii_digit(out_.chars().back())) {
            std::u32string& buf = out_.chars();
            size_t start = buf.size();
            while (start > 0 && (is_ascii_digit(buf[start - 1]) || buf[start - 1] == U'.')) --start;
            const std::string number = utf8_encode(std::u32string_view(buf).substr(start));
            buf.resize(start);
            return speak("千分之" + number);
        }
        if (auto word = lang_.symbol(c)) return speak(*word);
        // Symbols with a spoken or spacing form.
        if (in(c, spaced)) return space();
        if (c == U'\u2665' || c == U'\u2764') {
            // Skips the emoji variation selector, which belongs to the heart.
            if (peek() == U'\uFE0F') ++pos_;
            return speak(lang_.love());
        }
        if (c == U'\u00B1') return speak(lang_.plus_minus());
        if (c == U'~') {
            if (peek_digit()) return speak(lang_.about());
            return out_.push(U'~');
        }
        if (c == U'*') {
            // "*5" at the start of a word speaks the star; in "2*3" the sign is a plain blank.
            if ((!has_prev_ || is_whitespace(prev_)) && peek_digit()) return speak(lang_.star());
            return space();
        }
        // Joins a trailing sign to its amount, "100 €" to "100€". When a digit follows, the sign
        // belongs to the next amount and stays apart.
        if (in(c, currency_signs) && out_.ends_with_spaced_digit() && !peek_digit()) {
            out_.pop_whitespace();
            return out_.push(c);
        }
        // General.
        const bool white = is_whitespace(c);
        if (white && lang_ == Lang::Fr && french_thousands()) return;
        if (white && lang_ == Lang::Pt && real_amount_follows()) return;
        if (c == U'(' || c == U')' || c == U';') return comma();
        if (c == U':') {
            auto next = peek();
            // A colon with text on both sides, as in "10:30", is kept; otherwise it is a pause and
            // becomes a comma.
            if (has_prev_ && !is_whitespace(prev_) && next && !is_whitespace(*next)) return out_.append(U':');
            return comma();
        }
        if (c == U'=') {
            // Korean reads "=" as a topic particle chosen by the sound before it. Blanks are
            // skipped to find that character and then removed, so the particle attaches to the
            // word.
            if (lang_ == Lang::Ko) {
                const std::u32string& buf = out_.chars();
                size_t i = buf.size();
                while (i > 0 && is_whitespace(buf[i - 1])) --i;
                std::optional<char32_t> last;
                if (i > 0) last = buf[i - 1];
                out_.pop_whitespace();
                out_.push_str(korean_topic_particle(last));
                return space();
            }
            return speak(sp.equals);
        }
        if (c == U'\u2026') return out_.push(U'.');
        // Control characters, pictographs, variation selectors and joiners count as blanks, so an
        // emoji between two words still separates them.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x2600 && c <= 0x27BF) ||
            (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFE0F || c == 0x200D || white)
            return space();
        out_.push(c);
    }

    void comma() {
        out_.pop_whitespace();
        out_.push(U',');
        space();
    }

    // "N°" and "n°" as the number word; false when the output does not end in such a letter.
    bool number_sign() {
        // Edits the output only after every test has passed, so a false result leaves it
        // untouched. One full stop between letter and sign is allowed, as in "N.°".
        std::u32string& buf = out_.chars();
        size_t end = buf.size();
        if (end > 0 && buf[end - 1] == U'.') --end;
        if (end == 0) return false;
        const char32_t letter = buf[end - 1];
        if (letter != U'N' && letter != U'n') return false;
        // The letter must stand alone; the "n" that ends a longer word is not an abbreviation.
        if (end >= 2 && is_alphanumeric(buf[end - 2])) return false;
        buf.resize(end - 1);
        std::string word(lang_.number_word());
        // A capital "N" carries over: "N°" gives "Number" in English, "n°" gives "number".
        if (letter == U'N') {
            std::u32string chars = utf8_decode(word);
            if (!chars.empty()) chars[0] = to_upper(chars[0]);
            word = utf8_encode(chars);
        }
        speak(word);
        return true;
    }

    void degree() {
        const std::u32string& buf = out_.chars();
        size_t i = buf.size();
        while (i > 0 && is_whitespace(buf[i - 1])) --i;
        bool one = false;
        if (i > 0 && buf[i - 1] == U'1') {
            // Singular needs a 1 that is the whole number; 21, 0.1 and 1,1 end in 1 but are
            // plural.
            one = i == 1 || !(is_ascii_digit(buf[i - 2]) || buf[i - 2] == U',' || buf[i - 2] == U'.');
        }
        speak(lang_.degree_word(one));
        auto next = peek();
        // The scale letter is taken when no letter or digit follows it: "20°C" becomes "20 degrees
        // Celsius".
        if (next && (*next == U'C' || *next == U'F')) {
            auto after = peek(1);
            if (!after || !is_alphanumeric(*after)) {
                ++pos_;
                out_.push_str(*next == U'C' ? "Celsius" : "Fahrenheit");
            }
        }
    }

    void stars(char32_t first) {
        unsigned filled = first == U'\u2605', empty = first == U'\u2606';
        while (auto n = peek()) {
            if (*n == U'\u2605') ++filled;
            else if (*n == U'\u2606') ++empty;
            else break;
            ++pos_;
        }
        std::string value = std::to_string(filled);
        unsigned total = filled + empty;
        // A half star closes the run and adds one to the total. Two filled stars and a half give
        // "2.5" of 3, and with no empty star that is spoken as "2.5 stars".
        if (peek() == U'\u00BD') {
            ++pos_;
            value += lang_.half_mark();
            total += 1;
        }
        speak(lang_.star_rating(value, total, empty == 0));
    }

    // Collects the whole run first, so that ¹⁰ is one exponent, "10". Without a letter, digit or
    // ")" before it there is no base, and the plain characters are written instead.
    void superscript_run(char32_t first) {
        std::string exponent(1, static_cast<char>(first));
        while (auto n = peek()) {
            const size_t i = superscripts.find(*n);
            if (i == std::u32string_view::npos) break;
            exponent += static_cast<char>(superscript_ascii[i]);
            ++pos_;
        }
        if (has_prev_ && (is_alphanumeric(prev_) || prev_ == U')')) return speak(lang_.power_phrase(exponent));
        out_.push_str(exponent);
    }

    // Groups of exactly three digits, each followed by one whitespace character, in the next 64
    // characters; 0 when a group of another length comes first.
    unsigned thousands_groups() const {
        // In "1 234 567", starting after the first blank, this counts 2. A shorter or longer
        // group, or one cut off by the window, returns 0 even after good groups.
        const size_t end = std::min(in_.size(), pos_ + 64);
        size_t i = pos_;
        unsigned groups = 0;
        while (true) {
            size_t d = i;
            while (d < end && is_ascii_digit(in_[d])) ++d;
            const size_t len = d - i;
            if (len == 0) return groups;
            if (len != 3) return 0;
            ++groups;
            i = d;
            if (i < end && is_whitespace(in_[i])) {
                ++i;
                continue;
            }
            return groups;
        }
    }

    // True when the whitespace just taken is dropped between French thousands groups.
    bool french_thousands() {
        // In "12 345 678" the first blank sees two groups and is dropped, setting the mark to 2 +
        // 3 = 5. At the next blank the output is "12345", size 5, so it continues the same number
        // and needs just one more group.
        const unsigned groups = thousands_groups();
        bool drop = false;
        if (out_.size() == thousands_mark_) {
            drop = groups >= 1;
        } else if (auto [accepted, count] = out_.thousands_lead(); accepted) {
            // A lead of three digits joins exactly one group: "100 000" is a number, while "100
            // 200 300" is left as a list.
            drop = count < 3 ? groups >= 1 : groups == 1;
        }
        if (drop) thousands_mark_ = out_.size() + 3;
        return drop;
    }

    // "R$ 100" written as "R$100" (not when the digits run into "-").
    bool real_amount_follows() const {
        const std::u32string& buf = out_.chars();
        // The blank has been read but not written, so "R$" is still at the end of the output and
        // pos_ is at the first digit.
        if (buf.size() < 2 || buf[buf.size() - 2] != U'R' || buf.back() != U'$' || !peek_digit()) return false;
        size_t i = pos_;
        while (i < in_.size() && is_ascii_digit(in_[i])) ++i;
        return i == in_.size() || in_[i] != U'-';
    }

    std::u32string_view in_;
    size_t pos_ = 0;
    Lang lang_;
    StringAppender out_;
    char32_t prev_ = 0;
    bool has_prev_ = false;
    // The output size at which a joined group of three digits will be complete; a blank met at
    // that size may continue the number.
    size_t thousands_mark_ = 0;
};

// Puts one blank between characters, but keeps runs of ASCII letters and digits whole unless the
// text had whitespace there: "AI です" becomes "AI で す". A closing full stop is added when the text
// ends in a letter or digit.
std::string japanese_spacing(std::string_view text) {
    std::u32string out;
    bool white_since = false;
    for (char32_t c : utf8_decode(text)) {
        if (is_whitespace(c)) {
            white_since = true;
            continue;
        }
        if (!out.empty() && !(is_ascii_alnum(c) && is_ascii_alnum(out.back()) && !white_since)) out += U' ';
        out += c;
        white_since = false;
    }
    if (!out.empty() && is_alphanumeric(out.back())) out += U" \u3002";
    return utf8_encode(out);
}

}  // namespace

std::string normalize_text(std::string_view text, Lang lang, rewrite::Rules rules) {
    // A named string, because Pass keeps a view of it.
    const std::u32string input = utf8_decode(text);
    const std::string passed = utf8_encode(Pass(input, lang).run());
    std::string result = rewrite::rewrite_text(passed, lang, rules, [&](std::string_view word) {
        return spell_symbols(word, lang, rules);
    });
    while (!result.empty() && result.back() == '"') result.pop_back();
    // A closing apostrophe is dropped only after punctuation, where it is a quote mark; in "dogs'"
    // it belongs to the word.
    if (result.size() >= 2 && result.back() == '\'') {
        const char before = result[result.size() - 2];
        if (before == '.' || before == '!' || before == '?' || before == ',' || before == ';') result.pop_back();
    }
    // Comes last, since it looks at the final character and its blanks would split words for the
    // rewriter.
    if (lang == Lang::Ja) result = japanese_spacing(result);
    return result;
}

}  // namespace stts::preprocess
