// The terms list ("This week's words"): parsing the terms text into (Korean, English) pairs and
// marking a sentence's terms by appending the other language's term in parentheses.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// (left, right): as parsed, left is the Korean term and right the English term.
using morvel_term = std::pair<std::string, std::string>;

// One pair per line, split at the first '='; both sides trimmed of spaces, tabs, CR and LF; lines
// without '=', with an empty side or that are not UTF-8 text are skipped (counted in `skipped` when
// given; blank lines are not counted). A byte-order mark at the start of the text is ignored. The result
// is sorted by the byte length of the left side, longest first.
std::vector<morvel_term> morvel_parse_terms(std::string_view text, int* skipped = nullptr);

// What the user is told about a terms text that gave `pairs` pairs and skipped lines; "" when all is well
// (some pairs and nothing skipped, or an empty text). The first three lines skipped are named with their
// numbers (from 1), their text and why.
std::string morvel_terms_note(std::string_view text, size_t pairs, int skipped);

// Sorts by the byte length of the left side, longest first (equal lengths keep their order).
void morvel_sort_terms(std::vector<morvel_term>& terms);

// Marks every occurrence of a heard-language term: with English heard the sides are swapped first.
// Matching is exact and case-sensitive, at any byte position, longest term first; a match appends
// "(" + other term + ")" and the scan goes on after the matched term.
std::string morvel_apply_terms(std::string_view sentence, std::vector<morvel_term> terms, bool english_heard);
