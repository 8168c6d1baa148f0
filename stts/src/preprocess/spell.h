// The word callback of the normaliser: slash lists as separate words, "+" and "@" spoken inside a word,
// then each piece through the rewrite rules.
#pragma once
#include <string>
#include <string_view>

#include "preprocess/lang.h"
#include "preprocess/rewrite/rewrite.h"

namespace stts::preprocess {

std::string spell_symbols(std::string_view word, Lang lang, rewrite::Rules rules);

}  // namespace stts::preprocess
