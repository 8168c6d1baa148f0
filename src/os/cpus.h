// What the process may use of the machine's processors, and process-wide environment settings.
#pragma once

// Processors in the process's affinity mask; 0 when the system does not say.
int os_affinity_count();

// Sets an environment variable, replacing a value it already has (call before other threads start).
void os_env_set(const char* name, const char* value);
