// HTTPS on Windows (WinHTTP) is not built yet: every request answers that it could not be made, with
// the reason the program reports.
#include "os/https.h"

os_https_result os_https_get(const os_https_request&, const std::function<bool(unsigned)>&,
                             const std::function<bool(const char*, size_t)>&) {
    os_https_result out;
    out.stage = os_https_stage::open;
    out.code = -1;
    out.why = "downloading updates is not yet on Windows";
    return out;
}
