// libFuzzer target for the web server's request reading: any header block must parse or be refused,
// never crash, and a parsed request must keep its fields inside the bytes they came from.
// The hand-written seeds below are written into the corpus folder when the run starts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "hand_seeds.h"
#include "web/server.h"

namespace {

const char* const seeds[] = {
    "GET / HTTP/1.1\r\nHost: 192.168.1.5:8080\r\nUser-Agent: phone\r\n",
    "GET /events?audio=1&lang=ko HTTP/1.1\r\nhost:127.0.0.1\r\nOrigin: http://127.0.0.1:8080\r\n",
    "POST /say?text=%ED%95%9C+a&x= HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n",
    "POST /terms HTTP/1.1\r\nCONTENT-LENGTH:   16777216 \r\nHost:\t x \t\r\n",
    "POST /big HTTP/1.1\r\ncontent-length: 99999999999999999999999\r\n",
    "PUT  HTTP/1.0\r\n:\r\nOrigin:\r\n",
    "POST /x HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n",
    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n",
};

// The server cuts the header block at its blank line and never reads past 64 KiB for it.
constexpr size_t header_limit = 65536;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, [] { return std::vector<std::string>(std::begin(seeds), std::end(seeds)); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string head(reinterpret_cast<const char*>(data), std::min(size, header_limit));
    size_t blank = head.find("\r\n\r\n");
    if (blank != std::string::npos) head.resize(blank);

    morvel_request rq;
    unsigned long long length = 0;
    const int verdict = morvel_parse_request(head, rq, length);
    if (verdict != 0 && verdict != -1 && verdict != 400 && verdict != 413 && verdict != 414 && verdict != 501)
        std::abort();
    if (verdict != 0) return 0;
    if (length > 16777216) std::abort();
    // Method and target come from the request line, split at its first two blanks.
    const std::string line = head.substr(0, head.find("\r\n"));
    if (rq.method.find(' ') != std::string::npos || line.compare(0, rq.method.size(), rq.method) != 0) std::abort();
    if (rq.path.find('?') != std::string::npos) std::abort();
    if (rq.method.size() + rq.path.size() + rq.query.size() + 1 > line.size()) std::abort();
    // A header value never runs into the next line.
    if (rq.host.find("\r\n") != std::string::npos || rq.origin.find("\r\n") != std::string::npos) std::abort();
    if (rq.host.size() > head.size() || rq.origin.size() > head.size()) std::abort();
    // Query parameters: a decoded value is never longer than the query.
    for (const char* name : {"audio", "lang", "text", "", "x"})
        if (rq.q(name).size() > rq.query.size()) std::abort();
    if (!rq.query.empty()) {
        std::string name = rq.query.substr(0, rq.query.find('='));
        if (rq.q(name).size() > rq.query.size()) std::abort();
    }
    return 0;
}
