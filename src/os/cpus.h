// What the process may use of the machine's processors, its memory and processor family, and
// process-wide environment settings.
#pragma once
#include <cstdint>
#include <string>

// Processors in the process's affinity mask; 0 when the system does not say.
int os_affinity_count();
// Processor cores in the machine: a core that runs two hardware threads counts once; 0 when the system
// does not say.
int os_physical_cores();
// The same count, read from a folder laid out as the system describes its processors (for tests).
int os_physical_cores_in(const std::string& folder);
// Bytes of physical memory in the machine; 0 when the system does not say.
double os_memory_bytes();
// The processor family the system runs on, as it names it ("x86_64", "aarch64"); "" when unknown.
std::string os_machine();

// Sets an environment variable, replacing a value it already has (call before other threads start).
void os_env_set(const char* name, const char* value);

// The calling thread's processor time in nanoseconds; -1 when the system does not say.
int64_t os_thread_cpu_ns();
// Nanoseconds the calling thread has spent ready to run while every processor it may use ran something
// else, since it began; -1 when the system does not say. Time it slept, and the time a processor took to
// wake from idle to take it, are not in it.
int64_t os_thread_ready_ns();

// Asks the system to give the calling thread short time slices of about `us` microseconds at its normal
// priority: its share of the processor stays the same, but when it wakes while others hold every
// processor it runs soon instead of after their slices. False when the system has no such setting.
bool os_thread_short_slices(int32_t us);
// The calling thread's time slice in nanoseconds as the scheduler holds it; 0 when the system does not say.
int64_t os_thread_slice_ns();
