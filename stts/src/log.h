// The voice engine's events: a target ("stts::tok"), a message and named fields. They are written to
// standard error when their level is at or above the one STTS_LOG names (trace, debug, info, warn, error,
// off; warn when unset).
//
// Spans: an INFO span names a stretch of work ("transformer-layer"); while it is open, events of its
// thread are written behind the names of the open spans ("transformer:transformer-layer: stts::tok: ...").
// At the trace level every span also writes one line when it closes, with the microseconds it was open.
// When INFO is off, opening a span is one load of the level and nothing else.
#pragma once
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace stts::log {

enum class Level { trace, debug, info, warn, error, off };

using Fields = std::initializer_list<std::pair<std::string_view, std::string>>;

void info(std::string_view target, std::string_view message, Fields fields = {});
void warn(std::string_view target, std::string_view message, Fields fields = {});

// Sets the level in place of STTS_LOG's (tests, tools).
void set_level(Level level);

namespace detail {
extern std::atomic<int> level;  // a Level, or -1 before STTS_LOG has been read
int read_level();
void enter(const char* name);
void leave(std::string_view target, std::chrono::steady_clock::time_point since);
inline bool info_on() {
    int l = level.load(std::memory_order_relaxed);
    if (l < 0) l = read_level();
    return l <= static_cast<int>(Level::info);
}
}  // namespace detail

// An INFO span without fields, open for the life of the object. `name` must outlive it (a literal).
class Span {
public:
    Span(std::string_view target, const char* name) : on_(detail::info_on()) {
        if (on_) {
            target_ = target;
            since_ = std::chrono::steady_clock::now();
            detail::enter(name);
        }
    }
    ~Span() {
        if (on_) detail::leave(target_, since_);
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    bool on_;
    std::string_view target_;
    std::chrono::steady_clock::time_point since_;
};

// The names of the spans open on this thread, outermost first, joined by ':' (empty when none).
std::string open_spans();

}  // namespace stts::log
