// The normaliser's output buffer: Unicode scalar values, with the spacing rules of spoken text (spoken
// words set off by single spaces, no doubled whitespace, a comma or full stop swallowing the loose
// whitespace and punctuation in front of it).
#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace stts::preprocess {

class StringAppender {
public:
    // Appends `c`; a "," or "." first removes the trailing whitespace and loose punctuation.
    void push(char32_t c);
    void push_str(std::string_view text);
    // The word with one blank before it (unless at the start or after whitespace) and after it.
    void push_spoken(std::string_view word);
    void push_whitespace();
    void pop_whitespace();
    // Appends without the clean-up of `push`.
    void append(char32_t c) { buf_.push_back(c); }
    // The last character ends in whitespace and the last non-whitespace character is an ASCII digit.
    bool ends_with_spaced_digit() const;
    // (accepted, count): the count of ASCII digits at the end, and whether they can lead a number
    // written with spaced thousands groups.
    std::pair<bool, size_t> thousands_lead() const;

    const std::u32string& chars() const { return buf_; }
    std::u32string& chars() { return buf_; }
    bool empty() const { return buf_.empty(); }
    size_t size() const { return buf_.size(); }
    std::string to_utf8() const;

private:
    void clean_before_stop();
    std::u32string buf_;
};

}  // namespace stts::preprocess
