// The tables behind ucd.h, written by tools/gen_ucd_tables into tables.cpp.
//
// Each code point's record is found in three steps: `top` by the bits above 10 gives a middle block of
// 64 entries, the middle block by bits 4 to 9 gives a leaf block of 16 entries, and the leaf block by
// the low 4 bits gives the record's index. Identical blocks are stored once. Decompositions (all but
// the Hangul syllables, which are computed) and the full case mappings that differ from the simple
// ones are sorted lists searched by bisection, taken only when a record's flag says there is one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ucd/ucd.h"

namespace stts::ucd::tables {

enum Flag : uint16_t {
    WhiteSpace = 1 << 0,
    Alphabetic = 1 << 1,
    GraphemeExtend = 1 << 2,
    Uppercase = 1 << 3,
    Lowercase = 1 << 4,
    Cased = 1 << 5,
    CaseIgnorable = 1 << 6,
    CanonicalDecomposition = 1 << 7,      // NFD changes the character
    CompatibilityDecomposition = 1 << 8,  // NFKD changes the character
    SpecialUpper = 1 << 9,                // the full upper-case mapping is not the simple one
    SpecialLower = 1 << 10,               // the full lower-case mapping is not the simple one
    NfcUnstable = 1 << 11,                // NFC may change the character or join it to the one before
    NfkcUnstable = 1 << 12,               // the same for NFKC
};

struct Record {
    Category category;
    uint8_t combining_class;
    uint16_t flags;
    int32_t upper;  // simple mappings, as the difference from the code point
    int32_t lower;
};

inline constexpr int top_shift = 10, middle_shift = 4;
inline constexpr size_t top_size = 0x110000 >> top_shift;

// Record 0 is an unassigned code point's.
extern const Record records[];
extern const uint8_t top[top_size];
extern const uint16_t middle[];
extern const uint16_t leaves[];

// A character's full decompositions, each already in canonical order, start at `pool[at]` with a
// header: the canonical one's length (0 when the character has only a compatibility decomposition)
// plus 32 times the compatibility one's (0 when it is the canonical one); the canonical characters
// follow, then the compatibility ones. Characters with the same decompositions share their entry.
struct Decomposition {
    char32_t code_point;
    uint16_t at;
};
extern const char32_t pool[];
extern const Decomposition decompositions[];
extern const size_t decomposition_count;

// The primary composites (Hangul syllables aside), sorted by their two parts.
struct Composition {
    char32_t first, second, composite;
};
extern const Composition compositions[];
extern const size_t composition_count;

// A full case mapping of up to three characters, unused ones 0.
struct SpecialCase {
    char32_t code_point;
    char32_t text[3];
};
extern const SpecialCase special_upper[];
extern const size_t special_upper_count;
extern const SpecialCase special_lower[];
extern const size_t special_lower_count;

}  // namespace stts::ucd::tables
