// The model kit's failure reporting (the numeric pieces are inline in kit.h).
#include "runtime/kit.h"

#include <cstdarg>
#include <cstdio>

void vek_load_fail(std::string& error, const char* tag, const char* fmt, ...) {
    // A reason longer than 1023 bytes is cut there, still null-terminated.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string why = buf;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    std::fprintf(stderr, "%s: %s\n", tag, why.c_str());
    // A later failure is still printed above but leaves the stored reason alone.
    if (error.empty()) error = why;
}

std::string vek_file_reason(const vek_file& f) {
    if (!f.error.empty()) return f.error;
    if (f.missing) return "missing table " + f.missing_name;
    return {};
}

std::string vek_report(const char* prefix, const char* fmt, va_list ap) {
    char text[512];
    // This uses up ap: the caller, who started it, must not read from it again before calling
    // va_end.
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::fprintf(stderr, "%s%s\n", prefix, text);
    return text;
}
