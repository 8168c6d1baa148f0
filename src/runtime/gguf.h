// GGUF model files: our own bounds-checked reader (versions 2 and 3) and writer.
// The reader parses the header, the keys and the table directory; table data is read by vek_file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Table element types, numbered as GGUF files number them.
enum vek_type : int32_t {
    VEK_TYPE_F32 = 0,
    VEK_TYPE_F16 = 1,
    VEK_TYPE_Q4_0 = 2,
    VEK_TYPE_Q4_1 = 3,
    VEK_TYPE_Q5_0 = 6,
    VEK_TYPE_Q5_1 = 7,
    VEK_TYPE_Q8_0 = 8,
    VEK_TYPE_Q8_1 = 9,
    VEK_TYPE_Q2_K = 10,
    VEK_TYPE_Q3_K = 11,
    VEK_TYPE_Q4_K = 12,
    VEK_TYPE_Q5_K = 13,
    VEK_TYPE_Q6_K = 14,
    VEK_TYPE_Q8_K = 15,
    VEK_TYPE_I8 = 24,
    VEK_TYPE_I16 = 25,
    VEK_TYPE_I32 = 26,
    VEK_TYPE_I64 = 27,
    VEK_TYPE_F64 = 28,
    VEK_TYPE_BF16 = 30,
};

// Values per block and bytes per block of a type; 0 for a type this build does not know.
int64_t vek_type_block(int32_t type);
size_t vek_type_bytes(int32_t type);
const char* vek_type_name(int32_t type);  // "F32", "Q4_0", ... or "?"

// Key value types, numbered as GGUF files number them.
enum gguf_type : int32_t {
    GGUF_TYPE_UINT8 = 0,
    GGUF_TYPE_INT8 = 1,
    GGUF_TYPE_UINT16 = 2,
    GGUF_TYPE_INT16 = 3,
    GGUF_TYPE_UINT32 = 4,
    GGUF_TYPE_INT32 = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL = 7,
    GGUF_TYPE_STRING = 8,
    GGUF_TYPE_ARRAY = 9,
    GGUF_TYPE_UINT64 = 10,
    GGUF_TYPE_INT64 = 11,
    GGUF_TYPE_FLOAT64 = 12,
};

// One table of a model file: its directory entry plus the data pointer its owner supplies.
// ne[] counts elements per dimension (ne[0] is the row length); nb[] are the byte strides.
struct vek_tensor {
    std::string name;
    int32_t type = VEK_TYPE_F32;
    int32_t n_dims = 1;
    int64_t ne[4] = {1, 1, 1, 1};
    size_t nb[4] = {0, 0, 0, 0};
    uint64_t offset = 0;  // from the start of the file's data section
    void* data = nullptr;

    size_t nbytes() const;  // whole table in bytes
    size_t row_bytes() const { return nb[1]; }
    int64_t nelements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

// One key's value. Arrays hold their elements' raw little-endian bytes (numbers) or strings.
struct gguf_kv {
    std::string key;
    int32_t type = GGUF_TYPE_UINT32;
    int32_t arr_type = GGUF_TYPE_UINT8;  // element type when type is ARRAY
    uint64_t u = 0;                      // unsigned integers and bools
    int64_t i = 0;                       // signed integers
    double f = 0;                        // floats
    std::string str;                     // strings
    std::vector<uint8_t> arr_data;       // numeric array elements, packed
    std::vector<std::string> arr_str;    // string array elements
    uint64_t arr_n = 0;                  // element count of an array
};

// A parsed file: header, keys and table directory (no table data).
struct gguf_context {
    uint32_t version = 3;
    size_t alignment = 32;
    uint64_t data_offset = 0;  // absolute file offset of the data section
    uint64_t file_size = 0;
    std::vector<gguf_kv> kv;
    std::vector<vek_tensor> tensors;                    // never resized after parsing: pointers to entries stay valid
    std::unordered_map<std::string, int64_t> kv_index;  // key -> index in kv
    std::unordered_map<std::string, int64_t> tensor_index;  // table name -> index in tensors
};

// Parse a file's header, keys and directory. Every count, length, offset, dimension and alignment is
// checked against the file; on failure returns null and sets err to a one-line reason.
std::unique_ptr<gguf_context> gguf_init_from_file(const std::string& path, std::string& err);
// The same over bytes in memory (used by the fuzz target and tests); size is the whole file.
std::unique_ptr<gguf_context> gguf_init_from_memory(const uint8_t* bytes, size_t size, std::string& err);

int64_t gguf_find_key(const gguf_context& g, std::string_view key);  // -1 when absent
int32_t gguf_get_kv_type(const gguf_context& g, int64_t id);
uint32_t gguf_get_val_u32(const gguf_context& g, int64_t id);
int32_t gguf_get_val_i32(const gguf_context& g, int64_t id);
uint64_t gguf_get_val_u64(const gguf_context& g, int64_t id);
float gguf_get_val_f32(const gguf_context& g, int64_t id);
bool gguf_get_val_bool(const gguf_context& g, int64_t id);
const std::string& gguf_get_val_str(const gguf_context& g, int64_t id);
int32_t gguf_get_arr_type(const gguf_context& g, int64_t id);
uint64_t gguf_get_arr_n(const gguf_context& g, int64_t id);
const std::string& gguf_get_arr_str(const gguf_context& g, int64_t id, uint64_t i);
const void* gguf_get_arr_data(const gguf_context& g, int64_t id);  // numeric arrays only
int64_t gguf_get_val_i64(const gguf_context& g, int64_t id);
double gguf_get_val_f64(const gguf_context& g, int64_t id);
// The getters above give 0, false or an empty string when the id is out of range or the key's type
// is not the one asked for (gguf_get_arr_data: null), so a bad file cannot crash a caller.

int64_t gguf_get_n_tensors(const gguf_context& g);
int64_t gguf_find_tensor(const gguf_context& g, std::string_view name);  // -1 when absent
const std::string& gguf_get_tensor_name(const gguf_context& g, int64_t id);
uint64_t gguf_get_tensor_offset(const gguf_context& g, int64_t id);
uint64_t gguf_get_data_offset(const gguf_context& g);

// Writer: collects keys and tables, then writes a version-3 file.
class gguf_writer {
public:
    void set_u32(const std::string& key, uint32_t v);
    void set_i32(const std::string& key, int32_t v);
    void set_u64(const std::string& key, uint64_t v);
    void set_i64(const std::string& key, int64_t v);
    void set_f32(const std::string& key, float v);
    void set_f64(const std::string& key, double v);
    void set_bool(const std::string& key, bool v);
    void set_str(const std::string& key, const std::string& v);
    void set_u8(const std::string& key, uint8_t v);
    void set_i8(const std::string& key, int8_t v);
    void set_u16(const std::string& key, uint16_t v);
    void set_i16(const std::string& key, int16_t v);
    // Numeric array: elem_type one of the numeric gguf_type values, data packed little-endian.
    void set_arr(const std::string& key, int32_t elem_type, const void* data, uint64_t n);
    void set_arr_str(const std::string& key, const std::vector<std::string>& v);
    // A table with ne[0..n_dims-1] and its bytes already in the file's block format.
    void add_tensor(const std::string& name, int32_t type, std::vector<int64_t> ne, std::vector<uint8_t> bytes);
    void set_alignment(uint32_t a);  // written as "general.alignment"
    void set_version(uint32_t v);    // 2 or 3 (default 3)
    // Checks every table's byte count against its type and shape, then writes the file (streamed).
    bool write(const std::string& path, std::string& err) const;
    std::vector<uint8_t> to_bytes() const;  // the same bytes, unchecked (tests patch them)

    struct table {
        std::string name;
        int32_t type;
        std::vector<int64_t> ne;
        std::vector<uint8_t> bytes;
    };
    std::vector<gguf_kv> kv;
    std::vector<table> tables;
    uint32_t alignment = 32;
    uint32_t version = 3;
};
