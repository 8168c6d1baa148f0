// One HTTPS GET with libcurl: the proxy from the environment, certificate checks always on (the
// system's authorities, or a given authority file), an open-ended byte range from an offset, the
// status checked before any body is kept, the body streamed to a callback. Failures come back as the
// stage they happened at and curl's error number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct os_https_request {
    std::string host;     // host or host:port
    std::string path;     // begins with '/'
    int64_t offset = 0;   // above 0: "Range: bytes=offset-"
    std::string ca_file;  // empty: the system's authorities
    int connect_timeout_s = 30;
    int send_timeout_s = 20;
    int receive_timeout_s = 60;  // no byte for this long ends the transfer
};

enum class os_https_stage { done, open, connect, answer, status, cut, stopped };

struct os_https_result {
    os_https_stage stage = os_https_stage::done;
    long code = 0;  // the system's error number (curl's, WinHTTP's)
    unsigned status = 0;
    std::string why;  // open: why no request could be made at all, when the system says
};

// status_ok sees the status before any body; on_data each block (false stops the transfer).
os_https_result os_https_get(const os_https_request& r, const std::function<bool(unsigned)>& status_ok,
                             const std::function<bool(const char*, size_t)>& on_data);
