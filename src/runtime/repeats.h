// Repeats at the end of a generated text (UTF-8): what a text generator stops on, and what the interpreter's
// text rules build on. Pure, no state.
#pragma once
#include <string_view>

bool vek_loops(std::string_view text);       // its end is a short run of letters said over and over
bool vek_says_again(std::string_view text);  // a letter loop, or a 1-3 word phrase said 4 times
