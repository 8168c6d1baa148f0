// What a per-user install asks of the system: the install folder, the shortcuts people start the
// program from, the entry that lists it among installed programs, jobs run with administrator rights,
// and the firewall's rule for phones. Linux: the XDG data folder, .desktop launchers, an uninstall
// record, pkexec and ufw; Windows: LOCALAPPDATA\Programs\Morvel, .lnk shortcuts, the registry's uninstall
// entry, the "runas" verb and netsh.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The program file's name in a program folder and in the update bundles.
#ifdef _WIN32
inline constexpr const char* os_program_file = "morvel.exe";
#else
inline constexpr const char* os_program_file = "morvel";
#endif

// The install folder; "" when the system gives none, and the reason for that.
std::string os_install_dir();
std::string os_install_dir_missing();
// True when dir looks like an install folder this program made (the uninstall removes nothing else).
bool os_install_dir_ok(const std::string& dir);
// Why the program at path may not be run with administrator rights ("" when it may): it must be the
// program file of an install folder (not a link), owned by the user who asked for the job (the one who
// runs this, or the one an elevated job runs for), and neither it nor its folder changeable by others.
std::string os_install_program_unsafe(const std::string& path);
inline bool os_install_program_ok(const std::string& path) { return os_install_program_unsafe(path).empty(); }

// The command line that starts the program at that path, as a shortcut or the uninstall entry holds it.
std::string os_launch_command(const std::string& program);
// The menu and desktop shortcuts to exe (started in folder), and where they are.
void os_make_shortcuts(const std::string& exe, const std::string& folder);
void os_remove_shortcuts();
std::vector<std::string> os_shortcut_paths();
// The entry that lists the program among the installed ones; size in bytes (0: unknown). Where it is:
// a file (Linux) or a registry key (Windows).
void os_write_uninstall_entry(const std::string& exe, const std::string& folder, int64_t size);
void os_remove_uninstall_entry();
std::string os_uninstall_entry_path();
// True when a machine-wide install shares the update folder (its rules and folder are then kept).
bool os_machine_wide_install();
// Where the update folder is the computer's (Windows), every user's install marks itself beside it
// (a mark per user, which only that user may change), so that one user's uninstall keeps the folder and
// its "Morvel update" rule while another's install uses them. Sets or takes back this user's mark
// (nothing where the update folder is the user's own).
void os_mark_install(bool installed);
// The folder of the marks ("" where there are none), removed with the update folder once it is empty.
std::string os_install_marks_folder();
// True when the update folder and its rule must stay: a machine-wide install shares them, or an install
// is marked (this user's uninstall takes its own mark back first).
bool os_update_folder_in_use();
// Removes the install folder with everything in it, then the uninstall entry (only once the folder is
// gone: while the program's files stay, so does the entry that removes them), then each of `folders`
// with everything in it, and each of `if_empty` when nothing is left in it. Windows cannot delete a
// running program's file, so there a command started now does it about two seconds later, once this
// process has ended; elsewhere it is done at once.
void os_remove_install(const std::string& dir, const std::vector<std::string>& folders,
                       const std::vector<std::string>& if_empty);

// The update folder, where staged updates wait (its path; nothing is made): Linux, the user's own
// ($XDG_CACHE_HOME/morvel/update); Windows, the computer's (ProgramData\Morvel\update), shared by its
// users. "" when the system gives no place for it.
std::string os_update_folder();
// True when the update folder is shared by the computer's users: whatever lies there may have been put
// there by another user, so it is checked before every use, and this user's own records of it (the
// checks remembered) are kept elsewhere.
bool os_update_folder_shared();
// Lets every user of the computer change what the shared update folder holds, as the elevated job's
// grant does, where this user may (the one who made it); false when it could not, and for a folder that
// is not a real one (a link at it or at the folder above it: nothing is changed through a link). The two
// are made when missing, each inside the one before, so no folder is made through a link either.
bool os_share_update_folder(const std::string& folder);
// The path the firewall's rule for the update program names (Windows: the update folder's morvel.exe).
// A handed-over program runs from there, so that phones reach it. "" where rules name ports, not
// programs (Linux).
std::string os_update_program();

// The exit code that stands for "the user declined the administrator prompt (or none could be shown)".
inline constexpr int os_elevation_declined = 126;
// Runs argv (argv[0]: a program path) with administrator rights, waits for it (at most 5 minutes) and
// gives its exit code; false with the reason when it could not be started at all ("error " and the
// system's number where the system gives one).
bool os_run_elevated(const std::vector<std::string>& argv, int& exit_code, std::string& why);

// Whether a firewall keeps inbound connections out, so that phones need a rule.
bool os_firewall_active();
// Whether the system's firewall asks the user itself the first time a program it does not know listens
// on the network (Windows Firewall does), so that a copy run outside the install folder needs no rule of
// ours: its user answers the system's own question.
bool os_firewall_asks_itself();
// Whether the firewall lets phones reach that program (true where no firewall keeps them out).
bool os_firewall_lets_in(const std::string& program);
// The elevated job's work: lets phones through to the program (0 done, else a failure code), and takes
// that back (failures ignored).
int os_firewall_allow(const std::string& program, int port);
void os_firewall_forget(const std::string& program, int port);

#ifdef _WIN32
// Seams for tests of the Windows jobs: the administrator start (the verb, the program and the
// parameters as the shell gets them; gives the system's error, 0 when the program ran, and its exit
// code) and the hidden runs of the system's tools (the whole command line; gives the exit code). Unset:
// the shell and the tools themselves.
struct os_install_hooks {
    std::function<unsigned long(const std::wstring& verb, const std::wstring& program, const std::wstring& parameters,
                                int& exit_code)>
        elevate;
    std::function<unsigned(const std::wstring& command_line)> run_tool;
};
os_install_hooks& os_install_seams();
#endif
