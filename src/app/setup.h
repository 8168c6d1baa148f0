// The first-time setup and what it leaves: the setup download of the program and models, the install
// folder with its launchers and uninstall record, phones' access (a consent record that decides
// whether the program listens on every address, plus a firewall port rule where a firewall front end
// is active, made by an elevated job), the command-line jobs, and the setup page's server.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/update.h"

// ---- the setup download ----

struct morvel_install_part {
    std::string id;
    int64_t done = 0;
    int64_t total = 0;
};
std::string install_part(const std::string& name);
std::vector<entry> install_files(const list& first, const list& second);
bool morvel_install_size(const std::string& folder, std::string& version, int64_t& total, int64_t& to_fetch,
                         std::string& error, morvel_install_trouble& trouble);
using morvel_install_progress =
    std::function<void(int64_t done, int64_t total, const std::vector<morvel_install_part>&)>;
bool morvel_install_download(const std::string& folder, const morvel_install_progress& progress,
                             const std::atomic<bool>& stop, std::string& error, morvel_install_trouble& trouble);

// Seams for tests: the setup's waits between tries (up to `seconds`, false as soon as stop is set), and
// the start of the installed program (os_start_detached: false with the system's error number).
struct morvel_setup_hooks {
    std::function<bool(const std::atomic<bool>& stop, double seconds)> wait;
    std::function<bool(const std::vector<std::string>& argv, const std::string& folder, unsigned long& error)> start;
};
morvel_setup_hooks& morvel_setup_seams();
// After a file that arrived whole but did not match its SHA-256, the setup's next try waits this long.
inline constexpr double morvel_setup_not_listed_wait_s = 7200;

// Why the setup page's server closes, given the seconds it started, the page last asked (0: never) and
// the window last said goodbye (0: never) at, or "" while it stays. A question that arrives within
// `morvel_setup_bye_grace_s` after the goodbye was sent before it (the page asks every 0.4 s, so one may
// still be on its way when the page leaves, and a busy server can take it after the goodbye); a page
// that is still there asks again after that.
inline constexpr double morvel_setup_bye_grace_s = 1.0;
std::string morvel_setup_close_reason(double now, double start, double asked, double bye);

// ---- the install folder ----

// The system's per-user install folder (os_install_dir); "" when it gives none.
std::string morvel_install_dir();
// The path made absolute and normal, without trailing separators.
std::string full_path(const std::string& path);
bool same_path(const std::string& a, const std::string& b);
// Copies the running program into the install folder, marks the install unfinished, writes the menu
// and desktop shortcuts and the uninstall entry; false with the reason.
bool install_self(int64_t size, std::string& why);
// Renames `from` over `to`, trying again while the system refuses for a moment (EACCES): on Windows a
// program cannot be replaced while something reads it, and the shell reads a just-made shortcut's program
// for its icon, a virus scanner a new program. `pause` runs between tries (a tenth of a second when
// empty); after `tries` refusals, or at once on any other error, false with ec set.
bool rename_patiently(const std::string& from, const std::string& to, std::error_code& ec,
                      const std::function<void()>& pause = {}, int tries = 50);
// ---- phones and elevated jobs ----

// Runs argv with administrator rights and gives its exit code; false with the reason when it could not
// start. The
// program's own is the system's (os_run_elevated); tests put an elevator of their own here (one that runs the job as it
// is).
using morvel_elevator_fn =
    std::function<bool(const std::vector<std::string>& argv, int& exit_code, std::string& why)>;
morvel_elevator_fn& morvel_elevator();
// The consent record: phones may reach the program (any copy of it), through the ports it names.
std::string morvel_phones_record();
// Takes the consent back: the record goes, and the ports it opened are closed again by the installed
// program with administrator rights (where a firewall keeps phones out).
void morvel_forget_phones();
// Whether a firewall keeps inbound connections out (os_firewall_active); tests answer for it.
std::function<bool()>& morvel_firewall_check();
// Removes the install after asking (not when quiet): 0 removal started, 1 the user said no, 2 no install
// folder of ours, 3 Morvel still runs (nothing removed; the user is told so, in the words below).
int uninstall(bool quiet);
std::string morvel_uninstall_running_text();
