// libFuzzer target for the web server's request reading: any bytes must be read as a request or refused,
// never crash; a request read keeps its fields inside the bytes they came from, its body is exactly the
// length its header block states, and none of that depends on how the bytes were cut into pieces.
// The hand-written seeds below are written into the corpus folder when the run starts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "hand_seeds.h"
#include "web/request.h"

namespace {

// The first byte of an input is how many bytes each piece holds (1 to 256); the rest is what came.
const char* const seeds[] = {
    "\x01GET / HTTP/1.1\r\nHost: 192.168.1.5:8080\r\nUser-Agent: phone\r\n\r\n",
    "\x07GET /events?audio=1&lang=ko HTTP/1.1\r\nhost:127.0.0.1\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
    "\x03POST /say?text=%ED%95%9C+a&x= HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\nhello world!GET / HTTP/1.1\r\n\r\n",
    "\x10POST /terms HTTP/1.1\r\nCONTENT-LENGTH:   16777216 \r\nHost:\t x \t\r\n\r\nab",
    "\x02POST /big HTTP/1.1\r\ncontent-length: 99999999999999999999999\r\n\r\n",
    "\x05PUT  HTTP/1.0\r\n:\r\nOrigin:\r\n\r\n",
    "\x01POST /x HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc",
    "\x09POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
    "\x04POST /api/terms HTTP/1.1\r\nContent-Length : 11\r\n\r\nhello world",
    "\x0bGET / HTTP/1.1\r\nHost: a\r\n folded: on\r\n\tmore\r\n\r\n",
    "\x01POST /mic?rate=48000 HTTP/1.1\r\nContent-Length: 4\r\n\r\n\x00\x01\x02\x03\x04\x05",
};

struct outcome {
    bool read = false;  // the header block was read; else refused (or it needs more bytes: refused false)
    bool refused = false;
    morvel_request rq;
    unsigned long long length = 0;
    size_t used = 0;  // bytes taken as the request's
};

outcome read(const std::string& bytes, size_t piece) {
    morvel_request_reader rd;
    outcome o;
    size_t at = 0;
    while (at < bytes.size() && !rd.head_read && !rd.refusal) {
        const size_t n = std::min(piece, bytes.size() - at);
        const size_t took = rd.take_head(bytes.data() + at, n);
        if (took > n || (!rd.head_read && !rd.refusal && took != n)) std::abort();
        at += took;
        if (rd.head_read && !rd.rq.body.empty()) std::abort();  // a gate sees no body
    }
    if (rd.refusal) {
        o.refused = true;
        return o;
    }
    if (!rd.head_read) return o;
    rd.open_body();
    while (at < bytes.size() && rd.body_left() > 0) {
        const size_t n = std::min(piece, bytes.size() - at);
        const size_t took = rd.take_body(bytes.data() + at, n);
        if (took > n || took == 0) std::abort();
        at += took;
    }
    if (rd.rq.body.size() > rd.length) std::abort();
    o.read = true;
    o.rq = rd.rq;
    o.length = rd.length;
    o.used = at;
    return o;
}

bool same(const morvel_request& a, const morvel_request& b) {
    return a.method == b.method && a.path == b.path && a.query == b.query && a.body == b.body && a.host == b.host &&
           a.origin == b.origin;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, [] { return std::vector<std::string>(std::begin(seeds), std::end(seeds)); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, morvel_header_limit + 4096));

    // However the bytes are cut, the same request is read, with the same body; or it is refused both ways.
    const outcome whole = read(bytes, bytes.size() + 1), cut = read(bytes, piece);
    if (whole.read != cut.read || whole.refused != cut.refused) std::abort();
    if (!whole.read) return 0;
    if (!same(whole.rq, cut.rq) || whole.length != cut.length || whole.used != cut.used) std::abort();
    // The body is the bytes right after the blank line, as many as the length says and as came.
    const size_t head = bytes.find("\r\n\r\n");
    if (head == std::string::npos || head + 4 > morvel_header_limit) std::abort();
    const size_t body = std::min<size_t>(bytes.size() - head - 4, size_t(whole.length));
    if (whole.rq.body != bytes.substr(head + 4, body) || whole.used != head + 4 + body) std::abort();
    if (whole.length > morvel_body_limit) std::abort();

    const morvel_request& rq = whole.rq;
    // Method and target come from the request line, split at its first two blanks.
    const std::string line = bytes.substr(0, bytes.find("\r\n"));
    if (rq.method.find(' ') != std::string::npos || line.compare(0, rq.method.size(), rq.method) != 0) std::abort();
    if (rq.path.find('?') != std::string::npos) std::abort();
    if (rq.method.size() + rq.path.size() + rq.query.size() + 1 > line.size()) std::abort();
    // A header value never runs into the next line.
    if (rq.host.find("\r\n") != std::string::npos || rq.origin.find("\r\n") != std::string::npos) std::abort();
    if (rq.host.size() > head || rq.origin.size() > head) std::abort();
    // The parser alone agrees with the reader.
    morvel_request alone;
    unsigned long long length = 0;
    if (morvel_parse_request(bytes.substr(0, head), alone, length) != 0 || length != whole.length) std::abort();
    // Query parameters: a decoded value is never longer than the query.
    for (const char* name : {"audio", "lang", "text", "", "x"})
        if (rq.q(name).size() > rq.query.size()) std::abort();
    if (!rq.query.empty()) {
        std::string name = rq.query.substr(0, rq.query.find('='));
        if (rq.q(name).size() > rq.query.size()) std::abort();
    }
    return 0;
}
