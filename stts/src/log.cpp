#include "log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace stts::log {

namespace {

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> made = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto l = std::make_shared<spdlog::logger>("stts", sink);
        l->set_pattern("%l %v");
        const char* level = std::getenv("STTS_LOG");
        l->set_level(level ? spdlog::level::from_str(level) : spdlog::level::warn);
        return l;
    }();
    return *made;
}

std::string line(std::string_view target, std::string_view message, Fields fields) {
    std::string out(target);
    out += ": ";
    out += message;
    for (const auto& [key, value] : fields) {
        out += ' ';
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

}  // namespace

void info(std::string_view target, std::string_view message, Fields fields) {
    spdlog::logger& l = logger();
    if (l.should_log(spdlog::level::info)) l.info(line(target, message, fields));
}

void warn(std::string_view target, std::string_view message, Fields fields) {
    spdlog::logger& l = logger();
    if (l.should_log(spdlog::level::warn)) l.warn(line(target, message, fields));
}

}  // namespace stts::log
