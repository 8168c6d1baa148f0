// The askers every system has (fixed answers, nobody), the choice of the process's asker, and the
// terminal's lines held while a question waits there.
#include "os/ask.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include "os/console.h"

namespace {

// Never waits, so the default answer and the cancel flag play no part.
struct fixed_ask : morvel_ask {
    bool answer;
    explicit fixed_ask(bool a) : answer(a) {}
    std::optional<bool> ask(const std::string& title, const std::string& text, bool,
                            const std::atomic<bool>*) override {
        morvel_print_line(stderr, "[" + title + " asks] " + text + " -> " + (answer ? "yes" : "no"));
        return answer;
    }
    void tell(const std::string& title, const std::string& text) override {
        morvel_print_line(stderr, "[" + title + " says] " + text);
    }
};

// With no answer given, yes_no falls back to its caller's default.
struct nobody_ask : morvel_ask {
    std::optional<bool> ask(const std::string&, const std::string&, bool, const std::atomic<bool>*) override {
        return std::nullopt;
    }
    void tell(const std::string&, const std::string&) override {}
};

// The terminal's lines while a question may wait there. Never destroyed: other threads may print while
// the process ends.
struct terminal_lines {
    // Guards the three fields below, and is held during the writes too, so that lines keep their
    // order between threads.
    std::mutex mutex;
    std::FILE* question = nullptr;  // where the waiting question was printed; null when none waits
    std::deque<std::pair<std::FILE*, std::string>> held;
    size_t left_out = 0;
};
terminal_lines& terminal() {
    static terminal_lines* t = new terminal_lines;
    return *t;
}
constexpr size_t most_held = 1000;

// The question's prompt line is printed and not yet ended.
std::atomic<bool> line_open{false};
// A signal handler reads and clears the flag, and only lock-free atomics may be used there.
static_assert(std::atomic<bool>::is_always_lock_free);

void write_whole(std::FILE* out, const std::string& text) { os_write_whole(out, text.data(), text.size()); }

}  // namespace

std::unique_ptr<morvel_ask> morvel_ask_fixed(bool answer) { return std::make_unique<fixed_ask>(answer); }

std::unique_ptr<morvel_ask> morvel_ask_nobody() { return std::make_unique<nobody_ask>(); }

morvel_ask& morvel_asker() {
    static std::unique_ptr<morvel_ask> chosen = [] {
        const char* fixed = std::getenv("MORVEL_ASK");
        // The match is exact: any other value, "YES" included, goes on to the dialog and the
        // terminal.
        if (fixed && std::string(fixed) == "yes") return morvel_ask_fixed(true);
        if (fixed && std::string(fixed) == "no") return morvel_ask_fixed(false);
        if (auto d = morvel_ask_dialog()) return d;
        if (auto t = morvel_ask_terminal()) return t;
        return morvel_ask_nobody();
    }();
    return *chosen;
}

void morvel_print_line(std::FILE* out, const std::string& line) {
    if (!out) return;
    terminal_lines& t = terminal();
    std::lock_guard lock(t.mutex);
    if (t.question) {
        // The stream is kept as a pointer, so it must stay open until the question ends.
        t.held.emplace_back(out, line);
        // The 1001st held line pushes out the oldest one.
        if (t.held.size() > most_held) {
            t.held.pop_front();
            ++t.left_out;
        }
        return;
    }
    // Joined first so that text and line end go out in one write.
    write_whole(out, line + "\n");
}

void morvel_question_start(std::FILE* out, const std::string& prompt) {
    terminal_lines& t = terminal();
    std::lock_guard lock(t.mutex);
    // Printed under the lock, so no other line can slip in before holding starts.
    write_whole(out, prompt);
    t.question = out;
    line_open = true;
}

void morvel_question_end(bool enter_ended_it) {
    terminal_lines& t = terminal();
    std::lock_guard lock(t.mutex);
    // The exchange comes first so that the flag is cleared even when Enter ended the line. Whoever
    // clears it, this call or the signal handler, writes the line end, so it comes once.
    if (line_open.exchange(false) && !enter_ended_it && t.question) write_whole(t.question, "\n");
    t.question = nullptr;
    // Lines are left out only while the queue is full, so front() exists here.
    if (t.left_out)
        write_whole(t.held.front().first, "(" + std::to_string(t.left_out) +
                                              " lines printed while the question waited are left out here)\n");
    for (const auto& [out, line] : t.held) write_whole(out, line + "\n");
    t.held.clear();
    t.left_out = 0;
}

// Takes no mutex: the interrupted thread might be holding it.
bool morvel_question_line_taken() { return line_open.exchange(false); }
