// Reading a request from bytes as they come, with its limits, and the bytes of a reply's head.
#include "web/request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t line_limit = morvel_target_limit + 1024;  // a request line still without its end: 414 at once

// RFC 9110 token characters: what methods and field names are made of.
bool token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_name(const std::string& a, size_t at, size_t len, const char* name) {
    size_t i = 0;
    for (; i < len && name[i]; ++i)
        if (lower(a[at + i]) != name[i]) return false;
    return i == len && !name[i];
}

// The value of the first header field with this (lower-case) name, blanks around it removed.
std::string header_value(const std::string& head, const char* name) {
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        size_t line = at + 2, end = head.find("\r\n", line);
        size_t stop = end == std::string::npos ? head.size() : end;
        size_t colon = head.find(':', line);
        if (colon != std::string::npos && colon < stop && same_name(head, line, colon - line, name)) {
            size_t b = colon + 1, e = stop;
            while (b < e && (head[b] == ' ' || head[b] == '\t')) ++b;
            while (e > b && (head[e - 1] == ' ' || head[e - 1] == '\t')) --e;
            return head.substr(b, e - b);
        }
        at = end;
    }
    return {};
}

// Content length as the lower-cased header block states it at `at` (just after "content-length:"): the
// line's value, blanks around it removed, must be decimal digits and nothing else (no sign, no trailing
// text); false when it is not. Saturates above the body limit.
bool content_length(const std::string& low, size_t at, unsigned long long& n) {
    size_t end = low.find("\r\n", at);
    if (end == std::string::npos) end = low.size();
    while (at < end && (low[at] == ' ' || low[at] == '\t')) ++at;
    while (end > at && (low[end - 1] == ' ' || low[end - 1] == '\t')) --end;
    if (at == end) return false;
    n = 0;
    for (; at < end; ++at) {
        if (low[at] < '0' || low[at] > '9') return false;
        if (n <= morvel_body_limit) n = n * 10 + unsigned(low[at] - '0');
    }
    if (n > morvel_body_limit) n = morvel_body_limit + 1;
    return true;
}

// The methods of HTTP (RFC 9110 and PATCH), which are case-sensitive: anything else is not a request
// this server can know what to do with.
bool known_method(const std::string& m) {
    for (const char* k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
        if (m == k) return true;
    return false;
}

// Every header line is a field: a name of token characters directly followed by its colon. A line that
// starts with a blank (a folded line, or a blank before the first field) and a blank between a name and
// its colon are refused (RFC 9112, section 5): either could be read two ways.
bool fields_well_formed(const std::string& head) {
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
        const size_t line = at + 2, end = head.find("\r\n", line);
        const size_t stop = end == std::string::npos ? head.size() : end;
        size_t i = line;
        while (i < stop && token_char(static_cast<unsigned char>(head[i]))) ++i;
        if (i == line || i == stop || head[i] != ':') return false;
        at = end;
    }
    return true;
}

const char* reason(int status) {
    if (status == 200) return "OK";
    if (status == 404) return "Not Found";
    return "Error";
}

}  // namespace

bool morvel_head_check::take(const std::string& buf, size_t end) {
    for (; seen < end; ++seen) {
        const auto c = static_cast<unsigned char>(buf[seen]);
        const bool after_cr = seen > 0 && buf[seen - 1] == '\r';
        if (after_cr != (c == '\n')) return false;  // a bare CR or a bare LF
        if (c == '\n') {
            if (in_method) return false;  // the request line ended inside its method
            in_line = false;
            continue;
        }
        if (c == '\r') continue;  // judged by the byte after it
        if (in_method) {
            if (c == ' ' && seen > 0)
                in_method = false;
            else if (!token_char(c))
                return false;
        } else if (c == 0 || (in_line && (c < 0x20 || c == 0x7F))) {
            return false;  // a tab or other control byte is fine in a header field, never NUL
        }
    }
    return true;
}

int morvel_parse_request(const std::string& head, morvel_request& rq, unsigned long long& length) {
    length = 0;
    const std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || sp1 == 0) return 400;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return 400;
    for (size_t i = 0; i < sp1; ++i)
        if (!token_char(static_cast<unsigned char>(line[i]))) return 400;
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7F) return 400;
    rq.method = line.substr(0, sp1);
    if (!known_method(rq.method)) return 400;
    if (sp2 - sp1 - 1 > morvel_target_limit) return 414;
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t qm = target.find('?');
    rq.path = target.substr(0, qm);
    if (qm != std::string::npos) rq.query = target.substr(qm + 1);
    if (!fields_well_formed(head)) return 400;
    rq.host = header_value(head, "host");
    rq.origin = header_value(head, "origin");
    // The body's length: a field name right after a line break, directly followed by its colon. Two
    // lengths, or a length beside a transfer coding, could be read two ways: refused.
    std::string low(head.size(), '\0');
    std::transform(head.begin(), head.end(), low.begin(), lower);
    const size_t at = low.size() > 16 ? low.find("\r\ncontent-length:") : std::string::npos;
    const bool two = at != std::string::npos && low.find("\r\ncontent-length:", at + 1) != std::string::npos;
    const bool coded = low.find("\r\ntransfer-encoding:") != std::string::npos;
    if (two || (coded && at != std::string::npos)) return 400;
    if (coded) return 501;
    if (at != std::string::npos && !content_length(low, at + 17, length)) return 400;
    return length > morvel_body_limit ? 413 : 0;
}

std::string morvel_request::q(const std::string& name) const {
    size_t at = 0;
    for (;;) {
        size_t amp = query.find('&', at);
        size_t end = amp == std::string::npos ? query.size() : amp;
        size_t eq = query.find('=', at);
        size_t key_end = eq != std::string::npos && eq < end ? eq : end;
        if (query.compare(at, key_end - at, name) == 0) {
            std::string out;
            for (size_t i = key_end < end ? key_end + 1 : end; i < end; ++i) {
                char c = query[i];
                if (c == '+') {
                    out += ' ';
                } else if (c == '%' && i + 2 < end && std::isxdigit(static_cast<unsigned char>(query[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(query[i + 2]))) {
                    char hex[3] = {query[i + 1], query[i + 2], 0};
                    out += char(std::strtol(hex, nullptr, 16));
                    i += 2;
                } else {  // a '%' without two hex digits stays as it is
                    out += c;
                }
            }
            return out;
        }
        if (amp == std::string::npos) return {};
        at = amp + 1;
    }
}

size_t morvel_request_reader::take_head(const char* p, size_t n) {
    if (head_read || refusal) return 0;
    const size_t before = buf.size();
    buf.append(p, n);
    const size_t head_end = buf.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    // Only the header block is checked: body bytes that came with it are the route's.
    if (!check.take(buf, head_end == std::string::npos ? buf.size() : head_end + 4)) {
        refusal = 400;
        return n;
    }
    // Too long to be read: said so, instead of a connection that just ends. Judged on where the line and
    // the block end, not on how much has come, so that how the bytes were cut never matters.
    if (line_end == std::string::npos) line_end = buf.find("\r\n", before > 0 ? before - 1 : 0);
    if (line_end == std::string::npos ? buf.size() > line_limit + 1 : line_end > line_limit) {
        refusal = 414;
        return n;
    }
    if (head_end == std::string::npos ? buf.size() >= morvel_header_limit : head_end + 4 > morvel_header_limit) {
        refusal = 431;
        return n;
    }
    if (head_end == std::string::npos) return n;
    refusal = morvel_parse_request(buf.substr(0, head_end), rq, length);
    if (refusal) return n;
    head_read = true;
    // What came after the blank line is the body's start, as far as the body goes; the rest is not ours.
    const size_t start = head_end + 4;
    const size_t body = size_t(std::min<unsigned long long>(buf.size() - start, length));
    buf.erase(0, start);
    buf.resize(body);
    buf.shrink_to_fit();
    return start + body - before;
}

void morvel_request_reader::open_body() {
    if (!head_read || opened) return;
    opened = true;
    rq.body.reserve(size_t(length));
    rq.body.append(buf);
    buf.clear();
    buf.shrink_to_fit();
}

size_t morvel_request_reader::take_body(const char* p, size_t n) {
    open_body();
    if (!opened) return 0;
    const size_t k = std::min(n, body_left());
    rq.body.append(p, k);
    return k;
}

morvel_reply morvel_refusal(int status) {
    const char* why = status == 400   ? "bad request"
                      : status == 408 ? "the request took too long"
                      : status == 413 ? "request too large"
                      : status == 414 ? "address too long"
                      : status == 431 ? "header too large"
                      : status == 501 ? "bodies need a Content-Length"
                      : status == 503 ? "busy: too many connections, try again"
                                      : "refused";
    return morvel_reply{status, "text/plain; charset=utf-8", why};
}

std::string morvel_reply_head(const morvel_reply& r) {
    std::string type = r.type;
    std::erase_if(type, [](char ch) { return ch == '\r' || ch == '\n'; });
    return "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(r.body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}
