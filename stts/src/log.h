// The voice engine's events: a target ("stts::tok"), a message and named fields. They are written to
// standard error when their level is at or above the one STTS_LOG names (error, warn, info, debug;
// warn when unset).
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace stts::log {

using Fields = std::initializer_list<std::pair<std::string_view, std::string>>;

void info(std::string_view target, std::string_view message, Fields fields = {});
void warn(std::string_view target, std::string_view message, Fields fields = {});

}  // namespace stts::log
