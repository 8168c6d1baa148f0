// Processor affinity, memory, processor family and environment settings on Windows.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

#include "os/cpus.h"
#include "text.h"

int os_affinity_count() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    // More than 64 processors come in groups; the process then runs in one of them at a time.
    return std::popcount(static_cast<unsigned long long>(process));
}

int os_physical_cores() {
    DWORD size = 0;
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    std::vector<unsigned char> buf(size);
    if (size == 0 ||
        !GetLogicalProcessorInformationEx(
            RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()), &size))
        return 0;
    int cores = 0;
    for (DWORD at = 0; at < size;) {
        const auto* e = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + at);
        if (e->Relationship == RelationProcessorCore) ++cores;
        at += e->Size;
    }
    return cores;
}

double os_memory_bytes() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    return GlobalMemoryStatusEx(&m) ? double(m.ullTotalPhys) : 0.0;
}

std::string os_machine() {
    // An x86-64 program emulated on an Arm64 computer is told of an x86-64 processor by
    // GetNativeSystemInfo; IsWow64Process2 (Windows 10 1709 and later) names the real one.
    using wow64_2 = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    if (const HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
        if (const auto f = reinterpret_cast<wow64_2>(reinterpret_cast<void*>(GetProcAddress(k, "IsWow64Process2")))) {
            USHORT process = 0, native = 0;
            if (f(GetCurrentProcess(), &process, &native) && native == 0xAA64) return "aarch64";
        }
    }
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "aarch64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "i686";
        default:
            return "";
    }
}

void os_env_set(const char* name, const char* value) {
    // Both the system's copy (for programs this one starts) and the C library's (for getenv).
    SetEnvironmentVariableW(os_wide(name).c_str(), os_wide(value).c_str());
    _putenv_s(name, value);
}

namespace {

// The cycles a thread counts per nanosecond of running, measured once: the calling thread spins for a
// millisecond three times and the highest rate is kept (a spin the system interrupted counts fewer
// cycles over its wall time, which would make every later figure too large). 0 when the system does
// not count a thread's cycles (Wine does not) or counts them at a rate no processor runs at.
double cycles_per_ns() {
    static const double rate = [] {
        LARGE_INTEGER hz{};
        if (!QueryPerformanceFrequency(&hz) || hz.QuadPart <= 0) return 0.0;
        double best = 0;
        for (int round = 0; round < 3; ++round) {
            ULONG64 c0 = 0, c1 = 0;
            LARGE_INTEGER t0{}, t1{};
            if (!QueryThreadCycleTime(GetCurrentThread(), &c0)) return 0.0;
            QueryPerformanceCounter(&t0);
            do QueryPerformanceCounter(&t1);
            while ((t1.QuadPart - t0.QuadPart) * 1000 < hz.QuadPart);
            if (!QueryThreadCycleTime(GetCurrentThread(), &c1)) return 0.0;
            const double ns = double(t1.QuadPart - t0.QuadPart) * 1e9 / double(hz.QuadPart);
            best = std::max(best, double(c1 - c0) / ns);
        }
        return best >= 0.2 && best <= 20.0 ? best : 0.0;
    }();
    return rate;
}

}  // namespace

int64_t os_thread_cpu_ns() {
    // Windows counts a thread's times in clock ticks (about 15.6 ms), far coarser than the few
    // milliseconds the worker team's load watch accounts at a time; its count of the cycles a thread ran
    // is exact, and turns into time at the rate measured once.
    const double rate = cycles_per_ns();
    ULONG64 cycles = 0;
    if (rate <= 0 || !QueryThreadCycleTime(GetCurrentThread(), &cycles)) return -1;
    return int64_t(double(cycles) / rate);
}

// Windows keeps no account of a thread's time spent waiting for a processor.
int64_t os_thread_ready_ns() { return -1; }

// Windows raises a thread that wakes from a wait for a while by itself.
bool os_thread_short_slices(int32_t) { return false; }
int64_t os_thread_slice_ns() { return 0; }
