// vek_file: table data for a GGUF model file, read as one block, lazily table by table, or kept as
// private copies; see model.h for the modes and how a missing required table fails a load.
#include "runtime/model.h"

#include "os/files.h"

#include <cstdlib>
#include <cstring>

namespace {

// Used both as the block's alignment and as the unit its size is rounded to.
constexpr uint64_t k_mib2 = 2u << 20;

// Rounds up to a multiple of 64: 0 stays 0, 64 stays 64, 65 becomes 128.
uint64_t round64(uint64_t n) { return (n + 63) & ~uint64_t(63); }

// 64-byte aligned allocation of a table's size rounded to 64 (at least 64 bytes, so empty tables
// still get a unique pointer).
void* alloc64(uint64_t n) {
    uint64_t size = std::max<uint64_t>(64, round64(n));
    return os_aligned_alloc(64, size);
}

// Moves the file's position. A short count fails, whether from the end of the file or a disk
// error; zero bytes need only the seek to succeed.
bool read_at(FILE* f, uint64_t offset, void* dst, uint64_t n) {
    if (!os_seek(f, offset)) return false;
    return n == 0 || std::fread(dst, 1, n, f) == n;
}

}  // namespace

void* vek_repack_buft() { return nullptr; }

// close_lazy() writes through pointers into the records that gguf owns, so it must run before gguf
// is reset.
vek_file::~vek_file() {
    close_lazy();
    if (block) os_aligned_free(block);
    block = nullptr;
    for (void* p : kept) os_aligned_free(p);
    kept.clear();
    fast = nullptr;
    ctx = nullptr;
    gguf.reset();
}

bool vek_file::load(const std::string& file_path, bool fast_kernels, bool want_lazy) {
    path = file_path;
    // A load that fails says nothing here: its reason (what is wrong with the file) goes back in `error`,
    // and the loader's caller names the file with it, on one line.
    gguf = gguf_init_from_file(file_path, error);
    if (!gguf) return false;
    ctx = &gguf->tensors;

    // No fast-kernel buffer type exists here, so every table goes to the stored list.
    (void)fast_kernels;
    // Summed with the same rounding that places the tables below, so the last one ends inside the
    // block: tables of 100 and 10 bytes start at 0 and 128 and total 192.
    uint64_t stored_total = 0;
    for (const vek_tensor& t : *ctx) stored_total += round64(t.nbytes());

    if (want_lazy) {
        int open_error = 0;
        lazy_file = os_open_file(file_path, open_error);
        if (!lazy_file) {
            error = "cannot open the file for reading: " + os_file_error(open_error);
            return false;
        }
        return true;
    }

    // Rounds up to 2 MiB, then adds 2 MiB more: 3 MiB of tables gives 6 MiB, none gives 2 MiB. The
    // spare part keeps even an empty last table's address below block + block_alloc, which the
    // range tests in keep() and drop_data() rely on.
    uint64_t size = (stored_total + k_mib2 - 1) / k_mib2 * k_mib2 + k_mib2;
    block = os_aligned_alloc(k_mib2, size);
    if (!block) {
        error = "not enough memory for its tables (" + std::to_string(size >> 20) + " MB)";
        return false;
    }
    block_alloc = size;
    block_bytes = stored_total;

    int open_error = 0;
    FILE* f = os_open_file(file_path, open_error);
    if (!f) {
        error = "cannot open the file for reading: " + os_file_error(open_error);
        return false;
    }
    uint64_t at = 0;
    for (vek_tensor& t : *ctx) {
        t.data = static_cast<uint8_t*>(block) + at;
        at += round64(t.nbytes());
        // Table offsets count from the file's data section, not from its start. On failure the
        // block stays with the object, and the destructor frees it.
        if (!read_at(f, gguf->data_offset + t.offset, t.data, t.nbytes())) {
            error = "table " + t.name + " could not be read whole (the file shrank, or the disk failed)";
            std::fclose(f);
            return false;
        }
    }
    std::fclose(f);
    return true;
}

// Before a successful load every name counts as absent. The pointer leads into the record list and
// lasts as long as gguf.
vek_tensor* vek_file::get(const std::string& name, bool required) {
    int64_t id = gguf ? gguf_find_tensor(*gguf, name) : -1;
    if (id >= 0) return &(*ctx)[id];
    if (required) {
        std::fprintf(stderr, "vek: missing tensor %s\n", name.c_str());
        // Tested before the flag is set, so a later failure does not replace the first name.
        if (!missing) missing_name = name;
        missing = true;
    }
    return nullptr;
}

int64_t vek_file::key_i(const std::string& name, int64_t def) const {
    if (!gguf) return def;
    int64_t id = gguf_find_key(*gguf, name);
    if (id < 0) return def;
    // Integers of other widths, such as 8 or 16 bits, fall to the default too.
    switch (gguf_get_kv_type(*gguf, id)) {
        case GGUF_TYPE_UINT32:
            return gguf_get_val_u32(*gguf, id);
        case GGUF_TYPE_INT32:
            return gguf_get_val_i32(*gguf, id);
        case GGUF_TYPE_UINT64:
            return static_cast<int64_t>(gguf_get_val_u64(*gguf, id));
        default:
            return def;
    }
}

float vek_file::key_f(const std::string& name, float def) const {
    if (!gguf) return def;
    int64_t id = gguf_find_key(*gguf, name);
    if (id < 0 || gguf_get_kv_type(*gguf, id) != GGUF_TYPE_FLOAT32) return def;
    return gguf_get_val_f32(*gguf, id);
}

const gguf_kv* vek_file::key(const std::string& name) const {
    if (!gguf) return nullptr;
    int64_t id = gguf_find_key(*gguf, name);
    return id < 0 ? nullptr : &gguf->kv[id];
}

// Data already in memory counts in either mode, be it in the block, read lazily or kept. Calls are
// not counted: after two need() calls, one done() frees the table.
bool vek_file::need(vek_tensor* t) {
    if (!t) return false;
    if (t->data) return true;
    if (!lazy_file) return false;
    void* p = alloc64(t->nbytes());
    if (!p) {
        std::fprintf(stderr, "vek: out of memory for %s\n", t->name.c_str());
        return false;
    }
    if (!read_at(lazy_file, gguf->data_offset + t->offset, p, t->nbytes())) {
        std::fprintf(stderr, "vek: short read on %s\n", t->name.c_str());
        // t->data is still null here, so a later call can try the read again.
        os_aligned_free(p);
        return false;
    }
    t->data = p;
    lazy[t] = p;
    return true;
}

// Ownership is decided by the lazy map alone; block tables and kept copies are not in it, so they
// pass through untouched.
void vek_file::done(vek_tensor* t) {
    if (!t) return;
    auto it = lazy.find(t);
    if (it == lazy.end()) return;
    os_aligned_free(it->second);
    t->data = nullptr;
    lazy.erase(it);
}

vek_tensor* vek_file::keep(const std::string& name, bool required) {
    vek_tensor* t = get(name, required);
    if (!t) return nullptr;
    auto fail = [&]() -> vek_tensor* {
        if (!missing) missing_name = name;
        missing = true;
        return nullptr;
    };
    // Reads from the old t->data before repointing it, so the source must stay allocated until
    // this returns. On failure the table still points at its old data.
    auto copy = [&]() -> bool {
        void* p = alloc64(t->nbytes());
        if (!p) {
            std::fprintf(stderr, "vek: out of memory keeping %s\n", t->name.c_str());
            return false;
        }
        if (t->nbytes()) std::memcpy(p, t->data, t->nbytes());
        t->data = p;
        kept.push_back(p);
        return true;
    };
    if (lazy_file) {
        if (!need(t)) return fail();
        auto it = lazy.find(t);
        if (it == lazy.end()) return t;  // already a private copy
        void* lazy_data = it->second;
        if (!copy()) return fail();
        // Freed only after the copy has read from it. Erasing the entry leaves `kept` as the sole
        // owner, so done() and close_lazy() no longer affect this table.
        os_aligned_free(lazy_data);
        lazy.erase(it);
        return t;
    }
    auto* p = static_cast<const uint8_t*>(t->data);
    auto* b = static_cast<const uint8_t*>(block);
    // An address outside the block is a copy made earlier, so a second keep() returns it without
    // copying again.
    if (!block || !p || p < b || p >= b + block_alloc) return t;
    if (!copy()) return fail();
    return t;
}

void vek_file::drop_data() {
    // Noted first because close_lazy() clears lazy_file. A repeated call finds neither file nor
    // block and returns without logging.
    bool was_lazy = lazy_file != nullptr;
    close_lazy();
    if (!was_lazy && !block) return;
    uint64_t kept_total = 0;
    auto* b = static_cast<const uint8_t*>(block);
    if (ctx) {
        for (vek_tensor& t : *ctx) {
            auto* p = static_cast<const uint8_t*>(t.data);
            if (!p) continue;
            // Tables in the block lose their pointer before the block is freed; what remains
            // outside it is counted as kept, in unrounded bytes.
            if (b && p >= b && p < b + block_alloc)
                t.data = nullptr;
            else
                kept_total += t.nbytes();
        }
    }
    if (was_lazy)
        std::fprintf(stderr, "vek: the file was read table by table, %zu KB kept\n", size_t(kept_total >> 10));
    else
        std::fprintf(stderr, "vek: %zu MB of the file let go, %zu MB kept\n", size_t(block_bytes >> 20),
                     size_t(kept_total >> 20));
    // Comes after the log, since it zeroes block_bytes.
    free_block();
}

// Kept copies survive this. Afterwards need() succeeds only for tables that still have data.
void vek_file::close_lazy() {
    for (auto& [t, p] : lazy) {
        os_aligned_free(p);
        t->data = nullptr;
    }
    lazy.clear();
    if (lazy_file) std::fclose(lazy_file);
    lazy_file = nullptr;
}

// Leaves the tables' data pointers as they are; drop_data() clears them before calling this.
void vek_file::free_block() {
    if (block) os_aligned_free(block);
    block = nullptr;
    block_bytes = 0;
    block_alloc = 0;
}
