// The text normaliser: rewrites what a reader would say differently from how it is written (quotes,
// dashes, stars, signs, powers, Greek letters, symbols, currency spacing, French thousands groups,
// emoji, accents the voice does not know), then rewrites numbers, addresses and the like word by word.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "preprocess/lang.h"
#include "preprocess/rewrite/rewrite.h"

namespace stts::preprocess {

class Normalize {
public:
    // No language: texts are left as they are.
    Normalize() = default;
    Normalize(Lang lang, rewrite::Rules rules) : rules(rules), lang_(lang.index()) {}

    // "off"/"none" (rules 0, no language) or a language code (the default rules); throws the
    // invalid-argument error of Lang::from_str for anything else.
    static Normalize from_str(std::string_view text);

    std::optional<Lang> lang() const { return Lang::from_index(lang_); }
    // "none", or the language's code.
    std::string_view as_str() const;
    // The normalised text; with no language the text itself.
    std::string apply(std::string text) const;
    // "text is normalized as ..., but the model was trained for ..." when the model's languages do not
    // include this one; nothing when there is no language or no list.
    std::optional<std::string> language_warning(std::span<const std::string> model_languages) const;

    rewrite::Rules rules;

private:
    uint8_t lang_ = 255;  // 255: no language
};

// Never fails; valid UTF-8 out for any input (invalid bytes are read as U+FFFD).
std::string normalize_text(std::string_view text, Lang lang, rewrite::Rules rules);

}  // namespace stts::preprocess
