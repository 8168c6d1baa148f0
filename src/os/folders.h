// The user's folders and the program's own path, as the desktop names them (XDG base folders).
#pragma once
#include <string>

// Where per-user program state and logs go (for the log file): $XDG_STATE_HOME, else
// $HOME/.local/state; "" when neither is set.
std::string os_local_data_dir();
// Where per-user settings go: $XDG_CONFIG_HOME, else $HOME/.config; "" when neither is set.
std::string os_settings_base_dir();
// The user's Documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs (what xdg-user-dir reads), else
// $HOME/Documents; "" without a home folder.
std::string os_documents_dir();
// The full path of the running program file, "" when the system does not say.
std::string os_program_path();
// Where per-user data (installed programs, launchers) goes: $XDG_DATA_HOME, else $HOME/.local/share.
std::string os_data_dir();
// The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else $HOME/Desktop; "" without a home.
std::string os_desktop_dir();
// Where per-user caches go: $XDG_CACHE_HOME, else $HOME/.cache; "" when neither is set.
std::string os_cache_dir();
