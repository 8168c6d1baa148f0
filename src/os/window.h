// The room screen's app window: a browser window of its own for one address.
#pragma once
#include <string>

// Opens the address as an app window of that size (--app and --window-size): Microsoft Edge on Windows,
// else the default browser (with one line on standard output); on Linux the first of chromium,
// google-chrome and microsoft-edge found on PATH, else the default browser through xdg-open. Returns at
// once; a failure is silent.
void morvel_open_window(const std::string& address, int width, int height);

// Shows a folder in the desktop's file manager (the shell's "open", or xdg-open); returns at once, a
// failure is silent.
void morvel_open_folder(const std::string& folder);
