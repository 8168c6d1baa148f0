// HTTPS over libcurl (see https.h).
#include <curl/curl.h>

#include <mutex>

#include "os/https.h"

namespace {

// Fetches one HTTPS resource and hands its body to the caller piece by piece. os_https_get runs
// the transfer and blocks until it ends; meanwhile libcurl calls on_body, which asks status_ok
// once and then passes data to on_data. The two share a transfer record on the stack, whose flags
// later tell a refusal by the caller from a network failure.
struct transfer {
    const std::function<bool(unsigned)>* status_ok;
    const std::function<bool(const char*, size_t)>* on_data;
    CURL* curl;
    bool checked = false;
    bool refused = false;  // the status
    bool stopped = false;  // the receiver
    unsigned status = 0;
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<transfer*>(user);
    const size_t bytes = size * n;
    // The status is judged before the first bytes are passed on, so the body of a refused answer,
    // such as a 404 page, never reaches on_data.
    if (!t->checked) {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        t->status = unsigned(code);
        t->checked = true;
        if (!(*t->status_ok)(t->status)) {
            t->refused = true;
            return 0;
        }
    }
    // Returning a count other than bytes makes libcurl end the transfer. An empty block skips the
    // receiver and returns 0, which matches and so continues.
    if (bytes && !(*t->on_data)(p, bytes)) {
        t->stopped = true;
        return 0;
    }
    return bytes;
}

}  // namespace

os_https_result os_https_get(const os_https_request& r, const std::function<bool(unsigned)>& status_ok,
                             const std::function<bool(const char*, size_t)>& on_data) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    os_https_result out;
    CURL* c = curl_easy_init();
    if (!c) {
        out.stage = os_https_stage::open;
        return out;
    }
    transfer t{&status_ok, &on_data, c};
    const std::string url = "https://" + r.host + r.path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Morvel");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed, so status_ok sees the 3xx status itself.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(r.connect_timeout_s));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The limit is on stalling, not total time: a transfer ends after staying below 1 byte per
    // second for this long, so a slow download may go on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(r.receive_timeout_s));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const std::string range = std::to_string(r.offset) + "-";
    // An offset of 500 asks for "500-", from byte 500 to the end. A server may ignore this and
    // send 200 with everything instead of 206, which status_ok can tell apart.
    if (r.offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    const CURLcode res = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (!t.checked && res == CURLE_OK) {  // an answer without a body: its status is still checked
        t.status = unsigned(code);
        t.checked = true;
        t.refused = !status_ok(t.status);
    }
    curl_easy_cleanup(c);
    out.code = long(res);
    out.status = t.status;
    // The flags come first because a refusal or a stop also reaches here as a libcurl write error,
    // and would otherwise be reported as cut.
    if (t.refused)
        out.stage = os_https_stage::status;
    else if (t.stopped)
        out.stage = os_https_stage::stopped;
    else if (res == CURLE_OK)
        out.stage = os_https_stage::done;
    else if (res == CURLE_UNSUPPORTED_PROTOCOL || res == CURLE_URL_MALFORMAT || res == CURLE_OUT_OF_MEMORY)
        out.stage = os_https_stage::connect;
    else if (code == 0)
        out.stage = os_https_stage::answer;  // nothing came back: name, connection, TLS
    else
        out.stage = os_https_stage::cut;
    return out;
}

