// What several files of the Windows backend share: a file held open against every other writer, and
// this user's security identifier.
#pragma once
#include <windows.h>

#include <string>

// Opens a regular file on a disk for reading, shared for reading only: while it is open no one may write,
// rename or delete it, and a handle already open for writing refuses this one. A link is opened as
// itself and refused, as are a folder, a pipe and a device. The handle; else INVALID_HANDLE_VALUE, with
// `error` the system's code, or 0 when the path names something that is not a regular file.
HANDLE os_open_held(const std::wstring& path, DWORD& error);

// This user's security identifier as text ("S-1-5-21-..."); "" when the process's token does not give it.
std::wstring os_user_sid();
