#include "os/files.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>

bool os_seek(std::FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

bool os_regular_file_size(std::FILE* f, uint64_t& size) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

void* os_aligned_alloc(size_t align, size_t size) { return std::aligned_alloc(align, size); }

void os_advise_large_pages(void* p, size_t size) {
    if (p && size) (void)::madvise(p, size, MADV_HUGEPAGE);
}

void os_aligned_free(void* p) { std::free(p); }
