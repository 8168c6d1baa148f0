// Child processes through CreateProcessW with a command line built by the rules CommandLineToArgvW
// reads back, so every argument arrives as it was given.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <thread>

#include "os/files.h"
#include "os/process.h"
#include "own.h"
#include "text.h"

namespace {

// One argument quoted for the command line: backslashes are doubled only before a quote.
std::wstring quote(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

bool is_file(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The three standard handles a program is started with, passed on and nothing else: inheritable copies,
// named in the start's list of handles to inherit (null ones stay null).
struct standard_handles {
    HANDLE given[3] = {};
    std::vector<HANDLE> copies;
    std::vector<unsigned char> attributes;  // the list of handles to inherit
    bool listed = false;

    explicit standard_handles(const HANDLE (&from)[3]) {
        for (int i = 0; i < 3; ++i) {
            const HANDLE h = from[i];
            if (h && h != INVALID_HANDLE_VALUE &&
                DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &given[i], 0, TRUE, DUPLICATE_SAME_ACCESS))
                copies.push_back(given[i]);
        }
        SIZE_T size = 0;
        if (copies.empty()) return;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        listed = InitializeProcThreadAttributeList(list(), 1, 0, &size);
        if (listed && !UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, copies.data(),
                                                 copies.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list());
            listed = false;
        }
    }
    ~standard_handles() {
        if (listed) DeleteProcThreadAttributeList(list());
        for (HANDLE h : copies) CloseHandle(h);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data()); }
};

// Starts the program (a path, or a name looked up on PATH); the process handle, or null with the
// reason as the thread's last error. With `standard` it gets those standard handles (and no other
// handle); without, the system's choice for the flags.
HANDLE spawn(const std::vector<std::string>& argv, DWORD flags, const std::string& folder,
             const HANDLE (*standard)[3] = nullptr) {
    if (argv.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string program = os_find_program(argv[0]);
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::wstring line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        line += quote(os_wide(i == 0 ? program : argv[i]));
    }
    const std::wstring app = os_wide(program), dir = os_wide(folder);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si.StartupInfo;
    std::optional<standard_handles> handles;
    if (standard) {
        handles.emplace(*standard);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = handles->given[0];
        si.StartupInfo.hStdOutput = handles->given[1];
        si.StartupInfo.hStdError = handles->given[2];
        if (handles->listed) {
            si.StartupInfo.cb = sizeof si;
            si.lpAttributeList = handles->list();
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    const BOOL inherit = handles && !handles->copies.empty();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit, flags | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

int wait_for(HANDLE p) {
    WaitForSingleObject(p, INFINITE);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return int(code);
}

}  // namespace

std::vector<std::string> os_arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!words) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(os_utf8(words[i]));
    LocalFree(words);
    return out;
}

std::string os_find_program(const std::string& name) {
    if (name.empty()) return "";
    const std::wstring w = os_wide(name);
    if (w.find_first_of(L"\\/:") != std::wstring::npos) {
        if (is_file(w)) return name;
        return is_file(w + L".exe") ? name + ".exe" : "";
    }
    wchar_t buf[32768];
    const DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", 32768, buf, nullptr);
    return n > 0 && n < 32768 ? os_utf8(std::wstring(buf, n)) : "";
}

bool os_start_program(const std::vector<std::string>& argv) {
    const HANDLE p = spawn(argv, 0, "");
    if (!p) return false;
    CloseHandle(p);
    return true;
}

bool os_run_program(const std::vector<std::string>& argv, int& exit_code) {
    const HANDLE p = spawn(argv, 0, "");
    if (!p) return false;
    exit_code = wait_for(p);
    return true;
}

bool os_start_detached(const std::vector<std::string>& argv, const std::string& folder) {
    unsigned long error = 0;
    return os_start_detached(argv, folder, error);
}

bool os_start_detached(const std::vector<std::string>& argv, const std::string& folder, unsigned long& error) {
    const HANDLE p = spawn(argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, folder);
    if (!p) {
        error = GetLastError();
        return false;
    }
    CloseHandle(p);
    return true;
}

int os_held_program::hold(const std::string& path, std::string& why) {
    release();
    // Others may read it and start it too; no one may write, rename or delete it while it is held. A
    // link is refused.
    DWORD e = 0;
    const HANDLE f = os_open_held(os_wide(path), e);
    if (f == INVALID_HANDLE_VALUE) {
        if (e == 0) {
            why = "it is not a program file";
            return os_not_a_file;
        }
        why = os_windows_reason(e);
        return os_errno_of(e);
    }
    h.value = reinterpret_cast<std::intptr_t>(f);
    path_ = path;
    return 0;
}

int64_t os_held_program::read(void* out, size_t n) {
    DWORD got = 0;
    const DWORD want = DWORD(n > (size_t(1) << 30) ? size_t(1) << 30 : n);
    if (!h.open() || !ReadFile(reinterpret_cast<HANDLE>(h.value), out, want, &got, nullptr)) return -1;
    return got;
}

bool os_held_program::run(const std::vector<std::string>& argv, int& exit_code, unsigned long& error) {
    if (!h.open() || argv.empty()) {
        release();
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    std::vector<std::string> with_path = argv;
    with_path[0] = path_;
    // It takes this program's console. Without one it gets none either: with no flags the system would
    // give it a console window of its own, whose closing would end it. Its output then goes where this
    // program's was sent when it was started (a pipe, a file); started without any (detached, as a
    // restart or the setup's Open starts Morvel), it gets none and writes the log as any start without a
    // console does. Started while held; from then on its running image keeps the file as it is.
    DWORD one = 0;
    STARTUPINFOW started{};
    started.cb = sizeof started;
    GetStartupInfoW(&started);
    const HANDLE given[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
    const HANDLE none[3] = {};
    const HANDLE p = GetConsoleProcessList(&one, 1) ? spawn(with_path, 0, "")
                                                    : spawn(with_path, DETACHED_PROCESS, "",
                                                            started.dwFlags & STARTF_USESTDHANDLES ? &given : &none);
    error = p ? 0 : GetLastError();
    release();
    if (!p) return false;
    exit_code = wait_for(p);
    return true;
}

void os_held_program::release() {
    if (h.open()) CloseHandle(reinterpret_cast<HANDLE>(h.value));
    h = {};
}

namespace {

// The full path Windows makes of a path, lower-cased, for comparing.
std::wstring full_lower(const std::wstring& path) {
    std::wstring p(32768, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), 32768, p.data(), nullptr);
    p = n > 0 && n < 32768 ? p.substr(0, n) : path;
    if (!p.empty()) CharLowerBuffW(p.data(), DWORD(p.size()));
    return p;
}

}  // namespace

std::vector<int> os_programs_running_in(const std::vector<std::string>& folders) {
    std::vector<std::wstring> within;
    for (const std::string& f : folders) {
        if (f.empty()) continue;
        std::wstring w = full_lower(os_wide(f));
        if (w.back() != L'\\') w += L'\\';
        within.push_back(w);
    }
    std::vector<int> found;
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (within.empty() || snap == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        if (e.th32ProcessID == GetCurrentProcessId()) continue;
        // The limited query right is all a user's own process needs; another user's does not open.
        const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        if (!p) continue;
        std::vector<wchar_t> buf(32768);
        DWORD n = DWORD(buf.size());
        if (QueryFullProcessImageNameW(p, 0, buf.data(), &n)) {
            const std::wstring image = full_lower(std::wstring(buf.data(), n));
            for (const std::wstring& w : within)
                if (image.starts_with(w)) {
                    found.push_back(int(e.th32ProcessID));
                    break;
                }
        }
        CloseHandle(p);
    }
    CloseHandle(snap);
    return found;
}

void os_thread_background() { SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN); }

namespace {

// The session a process runs in, from the system's list of every process, which tells anyone each one's
// session. ProcessIdToSessionId opens the process for PROCESS_QUERY_LIMITED_INFORMATION, which another
// user's process refuses a standard user: it would take their Morvel for one of this user's.
bool session_of(DWORD pid, DWORD& session) {
    using query_fn = LONG(NTAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");  // in every process
    if (!ntdll) return false;
    const auto query =
        reinterpret_cast<query_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (!query) return false;
    std::vector<unsigned char> list(1 << 18);
    for (int tries = 0; tries < 6; ++tries) {
        ULONG need = 0;
        const LONG status = query(SystemProcessInformation, list.data(), ULONG(list.size()), &need);
        if (status == LONG(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH: processes came meanwhile
            list.resize(std::max<size_t>(list.size() * 2, size_t(need) + 65536));
            continue;
        }
        if (status < 0) return false;
        for (size_t at = 0; at + sizeof(SYSTEM_PROCESS_INFORMATION) <= list.size();) {
            const auto* e = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(list.data() + at);
            if (DWORD(reinterpret_cast<uintptr_t>(e->UniqueProcessId)) == pid) {
                session = e->SessionId;
                return true;
            }
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
        return false;
    }
    return false;
}

}  // namespace

bool os_find_port_holder(int port, os_port_holder& holder) {
    // The listeners with their processes' ids; the id's session and file name come from the system's
    // lists of processes, which need no rights over the process, so another user's program is named too.
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int tries = 0; tries < 4; ++tries) {
        table.resize(size);
        const DWORD r = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                            TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (r == NO_ERROR) break;
        if (r != ERROR_INSUFFICIENT_BUFFER) return false;
    }
    if (table.empty()) return false;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    DWORD pid = 0;
    for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i)
        if (ntohs(u_short(t->table[i].dwLocalPort)) == port) pid = t->table[i].dwOwningPid;
    if (!pid) return false;  // no listener, or the system keeps its owner to itself (Wine does)
    DWORD theirs = 0, ours = 0;
    holder.other_session =
        session_of(pid, theirs) && ProcessIdToSessionId(GetCurrentProcessId(), &ours) && theirs != ours;
    holder.program.clear();
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
            if (e.th32ProcessID == pid) {
                holder.program = os_utf8(e.szExeFile);
                break;
            }
        CloseHandle(snap);
    }
    return true;
}

std::string os_port_taken_words(const os_port_holder* holder) {
    std::string name = holder ? holder->program : "";
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "morvel.exe") return "is in use by another program";
    return holder->other_session ? "is in use by another user's Morvel on this computer" : "is in use by another Morvel";
}
