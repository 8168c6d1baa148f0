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
// without '=' or with an empty side are skipped. A byte-order mark at the start of the text is
// ignored. The result is sorted by the byte length of the left side, longest first.
std::vector<morvel_term> morvel_parse_terms(std::string_view text);

// Sorts by the byte length of the left side, longest first (equal lengths keep their order).
void morvel_sort_terms(std::vector<morvel_term>& terms);

// Marks every occurrence of a heard-language term: with English heard the sides are swapped first.
// Matching is exact and case-sensitive, at any byte position, longest term first; a match appends
// "(" + other term + ")" and the scan goes on after the matched term.
std::string morvel_apply_terms(std::string_view sentence, std::vector<morvel_term> terms, bool english_heard);
