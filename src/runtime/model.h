// vek_file: one open GGUF model file with keyed lookups of values and tables, lazy reads, private
// copies of tables read in stored form, and release of the file's data once the model's tables are built.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/gguf.h"

// How tables get their data:
//   block mode (lazy = false): every table is read at load into one 2 MiB-aligned block, each table at a
//     multiple of 64 bytes from the block start, in file order;
//   lazy mode: nothing is read at load; need() reads one table into its own 64-aligned allocation and
//     done() frees it.
// fast_kernels asks for the fast-kernel buffer; this build has none (vek_repack_buft gives null), so such
// a load is a block load.
//
// Required tables never end the process. When get() or keep() is asked for a required table that is
// absent, it prints "vek: missing tensor NAME", returns null, and sets `missing` (and `missing_name` to
// the first such table). keep() does the same when it cannot bring a table's data into memory or cannot
// allocate the private copy (after printing its own message). A model loader checks `missing` (or ok())
// after its lookups and fails its load when set, so the program can fall back to its shipped files
// instead of dying on a bad download.
struct vek_file {
    std::unique_ptr<gguf_context> gguf;           // keys and table directory
    std::vector<vek_tensor>* ctx = nullptr;       // the table records (gguf->tensors); never resized
    void* block = nullptr;                        // block of block mode, aligned to 2 MiB
    uint64_t block_bytes = 0;                     // bytes of the block that hold tables
    void* fast = nullptr;                         // fast-kernel buffer: always null in this build
    std::vector<void*> kept;                      // private copies made by keep()
    FILE* lazy_file = nullptr;                    // open in lazy mode only
    std::unordered_map<vek_tensor*, void*> lazy;  // tables read by need() and not yet released

    bool missing = false;      // a required table was absent or could not be kept
    std::string missing_name;  // the first such table
    std::string path;          // as given to load()
    std::string error;         // why load() failed (the reader's reason, ...)
    uint64_t block_alloc = 0;  // allocated size of `block` in bytes

    vek_file() = default;
    ~vek_file();
    vek_file(const vek_file&) = delete;
    vek_file& operator=(const vek_file&) = delete;

    // Opens the file; true when its tables are ready in the chosen mode. A failure prints nothing: what
    // is wrong with the file is in `error`, for the loader's caller to name with the file.
    bool load(const std::string& path, bool fast_kernels, bool lazy);

    // The table, or null when absent (absent and required: message, `missing` set, null).
    vek_tensor* get(const std::string& name, bool required);
    bool ok() const { return !missing; }

    // Integer key of type u32, i32 (sign-extended) or u64; def when absent or of another type.
    int64_t key_i(const std::string& key, int64_t def) const;
    // Float32 key; def when absent or of another type.
    float key_f(const std::string& key, float def) const;
    // The key's record, or null when absent (strings, arrays and other types).
    const gguf_kv* key(const std::string& key) const;

    bool need(vek_tensor* t);  // lazy mode: read the table if not yet in memory; true when it is
    void done(vek_tensor* t);  // lazy mode: free a table read by need(); others are left alone
    // The table with its data in a private copy that outlives drop_data(); null when absent (absent and
    // required, or its data cannot be read or copied: message, `missing` set, null). Idempotent.
    vek_tensor* keep(const std::string& name, bool required);
    void drop_data();   // release the file's data; logs what was let go and kept
    void close_lazy();  // free every table read by need() and close the lazy file
    void free_block();  // free the block; tables that lay in it must not be read after
};

// The fast-kernel buffer type; none in this build.
void* vek_repack_buft();
