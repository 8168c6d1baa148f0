// The askers every system has (fixed answers, nobody) and the choice of the process's asker.
#include "os/ask.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct fixed_ask : morvel_ask {
    bool answer;
    explicit fixed_ask(bool a) : answer(a) {}
    bool yes_no(const std::string& title, const std::string& text, bool, const std::atomic<bool>*) override {
        std::fprintf(stderr, "[%s asks] %s -> %s\n", title.c_str(), text.c_str(), answer ? "yes" : "no");
        std::fflush(stderr);
        return answer;
    }
    void tell(const std::string& title, const std::string& text) override {
        std::fprintf(stderr, "[%s says] %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    }
};

struct nobody_ask : morvel_ask {
    bool yes_no(const std::string&, const std::string&, bool default_answer, const std::atomic<bool>*) override {
        return default_answer;
    }
    void tell(const std::string&, const std::string&) override {}
};

}  // namespace

std::unique_ptr<morvel_ask> morvel_ask_fixed(bool answer) { return std::make_unique<fixed_ask>(answer); }

std::unique_ptr<morvel_ask> morvel_ask_nobody() { return std::make_unique<nobody_ask>(); }

morvel_ask& morvel_asker() {
    static std::unique_ptr<morvel_ask> chosen = [] {
        const char* fixed = std::getenv("MORVEL_ASK");
        if (fixed && std::string(fixed) == "yes") return morvel_ask_fixed(true);
        if (fixed && std::string(fixed) == "no") return morvel_ask_fixed(false);
        if (auto d = morvel_ask_dialog()) return d;
        if (auto t = morvel_ask_terminal()) return t;
        return morvel_ask_nobody();
    }();
    return *chosen;
}
