/*
 * Collects output text as code points and tidies spacing and punctuation as it grows. Ordinary
 * text enters through push, where a comma or full stop first strips what it would follow badly.
 * The remaining methods manage the space at the end or look back over the last digits, changing
 * nothing, so that a caller can decide how to treat what comes next.
 */
#include "preprocess/appender.h"

#include "preprocess/chars.h"
#include "utils.h"

namespace stts::preprocess {

// Strips from the end until it meets something worth keeping: pushing a full stop after "Hi! "
// gives "Hi.".
void StringAppender::clean_before_stop() {
    while (!buf_.empty()) {
        const char32_t c = buf_.back();
        if (is_whitespace(c)) {
            buf_.pop_back();
            continue;
        }
        if (!is_ascii_punct(c)) return;
        switch (c) {
        case U'$':
            // A dollar sign right after a digit, as in 5$, is part of an amount and stays.
            if (buf_.size() >= 2 && is_ascii_digit(buf_[buf_.size() - 2])) return;
            buf_.pop_back();
            continue;
        case U'"': case U'#': case U'%': case U'&': case U'\'': case U'+': case U'@':
            return;
        default:
            buf_.pop_back();  // ! [ \ ] ^ _ ` { | } ~ and ( ) * , - . / : ; < = > ?
            continue;
        }
    }
}

void StringAppender::push(char32_t c) {
    if (c == U',' || c == U'.') clean_before_stop();
    buf_.push_back(c);
}

void StringAppender::push_str(std::string_view text) {
    // Goes through push, so commas and full stops inside the text clean up before themselves too.
    for (char32_t c : utf8_decode(text)) push(c);
}

void StringAppender::push_spoken(std::string_view word) {
    if (!buf_.empty() && !is_whitespace(buf_.back())) buf_.push_back(U' ');
    push_str(word);
    if (!buf_.empty() && !is_whitespace(buf_.back())) buf_.push_back(U' ');
}

void StringAppender::push_whitespace() {
    if (!buf_.empty() && !is_whitespace(buf_.back())) buf_.push_back(U' ');
}

void StringAppender::pop_whitespace() {
    while (!buf_.empty() && is_whitespace(buf_.back())) buf_.pop_back();
}

// True for "12 ", false for "12" and for a lone space.
bool StringAppender::ends_with_spaced_digit() const {
    if (buf_.empty() || !is_whitespace(buf_.back())) return false;
    size_t i = buf_.size();
    while (i > 0 && is_whitespace(buf_[i - 1])) --i;
    return i > 0 && is_ascii_digit(buf_[i - 1]);
}

// Tells whether the digits at the end could be the first group of a number such as 12 345. The
// count of trailing digits is returned either way.
std::pair<bool, size_t> StringAppender::thousands_lead() const {
    size_t start = buf_.size();
    while (start > 0 && is_ascii_digit(buf_[start - 1])) --start;
    const size_t count = buf_.size() - start;
    // The count is tested first, since with no digits start is the buffer's size and buf_[start]
    // would be out of range.
    if (count < 1 || count > 3 || buf_[start] == U'0') return {false, count};
    if (start == 0) return {true, count};
    const char32_t before = buf_[start - 1];
    if (is_alphanumeric(before) || before == U',' || before == U'.') return {false, count};
    size_t i = start;
    while (i > 0 && is_whitespace(buf_[i - 1])) --i;
    // In "5 123" the 123 follows another number, so it may be a later group and not a lead.
    if (i > 0 && is_ascii_digit(buf_[i - 1])) return {false, count};
    return {true, count};
}

std::string StringAppender::to_utf8() const { return utf8_encode(buf_); }

}  // namespace stts::preprocess
