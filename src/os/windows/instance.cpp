// The named mutex "Local\<name>" for one running copy per session, and beside it a small named shared
// memory "Local\<name>.note" that holds the running copy's note (its page's port). Both live as long as
// a process holds them: the system drops them when the holder ends.
#include <windows.h>
#include <sddl.h>

#include <cstring>

#include "os/instance.h"
#include "own.h"
#include "text.h"

namespace {

constexpr DWORD note_bytes = 256;

HANDLE handle_of(const os_handle& h) { return reinterpret_cast<HANDLE>(h.value); }

// An access list of the user's own for the lock and its note. Without one they get the token's default
// list, which for a copy run as administrator lets in only administrators: the same user's ordinary
// copy could then neither open the lock nor read the note, and would take that copy for another user's.
struct own_access {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    own_access() {
        const std::wstring sid = os_user_sid();
        if (sid.empty()) return;
        const std::wstring sddl = L"D:(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                             nullptr);
    }
    ~own_access() { LocalFree(sa.lpSecurityDescriptor); }
    own_access(const own_access&) = delete;
    // The token's default when the user's own could not be made.
    SECURITY_ATTRIBUTES* get() { return sa.lpSecurityDescriptor ? &sa : nullptr; }
};

}  // namespace

std::string os_runtime_dir() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string dir = n > 0 && n <= MAX_PATH ? os_utf8(std::wstring(buf, n)) : std::string(".");
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

os_instance_lock::~os_instance_lock() {
    if (note_h.open()) CloseHandle(handle_of(note_h));
    // The mutex is never released by hand: it goes with the process (or with this object).
    if (h.open()) CloseHandle(handle_of(h));
}

bool os_instance_lock::open(const std::string& lock_name) {
    if (h.open()) return true;
    name = lock_name;
    own_access access;
    const HANDLE m = CreateMutexW(access.get(), FALSE, (L"Local\\" + os_wide(name)).c_str());
    if (!m) return false;
    h.value = reinterpret_cast<std::intptr_t>(m);
    return true;
}

os_instance_lock::result os_instance_lock::wait(int timeout_ms) {
    if (!h.open()) return failed;
    const DWORD r = WaitForSingleObject(handle_of(h), DWORD(timeout_ms < 0 ? 0 : timeout_ms));
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return taken;
    return r == WAIT_TIMEOUT ? busy : failed;
}

bool os_instance_lock::note(const std::string& text) {
    if (!h.open() || text.size() >= note_bytes) return false;
    if (!note_h.open()) {
        own_access access;
        const HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, access.get(), PAGE_READWRITE, 0, note_bytes,
                                            (L"Local\\" + os_wide(name) + L".note").c_str());
        if (!m) return false;
        note_h.value = reinterpret_cast<std::intptr_t>(m);
    }
    void* view = MapViewOfFile(handle_of(note_h), FILE_MAP_WRITE, 0, 0, note_bytes);
    if (!view) return false;
    std::memset(view, 0, note_bytes);
    std::memcpy(view, text.data(), text.size());
    UnmapViewOfFile(view);
    return true;
}

bool os_instance_lock::held_elsewhere() const {
    if (!h.open()) return false;
    // Taken at once only when nobody holds it; then given back, as this copy asked without taking it.
    const DWORD r = WaitForSingleObject(handle_of(h), 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        ReleaseMutex(handle_of(h));
        return false;
    }
    return r == WAIT_TIMEOUT;
}

std::string os_instance_lock::noted() const {
    if (name.empty()) return {};
    const HANDLE m = OpenFileMappingW(FILE_MAP_READ, FALSE, (L"Local\\" + os_wide(name) + L".note").c_str());
    if (!m) return {};
    std::string out;
    if (const void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, note_bytes)) {
        const char* p = static_cast<const char*>(view);
        out.assign(p, strnlen(p, note_bytes));
        UnmapViewOfFile(view);
    }
    CloseHandle(m);
    return out;
}
