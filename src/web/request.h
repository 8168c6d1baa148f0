// Reading an HTTP/1.1 request from a connection's bytes, and the bytes of a reply's head: pure functions
// over bytes, with no socket in sight (the web server feeds them, the fuzz target too).
#pragma once
#include <cstddef>
#include <string>

struct morvel_request {
    std::string method;
    std::string path;   // the target before its first "?", not decoded
    std::string query;  // the target after its first "?", not decoded
    std::string body;
    bool local = false;  // the peer is 127.x: the request comes from the PC itself
    std::string host;    // the Host header's value, empty when absent
    std::string origin;  // the Origin header's value, empty when absent

    // The decoded value of the first query parameter named name ("+" is a blank, %XX a byte), or "".
    std::string q(const std::string& name) const;
};

struct morvel_reply {
    int status = 200;
    std::string type = "text/html; charset=utf-8";
    std::string body;
};

// What a request may cost before it is refused.
inline constexpr size_t morvel_header_limit = 65536;  // the header block, blank line included: 431
inline constexpr size_t morvel_target_limit = 8192;   // the request target (and its line, 1 KiB more): 414
inline constexpr unsigned long long morvel_body_limit = 16777216;  // the body: 413

// Reads a request's header block (the bytes before the blank line that ends it): method, path, query,
// Host and Origin into rq, and the body length the block states into length. 0 when the request can be
// read on; otherwise the status to refuse it with: 400 for a request line without its two blanks, with a
// method that is not one of HTTP's (GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH; case
// counts) or with control bytes, 414 for a target over 8 KiB, 400 for a header line that is not a field
// name (token characters) directly followed by its colon (a blank before the colon, a blank inside the
// name, a folded line that starts with a blank), for a Content-Length that is not decimal digits alone
// (blanks around them aside), for two Content-Length fields or one beside a Transfer-Encoding, 501 for a
// Transfer-Encoding alone (bodies come with their length here), 413 for a length over 16 MiB.
int morvel_parse_request(const std::string& head, morvel_request& rq, unsigned long long& length);

// Checks a header block byte by byte as it arrives, so that bytes no request can start with (another
// protocol, binary garbage) or lines not ended by CRLF are refused at once instead of waited on: the
// method must be a token ended by a blank, the request line holds no control bytes, and every CR is
// followed by LF and every LF preceded by CR.
struct morvel_head_check {
    size_t seen = 0;
    bool in_method = true, in_line = true;
    // False once a byte of buf[seen..end) cannot belong to a request's header block.
    bool take(const std::string& buf, size_t end);
};

// One request read from a connection's bytes, however they were cut into pieces: first the header block,
// then exactly as many body bytes as its Content-Length states. Bytes past the body are never taken:
// they are the next request's, which the caller leaves unread (this server answers one request per
// connection), so what counts as the body never depends on how the bytes were cut.
class morvel_request_reader {
public:
    morvel_request rq;
    unsigned long long length = 0;  // the body's length, once the header block is read
    int refusal = 0;                // once not 0, the status to refuse the request with (400, 413, 414, 431, 501)
    bool head_read = false;         // the header block is whole and was read (refusal 0)

    // Takes bytes of the header block and returns how many it took. Bytes past the blank line, up to
    // the body's length, are taken as the body's start (held until open_body); what follows is not taken.
    // Afterwards refusal is set, or head_read, or the block needs more bytes.
    size_t take_head(const char* p, size_t n);
    // Whether any byte has come (a connection that sent nothing is no request).
    bool begun() const { return head_read || refusal != 0 || !buf.empty(); }
    // Sizes the body's place once and puts the bytes that came with the header block in it (rq.body is
    // empty until then, so that a route's gate sees the request without its body).
    void open_body();
    // Body bytes still to come.
    size_t body_left() const { return size_t(length) - early_or_body_size(); }
    // Takes at most body_left() of the bytes as the body's next ones; returns how many it took.
    size_t take_body(const char* p, size_t n);

private:
    std::string buf;    // the header block so far, then (once read) the body bytes that came with it
    size_t line_end = std::string::npos;  // where the request line ends, once seen
    bool opened = false;
    morvel_head_check check;
    size_t early_or_body_size() const { return opened ? rq.body.size() : head_read ? buf.size() : 0; }
};

// The server's own refusals: a short plain text per status (503: "busy: too many connections, try
// again").
morvel_reply morvel_refusal(int status);
// A reply's status line and header fields, up to and including the blank line.
std::string morvel_reply_head(const morvel_reply& r);
