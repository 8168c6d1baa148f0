// The table behind `unaccented` (written by tools/gen_unaccented_table).
#pragma once
#include <cstddef>

namespace stts::preprocess {

struct UnaccentedPair {
    char32_t letter;
    char base;
};

inline constexpr size_t unaccented_pair_count = 442;
extern const UnaccentedPair unaccented_pairs[unaccented_pair_count];

}  // namespace stts::preprocess
