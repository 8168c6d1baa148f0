// A program of the operating-system layer for the planted-DLL test: it makes the calls that need a DLL of
// Windows beyond the KnownDLLs, then prints, for each DLL named on its command line, where the loaded
// copy came from ("winmm.dll\tC:\windows\system32\winmm.dll", or "winmm.dll\t-" when none is loaded).
//   system_dll_probe USE DLL...
// USE: timer (the 1 ms timer), hashes (SHA-256, a signature check, random bytes), network (the adapter
// list, the owner of a listening port), https (a download that finds nothing listening), scheduler (the
// capture thread's scheduler calls), bare (dwmapi.dll, which the program does not use, loaded by its bare
// name, as Windows loads DLLs on a program's behalf). It ends with 1 when a call did not give the system's
// answer.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os/adapters.h"
#include "os/console.h"
#include "os/crypto.h"
#include "os/https.h"
#include "os/process.h"
#include "os/windows/system_library.h"
#include "os/windows/text.h"

namespace {

bool hashes() {
    // SHA-256 of "abc" (FIPS 180-2's first example).
    const unsigned char abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    os_sha256 h;
    unsigned char digest[32];
    if (!h.reset()) return false;
    h.feed("abc", 3);
    if (!h.finish(digest) || std::memcmp(digest, abc, 32) != 0) return false;
    unsigned char noise[16];
    // A key of zeros is no point of the curve: refused, after the provider was opened.
    const unsigned char zeros[64] = {};
    return os_random_bytes(noise, sizeof noise) && !os_ecdsa_p256_verify(zeros, digest, zeros);
}

bool network() {
    (void)os_adapters();  // an empty list is an answer too (no network)
    os_port_holder holder;
    (void)os_find_port_holder(9, holder);
    return true;
}

bool https() {
    os_https_request r;
    r.host = "127.0.0.1:9";  // discard: nothing listens there
    r.path = "/";
    r.connect_timeout_s = 5;
    const os_https_result got = os_https_get(
        r, [](unsigned) { return true; }, [](const char*, size_t) { return true; });
    return got.stage == os_https_stage::connect || got.stage == os_https_stage::answer;
}

bool scheduler() {
    HMODULE avrt = os_system_library(L"avrt.dll");
    return avrt && GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW");
}

bool bare() { return LoadLibraryW(L"dwmapi.dll") != nullptr; }

bool use(const std::string& what) {
    if (what == "timer") return (os_realtime_setup(), true);  // the throttling answer varies; the timer is asked
    if (what == "hashes") return hashes();
    if (what == "network") return network();
    if (what == "https") return https();
    if (what == "scheduler") return scheduler();
    if (what == "bare") return bare();
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool used = use(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const std::wstring name(argv[i], argv[i] + std::strlen(argv[i]));
        wchar_t path[MAX_PATH] = L"-";
        if (HMODULE m = GetModuleHandleW(name.c_str())) GetModuleFileNameW(m, path, MAX_PATH);
        std::printf("%s\t%s\n", argv[i], os_utf8(path).c_str());
    }
    if (!used) std::printf("%s: the call did not give the system's answer\n", argv[1]);
    std::fflush(stdout);
    return used ? 0 : 1;
}
