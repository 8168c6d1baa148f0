#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/per_thread.h"

namespace stts::log {

namespace detail {
std::atomic<int> level{-1};
}  // namespace detail

namespace {

spdlog::level::level_enum spd(Level l) {
    switch (l) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::off:
            break;
    }
    return spdlog::level::off;
}

Level ours(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::error;
        default:
            return Level::off;
    }
}

// Lines go out through the C stream stderr at each write, so wherever standard error points now (a
// pipe, a file, a test's capture) gets them on every system; a sink that kept the console handle it
// found first would miss a later redirection on Windows.
class stderr_stream_sink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> made = [] {
        auto sink = std::make_shared<stderr_stream_sink>();
        auto l = std::make_shared<spdlog::logger>("stts", sink);
        // "\n" at the end of a line: the C stream turns it into what the system writes ("\r\n" on
        // Windows), so spdlog's own Windows ending would come out doubled.
        l->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
        const char* level = std::getenv("STTS_LOG");
        l->set_level(level ? spdlog::level::from_str(level) : spdlog::level::warn);
        return l;
    }();
    return *made;
}

// The open spans of this thread, outermost first.
struct Spans {
    std::vector<const char*> names;
};
std::vector<const char*>& spans() { return vek_per_thread<Spans>().names; }

std::string line(std::string_view target, std::string_view message, Fields fields) {
    std::string out = open_spans();
    if (!out.empty()) out += ": ";
    out += target;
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

int detail::read_level() {
    const int l = static_cast<int>(ours(logger().level()));
    int unread = -1;
    level.compare_exchange_strong(unread, l, std::memory_order_relaxed);
    return level.load(std::memory_order_relaxed);
}

void detail::enter(const char* name) { spans().push_back(name); }

void detail::leave(std::string_view target, std::chrono::steady_clock::time_point since) {
    spdlog::logger& l = logger();
    if (l.should_log(spdlog::level::trace)) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
        l.trace(line(target, "close", {{"time.busy", std::to_string(us.count()) + "us"}}));
    }
    std::vector<const char*>& open = spans();
    if (!open.empty()) open.pop_back();
}

void set_level(Level level) {
    logger().set_level(spd(level));
    detail::level.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::string open_spans() {
    std::string out;
    for (const char* s : spans()) {
        if (!out.empty()) out += ':';
        out += s;
    }
    return out;
}

void info(std::string_view target, std::string_view message, Fields fields) {
    spdlog::logger& l = logger();
    if (l.should_log(spdlog::level::info)) l.info(line(target, message, fields));
}

void warn(std::string_view target, std::string_view message, Fields fields) {
    spdlog::logger& l = logger();
    if (l.should_log(spdlog::level::warn)) l.warn(line(target, message, fields));
}

}  // namespace stts::log
