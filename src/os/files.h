// File positions past 2 GiB, the size of an open regular file, and memory aligned to a power of two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Moves the file's position to offset bytes from its start; false when the system refuses.
bool os_seek(std::FILE* f, uint64_t offset);
// The size of an open file; false when it is not a regular file (a pipe, a device, a folder).
bool os_regular_file_size(std::FILE* f, uint64_t& size);
// size bytes at an address that is a multiple of align (a power of two; size a multiple of it), or
// null; given back with os_aligned_free.
void* os_aligned_alloc(size_t align, size_t size);
// Asks the system to back [p, p + size) with large pages where it can (a hint; nothing fails).
void os_advise_large_pages(void* p, size_t size);
void os_aligned_free(void* p);
