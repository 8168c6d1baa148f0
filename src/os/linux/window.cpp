// App windows through a Chromium-family browser, else the desktop's default browser.
#include "os/window.h"

#include <filesystem>
#include <vector>

#include "os/process.h"

void morvel_open_window(const std::string& address, int width, int height) {
    for (const char* browser : {"chromium", "google-chrome", "microsoft-edge"}) {
        std::string path = os_find_program(browser);
        if (path.empty()) continue;
        if (os_start_program(
                {path, "--app=" + address, "--window-size=" + std::to_string(width) + "," + std::to_string(height)}))
            return;
    }
    os_start_program({"xdg-open", address});
}

void morvel_open_folder(const std::string& folder) {
    // An absolute path can't be taken for one of xdg-open's options.
    std::error_code ec;
    std::string path = std::filesystem::absolute(folder, ec).string();
    if (ec || path.empty()) return;
    os_start_program({"xdg-open", path});
}
