// What start-up and the web API use of installing, setting up and updating: the setup jobs and page,
// phones' access, the staged update and its hand-over, and the update watcher's shared state.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/install.h"

// The program file's name, as the update bundles name it.
inline constexpr const char* morvel_program_file = os_program_file;

// Runs a setup job named as the first argument after the program ("--allow-phones",
// "--forget-phones", "--uninstall", each with an optional "--quiet"); true with its exit code, false
// when the arguments name none.
bool morvel_setup_job(const std::vector<std::string>& args, int& exit_code);
// Deletes what an earlier install or swap left behind in the folder: the replaced program ("morvel.old",
// and "morvel-old" as earlier versions named it). The install folder also marks its install in the
// shared update folder, where an earlier version made none.
void morvel_setup_tidy(const std::string& folder);
// True when an install into the folder has not finished ("install.txt" is there).
bool morvel_setup_unfinished(const std::string& folder);
// Runs the setup page instead of the interpreter and returns the process's exit code: 0 once it closes
// (at once when another setup runs), 1 when its page cannot start.
int morvel_setup_run(const std::string& program_dir, int port, bool window);

// True when phones on the network may reach the program in the folder: the user has allowed it (the
// consent record is there), whichever copy of the program runs; where the system's firewall asks its
// user itself (Windows), always for a copy outside the install folder.
bool morvel_phones_reach(const std::string& folder);
// Lets phones reach the program on the port: the consent record, and where a firewall keeps them out,
// the port opened by the installed program run with administrator rights; false with a reason.
bool morvel_allow_phones(int port, std::string& reason);

// A usable staged update: its version ("" when no newer program and core files are staged), the staged
// path of each file that differs from the bundle's (each checked by its SHA-256), the staged voice
// folder when the update brings the voice (whole), and the version whose second-list files are used
// (the update's, or the bundle's own when only those are staged).
struct morvel_held_files;
struct morvel_update_files {
    std::string version;
    std::map<std::string, std::string> files;
    std::string voice_folder;
    std::string extra_version;
    std::string program_sha;  // the signed list's SHA-256 of the staged program, when one is used
    // The staged files used, held from their check while this (or a copy) lives: no one can change them
    // between their check and their loading, nor while a model reads them later. Until
    // morvel_update_loaded their names stay too.
    std::shared_ptr<morvel_held_files> held;
    // A staged file that was not used because it is not the listed one, said in a sentence ("" when none).
    std::string note;
};
morvel_update_files morvel_update_ready(const std::string& home_dir);
// The staged files have been opened by what reads them (the models are loaded, or a newer program that
// checks and holds them itself has started): their names may go to a newer version now, which the
// watcher stages beside a running program, while their contents stay held against writers.
void morvel_update_loaded(const morvel_update_files& update);
// Whether this program is the update's staged program (its own file has the listed SHA-256): the
// installed program once a swap has made it the staged version, which then runs the update itself.
bool morvel_update_is_this_program(const morvel_update_files& update);
// Runs the staged newer program with the arguments plus "--bundle" and "--updated"; true with its exit
// code when it ran, false (the version marked bad) when it could not. Only the listed program runs:
// one whose bytes changed since it was checked is not started.
bool morvel_update_run_new_program(const morvel_update_files& update, const std::string& home_dir,
                                   const std::vector<std::string>& args, int& exit_code);
// The version line of the folder's "bundle.txt"; "" when there is none.
std::string morvel_update_bundle_version(const std::string& folder);
// Never takes this version again.
void morvel_update_mark_bad(const std::string& version);

// The update thread's report, shared with the web API.
struct morvel_update_state {
    std::atomic<bool> check_now{false};
    std::atomic<int> stage{0};  // 0 no check yet, 1 checking, 2 downloading, 3 ready, 4 newest, 5 trouble
    std::mutex mutex;           // guards new_version and why
    std::string new_version;
    std::string why;
};
extern morvel_update_state g_update;

// The update loop (its own thread) until stop is set. Here it only answers check requests.
void morvel_update_watch(const std::string& home_dir, const std::string& version, std::function<bool()> busy,
                         std::function<void(const std::string&)> log, const std::atomic<bool>& stop,
                         morvel_update_state& state);
// Makes the running program the installed one; false with a reason. Done but not yet confirmed on the
// disk: true, with reason saying so.
bool morvel_update_swap_launcher(const std::string& home_dir, std::string& reason);
// Starts the program again from the update folder; false when it could not.
bool morvel_update_restart(const std::string& home_dir, const std::vector<std::string>& args);

// Why the update folder's lock (that file) could not be taken: another Morvel holds it, the file is
// another user's (a shared update folder), or it cannot be made.
std::string morvel_update_lock_refused(const std::string& lock);
// The same from what was found: the file exists, opens for writing, opens for reading.
std::string morvel_update_lock_reason(const std::string& lock, bool exists, bool writable, bool readable);
