// Sound capture on Windows (Core Audio) is not built yet: the backend answers that no device can be
// reached, with the reason the program reports.
#include "os/capture.h"

namespace {

constexpr const char* not_yet = "capturing sound is not yet on Windows";

struct capture_none : morvel_capture_backend {
    bool available() override { return false; }
    bool list(std::vector<morvel_capture_device>&, std::vector<morvel_capture_device>&) override { return false; }
    std::unique_ptr<morvel_capture_stream> open(const std::string&, bool, std::string&, morvel_capture_format&,
                                                morvel_capture_error& err) override {
        err.fault = morvel_capture_fault::no_server;
        err.word = "audio devices";
        err.detail = not_yet;
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<morvel_capture_backend> morvel_capture_system() { return std::make_shared<capture_none>(); }
