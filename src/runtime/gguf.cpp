// GGUF model files: the bounds-checked reader (versions 2 and 3) and the writer.
// The reader never trusts a count, length or offset: each is checked against the bytes that remain.
#include "runtime/gguf.h"

#include "os/files.h"
#include "os/paths.h"
#include "runtime/printf_like.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Reads GGUF metadata into a gguf_context and writes GGUF files from a gguf_writer. Both init
// functions wrap their source in a byte_reader and hand it to parse, which takes header, keys and
// table descriptions in file order, checks where each table's data lies, and leaves that data
// unread. Lookups then turn a name into an index, and the getters turn the index into a value or a
// neutral default. Writing goes the other way: setters fill slots, and emit sends them through a
// sink to memory or a file. Emit and parse must agree on every field's order and width.
struct type_info {
    int32_t type;
    int64_t block;
    size_t bytes;
    const char* name;
};

// Values per block and bytes per block of the table types this build knows.
constexpr type_info k_types[] = {
    {VEK_TYPE_F32, 1, 4, "F32"},       {VEK_TYPE_F16, 1, 2, "F16"},       {VEK_TYPE_Q4_0, 32, 18, "Q4_0"},
    {VEK_TYPE_Q4_1, 32, 20, "Q4_1"},   {VEK_TYPE_Q5_0, 32, 22, "Q5_0"},   {VEK_TYPE_Q5_1, 32, 24, "Q5_1"},
    {VEK_TYPE_Q8_0, 32, 34, "Q8_0"},   {VEK_TYPE_Q8_1, 32, 36, "Q8_1"},   {VEK_TYPE_Q2_K, 256, 84, "Q2_K"},
    {VEK_TYPE_Q3_K, 256, 110, "Q3_K"}, {VEK_TYPE_Q4_K, 256, 144, "Q4_K"}, {VEK_TYPE_Q5_K, 256, 176, "Q5_K"},
    {VEK_TYPE_Q6_K, 256, 210, "Q6_K"}, {VEK_TYPE_Q8_K, 256, 292, "Q8_K"}, {VEK_TYPE_I8, 1, 1, "I8"},
    {VEK_TYPE_I16, 1, 2, "I16"},       {VEK_TYPE_I32, 1, 4, "I32"},       {VEK_TYPE_I64, 1, 8, "I64"},
    {VEK_TYPE_F64, 1, 8, "F64"},       {VEK_TYPE_BF16, 1, 2, "BF16"},
};

// The result points into the static k_types array, so it stays valid for the whole run. A null
// result is how callers recognise a type number this build does not know.
const type_info* find_type(int32_t type) {
    for (const auto& t : k_types)
        if (t.type == type) return &t;
    return nullptr;
}

// Bytes of one value of a key type; 0 for strings, arrays and unknown types.
size_t kv_scalar_bytes(int32_t type) {
    // These widths must match what read_scalar consumes and put_scalar writes. Array sizes on both
    // the reading and writing side are computed from them, so 3 FLOAT32 elements take 3 x 4 = 12
    // bytes.
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:
            return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
            return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
            return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

std::string fmt(const char* f, ...) VEK_PRINTF_LIKE(1, 2);
// Messages are cut at 511 characters plus the terminator, so a very long key or path shortens the
// text and cannot overrun the buffer. Messages built with + instead of fmt have no such limit.
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Where the parser's bytes come from: a whole file in memory, or a file read in chunks.
class byte_reader {
public:
    // The reader owns neither source: the memory must outlive it, and the file must stay open
    // until parsing ends and be closed by the caller. Which constructor ran decides the path in
    // read, through mem_ being set or null.
    byte_reader(const uint8_t* mem, uint64_t size) : mem_(mem), size_(size) {}
    byte_reader(FILE* f, uint64_t size) : file_(f), size_(size) {}

    uint64_t pos() const { return pos_; }
    uint64_t size() const { return size_; }
    // Cannot wrap below zero, because read refuses any request that would move pos_ past size_.
    // The count and length checks in the parser rely on this.
    uint64_t left() const { return size_ - pos_; }

    // Reads exactly n bytes or fails (never past the end).
    bool read(void* dst, uint64_t n) {
        // Checked before anything is copied, so a request that is too long leaves both dst and the
        // position as they were. Every higher-level read comes through here.
        if (n > left()) return false;
        if (mem_) {
            if (n) std::memcpy(dst, mem_ + pos_, n);
            pos_ += n;
            return true;
        }
        auto* out = static_cast<uint8_t*>(dst);
        while (n > 0) {
            // buf_ covers file positions from buf_off_ up to buf_off_ + buf_.size(). It starts
            // empty, so the first read of a file always refills.
            if (pos_ < buf_off_ || pos_ >= buf_off_ + buf_.size()) {
                if (!refill()) return false;
            }
            uint64_t at = pos_ - buf_off_;
            // A value may straddle two chunks: with 3 bytes left in the buffer, an 8-byte read
            // takes 3, refills at the new position and takes the other 5.
            uint64_t take = std::min<uint64_t>(n, buf_.size() - at);
            std::memcpy(out, buf_.data() + at, take);
            out += take;
            pos_ += take;
            n -= take;
        }
        return true;
    }

    template <class T>
    bool get(T& v) {
        // Copies the bytes in the host's own order, with no swapping, so T must be a plain
        // fixed-width type and the host little-endian, as x86-64 is. The copy also avoids any need
        // for the source to be aligned.
        return read(&v, sizeof v);
    }

private:
    bool refill() {
        // A chunk is at most 65536 bytes and shrinks near the end of the file, which lets the code
        // below treat a short fread as a failure and not as a normal end.
        uint64_t want = std::min<uint64_t>(1u << 16, left());
        if (want == 0) return false;
        buf_.resize(want);
        // Seeks on every refill, so the reader does not depend on where the file handle was left.
        if (!os_seek(file_, pos_)) return false;
        if (std::fread(buf_.data(), 1, want, file_) != want) return false;
        // Set only once the bytes have arrived, so that the offset describes the chunk now held.
        buf_off_ = pos_;
        return true;
    }

    const uint8_t* mem_ = nullptr;
    FILE* file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    std::vector<uint8_t> buf_;
    uint64_t buf_off_ = 0;
};

bool read_string(byte_reader& r, std::string& s, const char* what, std::string& err) {
    // Remembers where the length field starts, as error messages give that position and not the
    // start of the text.
    uint64_t at = r.pos();
    uint64_t n = 0;
    if (!r.get(n)) {
        err = fmt("truncated %s length at offset %llu", what, (unsigned long long)at);
        return false;
    }
    // Must come before the resize: a damaged length such as 2^60 would otherwise ask for that much
    // memory before the read could fail.
    if (n > r.left()) {
        err = fmt("%s of %llu bytes at offset %llu runs past the end of the file", what, (unsigned long long)n,
                  (unsigned long long)at);
        return false;
    }
    s.resize(n);
    // The length is in bytes and the text has no terminator in the file; zero bytes inside it are
    // kept. An empty string succeeds with a read of 0 bytes.
    return r.read(s.data(), n);
}

// Reads one value of a scalar type into kv (u for unsigned and bools, i for signed, f for floats).
bool read_scalar(byte_reader& r, int32_t type, gguf_kv& kv) {
    switch (type) {
        case GGUF_TYPE_UINT8: {
            uint8_t v;
            if (!r.get(v)) return false;
            kv.u = v;
            return true;
        }
        case GGUF_TYPE_BOOL: {
            uint8_t v;
            if (!r.get(v)) return false;
            // Any nonzero byte becomes 1 here. Elements of bool arrays are not normalised this
            // way, since read_kv copies array bytes as they stand.
            kv.u = v != 0;
            return true;
        }
        case GGUF_TYPE_INT8: {
            int8_t v;
            if (!r.get(v)) return false;
            kv.i = v;
            return true;
        }
        case GGUF_TYPE_UINT16: {
            uint16_t v;
            if (!r.get(v)) return false;
            kv.u = v;
            return true;
        }
        case GGUF_TYPE_INT16: {
            int16_t v;
            if (!r.get(v)) return false;
            kv.i = v;
            return true;
        }
        case GGUF_TYPE_UINT32: {
            uint32_t v;
            if (!r.get(v)) return false;
            kv.u = v;
            return true;
        }
        case GGUF_TYPE_INT32: {
            int32_t v;
            if (!r.get(v)) return false;
            kv.i = v;
            return true;
        }
        case GGUF_TYPE_FLOAT32: {
            float v;
            if (!r.get(v)) return false;
            kv.f = v;
            return true;
        }
        case GGUF_TYPE_UINT64: {
            uint64_t v;
            if (!r.get(v)) return false;
            kv.u = v;
            return true;
        }
        case GGUF_TYPE_INT64: {
            int64_t v;
            if (!r.get(v)) return false;
            kv.i = v;
            return true;
        }
        case GGUF_TYPE_FLOAT64: {
            double v;
            if (!r.get(v)) return false;
            kv.f = v;
            return true;
        }
        default:
            return false;
    }
}

// Fills one key from its name, type number and value. The type decides which field holds the
// value: str for strings, arr_type, arr_n and arr_str or arr_data for arrays, and u, i or f for
// scalars. On failure kv may be half filled, which does no harm because parse then drops the whole
// context.
bool read_kv(byte_reader& r, gguf_kv& kv, std::string& err) {
    if (!read_string(r, kv.key, "key name", err)) return false;
    uint64_t at = r.pos();
    if (!r.get(kv.type)) {
        err = fmt("truncated type of key '%s'", kv.key.c_str());
        return false;
    }
    if (kv.type == GGUF_TYPE_STRING) {
        std::string what = "value of key '" + kv.key + "'";
        return read_string(r, kv.str, what.c_str(), err);
    }
    if (kv.type == GGUF_TYPE_ARRAY) {
        if (!r.get(kv.arr_type) || !r.get(kv.arr_n)) {
            err = fmt("truncated array header of key '%s'", kv.key.c_str());
            return false;
        }
        if (kv.arr_type == GGUF_TYPE_STRING) {
            // Each string takes at least its 8-byte length.
            if (kv.arr_n > r.left() / 8) {
                err = fmt("array '%s' claims %llu strings, more than the file holds", kv.key.c_str(),
                          (unsigned long long)kv.arr_n);
                return false;
            }
            kv.arr_str.resize(kv.arr_n);
            std::string what = "element of array '" + kv.key + "'";
            // The count check above bounds only the number of strings; read_string still checks
            // each one's own length against what remains.
            for (auto& s : kv.arr_str)
                if (!read_string(r, s, what.c_str(), err)) return false;
            return true;
        }
        size_t es = kv_scalar_bytes(kv.arr_type);
        // A zero size marks a type that cannot be an array element here. It must be refused before
        // the division by es below.
        if (es == 0) {
            err = kv.arr_type == GGUF_TYPE_ARRAY
                      ? fmt("array '%s' holds arrays, which are not supported", kv.key.c_str())
                      : fmt("array '%s' has unknown element type %d", kv.key.c_str(), kv.arr_type);
            return false;
        }
        // Dividing keeps the test free of overflow: arr_n * es could wrap round to a small number
        // for a huge count. Once this passes, the product is at most the bytes left and the resize
        // is bounded by the file size.
        if (kv.arr_n > r.left() / es) {
            err = fmt("array '%s' of %llu elements runs past the end of the file", kv.key.c_str(),
                      (unsigned long long)kv.arr_n);
            return false;
        }
        kv.arr_data.resize(kv.arr_n * es);
        return r.read(kv.arr_data.data(), kv.arr_data.size());
    }
    // Strings and arrays have returned by now, so a zero size means an unknown type. With those
    // ruled out, read_scalar can fail only because the bytes ran out.
    if (kv_scalar_bytes(kv.type) == 0) {
        err = fmt("key '%s' has unknown type %d at offset %llu", kv.key.c_str(), kv.type, (unsigned long long)at);
        return false;
    }
    if (!read_scalar(r, kv.type, kv)) {
        err = fmt("truncated value of key '%s'", kv.key.c_str());
        return false;
    }
    return true;
}

// Reads one table's description and derives its strides; the offset is stored as found and checked
// later by parse, which knows the alignment and where the data section starts.
bool read_tensor_info(byte_reader& r, vek_tensor& t, std::string& err) {
    if (!read_string(r, t.name, "table name", err)) return false;
    uint32_t n_dims = 0;
    if (!r.get(n_dims)) {
        err = fmt("truncated dimension count of table '%s'", t.name.c_str());
        return false;
    }
    // The upper limit protects the loop below, which writes ne[d] and must stay within its four
    // entries.
    if (n_dims < 1 || n_dims > 4) {
        err = fmt("table '%s' has %u dimensions (1 to 4 are allowed)", t.name.c_str(), n_dims);
        return false;
    }
    t.n_dims = static_cast<int32_t>(n_dims);
    for (uint32_t d = 0; d < n_dims; ++d) {
        int64_t v = 0;
        if (!r.get(v)) {
            err = fmt("truncated dimensions of table '%s'", t.name.c_str());
            return false;
        }
        // Dimensions are read as signed numbers, so a value of 2^63 or more in the file shows up
        // as negative and is refused here. Zero is allowed and gives a table with no bytes.
        if (v < 0) {
            err = fmt("table '%s' has a negative dimension", t.name.c_str());
            return false;
        }
        t.ne[d] = v;
    }
    if (!r.get(t.type) || !r.get(t.offset)) {
        err = fmt("truncated type or offset of table '%s'", t.name.c_str());
        return false;
    }
    const type_info* ti = find_type(t.type);
    if (!ti) {
        err = fmt("table '%s' has unknown type %d", t.name.c_str(), t.type);
        return false;
    }
    // Element count must fit in a signed 64-bit number.
    int64_t count = 1;
    // All four dimensions are multiplied, including those the file did not give, which keep the
    // value vek_tensor starts with. For example 2^32 x 2^31 is 2^63, one more than the largest
    // signed value, and is refused.
    for (int d = 0; d < 4; ++d) {
        if (__builtin_mul_overflow(count, t.ne[d], &count)) {
            err = fmt("table '%s' has too many elements", t.name.c_str());
            return false;
        }
    }
    // Rows are stored in whole blocks, so the division below must be exact. A Q4_0 row of 64
    // values is 2 blocks; one of 40 values would end inside a block.
    if (t.ne[0] % ti->block != 0) {
        err = fmt("table '%s' has rows of %lld values, not a multiple of its block of %lld", t.name.c_str(),
                  (long long)t.ne[0], (long long)ti->block);
        return false;
    }
    // Strides; the whole size is checked for overflow before anything is derived from it.
    uint64_t row = static_cast<uint64_t>(t.ne[0] / ti->block) * ti->bytes;  // cannot overflow: bytes <= 292
    uint64_t total = row;
    // Multiplies in the same order as the strides below, so each intermediate product they need
    // has already been proved to fit. Reordering either side would lose that guarantee.
    for (int d = 1; d < 4; ++d) {
        if (__builtin_mul_overflow(total, static_cast<uint64_t>(t.ne[d]), &total)) {
            err = fmt("table '%s' is too large", t.name.c_str());
            return false;
        }
    }
    // nb[0] is the step from one block to the next, not from one value to the next. A Q4_0 table
    // of 64 x 10 gets nb[0] = 18, nb[1] = 2 x 18 = 36 and nb[2] = 36 x 10 = 360.
    t.nb[0] = ti->bytes;
    t.nb[1] = row;
    t.nb[2] = t.nb[1] * t.ne[1];
    t.nb[3] = t.nb[2] * t.ne[2];
    return true;
}

// Runs in file order, since the reader only moves forward: header, keys, then tables. Keys must
// come first because the alignment is one of them and the table checks need it. Any failure sets
// err and returns null, so callers never see a partly read context.
std::unique_ptr<gguf_context> parse(byte_reader& r, std::string& err) {
    auto g = std::make_unique<gguf_context>();
    g->file_size = r.size();
    char magic[4];
    if (!r.read(magic, 4)) {
        err = "file is shorter than a GGUF header";
        return nullptr;
    }
    if (std::memcmp(magic, "GGUF", 4) != 0) {
        err = "not a GGUF file (bad magic)";
        return nullptr;
    }
    uint64_t n_tensors = 0, n_kv = 0;
    if (!r.get(g->version)) {
        err = "file is shorter than a GGUF header";
        return nullptr;
    }
    if (g->version == 1) {
        err = "GGUF version 1 is not supported";
        return nullptr;
    }
    if (g->version != 2 && g->version != 3) {
        // A little-endian read of a big-endian 3 gives 0x03000000, whose low 16 bits are zero;
        // that is the hint for the extra words in the message. Versions 2 and 3 follow the same
        // path from here on.
        err = (g->version & 0xffff) == 0 ? fmt("unsupported GGUF version %u (a big-endian file?)", g->version)
                                         : fmt("unsupported GGUF version %u", g->version);
        return nullptr;
    }
    if (!r.get(n_tensors) || !r.get(n_kv)) {
        err = "file is shorter than a GGUF header";
        return nullptr;
    }
    // A key takes at least 13 bytes (name length, type, one byte of value); a table at least 32.
    if (n_kv > r.left() / 13) {
        err = fmt("key count %llu is more than the file can hold", (unsigned long long)n_kv);
        return nullptr;
    }
    // The 32 bytes are 8 for the name length, 4 for the dimension count, 8 for one dimension, 4
    // for the type and 8 for the offset. Both counts are bounded before the resizes below, so a
    // false count cannot cause a huge allocation.
    if (n_tensors > r.left() / 32) {
        err = fmt("table count %llu is more than the file can hold", (unsigned long long)n_tensors);
        return nullptr;
    }

    g->kv.resize(n_kv);
    for (uint64_t i = 0; i < n_kv; ++i) {
        if (!read_kv(r, g->kv[i], err)) return nullptr;
        // emplace adds nothing when the name is already present, and its false result reveals the
        // duplicate. The index stores positions in kv, so kv must not be reordered afterwards.
        if (!g->kv_index.emplace(g->kv[i].key, static_cast<int64_t>(i)).second) {
            err = fmt("key '%s' appears twice", g->kv[i].key.c_str());
            return nullptr;
        }
    }

    // Without this key the context keeps its default alignment.
    auto al = g->kv_index.find("general.alignment");
    if (al != g->kv_index.end()) {
        const gguf_kv& kv = g->kv[al->second];
        if (kv.type != GGUF_TYPE_UINT32) {
            err = "general.alignment is not an unsigned 32-bit number";
            return nullptr;
        }
        // A power of two has a single bit set, so kv.u & (kv.u - 1) is zero: 32 & 31 = 0, while 48
        // & 47 = 32. Zero needs its own test because it would pass the bit test and then be a
        // divisor below.
        if (kv.u == 0 || (kv.u & (kv.u - 1)) != 0) {
            err = fmt("alignment %llu is not a power of two", (unsigned long long)kv.u);
            return nullptr;
        }
        g->alignment = kv.u;
    }

    g->tensors.resize(n_tensors);
    for (uint64_t i = 0; i < n_tensors; ++i) {
        if (!read_tensor_info(r, g->tensors[i], err)) return nullptr;
        if (!g->tensor_index.emplace(g->tensors[i].name, static_cast<int64_t>(i)).second) {
            err = fmt("table '%s' appears twice", g->tensors[i].name.c_str());
            return nullptr;
        }
    }

    uint64_t end = r.pos();
    // Rounds the end of the descriptions up to the alignment: with end = 100 and alignment 32, 131
    // / 32 = 4 and the data starts at 128. An end already on a boundary stays there.
    g->data_offset = (end + g->alignment - 1) / g->alignment * g->alignment;  // end < 2^63, alignment < 2^32
    if (n_tensors > 0 && g->data_offset > g->file_size) {
        err = "the data section starts past the end of the file";
        return nullptr;
    }
    // A file without tables may stop before the padding is complete; its data size is then 0
    // instead of a wrapped subtraction.
    uint64_t data_size = g->data_offset <= g->file_size ? g->file_size - g->data_offset : 0;
    for (const vek_tensor& t : g->tensors) {
        if (t.offset % g->alignment != 0) {
            err = fmt("table '%s' at offset %llu is not aligned to %zu", t.name.c_str(), (unsigned long long)t.offset,
                      g->alignment);
            return nullptr;
        }
        uint64_t bytes = t.nbytes();
        // Table offsets count from the start of the data section. Comparing with data_size -
        // t.offset avoids a sum that could wrap: with 100 bytes of data and an offset of 64, 36
        // bytes fit and 40 are refused. The first test keeps the subtraction from going negative.
        if (t.offset > data_size || bytes > data_size - t.offset) {
            err = fmt("table '%s' (%llu bytes at offset %llu) runs past the end of the file", t.name.c_str(),
                      (unsigned long long)bytes, (unsigned long long)t.offset);
            return nullptr;
        }
    }
    return g;
}

// The one bounds check behind the key getters. It accepts the -1 that gguf_find_key returns for a
// missing key, so a lookup can be passed straight to a getter.
const gguf_kv* kv_at(const gguf_context& g, int64_t id) {
    if (id < 0 || static_cast<uint64_t>(id) >= g.kv.size()) return nullptr;
    return &g.kv[id];
}

// Gives the getters that return a reference something lasting to refer to when there is no string
// to return; a temporary would be gone by the time the caller used it.
const std::string& empty_string() {
    static const std::string s;
    return s;
}

}  // namespace

int64_t vek_type_block(int32_t type) {
    const type_info* t = find_type(type);
    return t ? t->block : 0;
}

size_t vek_type_bytes(int32_t type) {
    const type_info* t = find_type(type);
    return t ? t->bytes : 0;
}

const char* vek_type_name(int32_t type) {
    const type_info* t = find_type(type);
    return t ? t->name : "?";
}

size_t vek_tensor::nbytes() const {
    int64_t block = vek_type_block(type);
    if (block == 0) return 0;
    // Counts whole blocks in a row, then rows: a Q4_0 table of 64 x 10 is 2 x 18 x 10 = 360 bytes.
    // The multiplications are unchecked, so this relies on a shape that read_tensor_info has
    // already found to fit.
    return static_cast<size_t>(ne[0] / block) * vek_type_bytes(type) * ne[1] * ne[2] * ne[3];
}

std::unique_ptr<gguf_context> gguf_init_from_memory(const uint8_t* bytes, size_t size, std::string& err) {
    // A null pointer with size 0 is let through; the parser then fails on the missing header
    // without touching memory.
    if (!bytes && size) {
        err = "no data";
        return nullptr;
    }
    byte_reader r(bytes, size);
    return parse(r, err);
}

std::unique_ptr<gguf_context> gguf_init_from_file(const std::string& path, std::string& err) {
    int open_error = 0;
    FILE* f = os_open_file(path, open_error);
    if (!f) {
        err = fmt("cannot open %s: %s", path.c_str(), os_file_error(open_error).c_str());
        return nullptr;
    }
    uint64_t size = 0;
    if (!os_regular_file_size(f, size)) {
        err = fmt("%s is not a regular file", path.c_str());
        std::fclose(f);
        return nullptr;
    }
    byte_reader r(f, size);
    auto g = parse(r, err);
    // Closed whether or not parsing succeeded. The context keeps no handle, so whoever loads table
    // data must open the file again and use the data and table offsets.
    std::fclose(f);
    return g;
}

// Returns the position in g.kv, or -1 when the key is absent. The linear search below runs only
// when the index is empty, so a context that has an index must list all its keys there.
int64_t gguf_find_key(const gguf_context& g, std::string_view key) {
    auto it = g.kv_index.find(std::string(key));
    if (it != g.kv_index.end()) return it->second;
    // Contexts built by hand may lack the index.
    if (g.kv_index.empty())
        for (size_t i = 0; i < g.kv.size(); ++i)
            if (g.kv[i].key == key) return static_cast<int64_t>(i);
    return -1;
}

int32_t gguf_get_kv_type(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv ? kv->type : -1;
}

// The stored type must match exactly: a UINT64 key gives 0 here even if its value would fit. The
// typed getters behave alike, so a missing key, a wrong type and a stored zero look the same; use
// gguf_get_kv_type to tell them apart.
uint32_t gguf_get_val_u32(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_UINT32 ? static_cast<uint32_t>(kv->u) : 0;
}

int32_t gguf_get_val_i32(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_INT32 ? static_cast<int32_t>(kv->i) : 0;
}

uint64_t gguf_get_val_u64(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_UINT64 ? kv->u : 0;
}

int64_t gguf_get_val_i64(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_INT64 ? kv->i : 0;
}

float gguf_get_val_f32(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_FLOAT32 ? static_cast<float>(kv->f) : 0.0f;
}

double gguf_get_val_f64(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_FLOAT64 ? kv->f : 0.0;
}

bool gguf_get_val_bool(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_BOOL && kv->u != 0;
}

// The reference points into the context, so it is good only while the context lives and this entry
// is unchanged.
const std::string& gguf_get_val_str(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_STRING ? kv->str : empty_string();
}

int32_t gguf_get_arr_type(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_ARRAY ? kv->arr_type : -1;
}

uint64_t gguf_get_arr_n(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    return kv && kv->type == GGUF_TYPE_ARRAY ? kv->arr_n : 0;
}

const std::string& gguf_get_arr_str(const gguf_context& g, int64_t id, uint64_t i) {
    const gguf_kv* kv = kv_at(g, id);
    // Bounded by the strings actually held and not by arr_n, which a hand-built context could set
    // differently.
    if (!kv || kv->type != GGUF_TYPE_ARRAY || kv->arr_type != GGUF_TYPE_STRING || i >= kv->arr_str.size())
        return empty_string();
    return kv->arr_str[i];
}

// Returns the raw packed elements, to be read with the width of gguf_get_arr_type and the count of
// gguf_get_arr_n. String arrays give null because their text lives in arr_str; an empty array may
// give null as well.
const void* gguf_get_arr_data(const gguf_context& g, int64_t id) {
    const gguf_kv* kv = kv_at(g, id);
    if (!kv || kv->type != GGUF_TYPE_ARRAY || kv->arr_type == GGUF_TYPE_STRING) return nullptr;
    return kv->arr_data.data();
}

int64_t gguf_get_n_tensors(const gguf_context& g) { return static_cast<int64_t>(g.tensors.size()); }

int64_t gguf_find_tensor(const gguf_context& g, std::string_view name) {
    auto it = g.tensor_index.find(std::string(name));
    if (it != g.tensor_index.end()) return it->second;
    if (g.tensor_index.empty())
        for (size_t i = 0; i < g.tensors.size(); ++i)
            if (g.tensors[i].name == name) return static_cast<int64_t>(i);
    return -1;
}

const std::string& gguf_get_tensor_name(const gguf_context& g, int64_t id) {
    if (id < 0 || static_cast<uint64_t>(id) >= g.tensors.size()) return empty_string();
    return g.tensors[id].name;
}

// The offset is relative to the data section, so the position in the file is this plus
// gguf_get_data_offset. A bad id gives 0, which is also the valid offset of a first table.
uint64_t gguf_get_tensor_offset(const gguf_context& g, int64_t id) {
    if (id < 0 || static_cast<uint64_t>(id) >= g.tensors.size()) return 0;
    return g.tensors[id].offset;
}

uint64_t gguf_get_data_offset(const gguf_context& g) { return g.data_offset; }

// ---------------------------------------------------------------------------------------------------
// Writer

namespace {

// Finds or creates the entry for a key, so that setting a key twice replaces it and the file never
// gets the duplicate that parse refuses. A replaced entry keeps its place in the order but is
// reset, so no array or string from its former type remains. The reference is good only until the
// next new key, which may move the vector.
gguf_kv& slot(std::vector<gguf_kv>& kv, const std::string& key) {
    for (auto& k : kv)
        if (k.key == key) {
            k = gguf_kv{};
            k.key = key;
            return k;
        }
    kv.emplace_back();
    kv.back().key = key;
    return kv.back();
}

// Appends bytes to a vector or streams them to a file.
struct sink {
    std::vector<uint8_t>* vec = nullptr;
    FILE* file = nullptr;
    uint64_t written = 0;
    bool ok = true;

    // The vector is used when set, otherwise the file, so exactly one of them must be given. After
    // a failed file write the rest are skipped, but written still advances; pad depends on that to
    // end its loop.
    void put(const void* p, size_t n) {
        if (n == 0) return;
        if (vec) {
            auto* b = static_cast<const uint8_t*>(p);
            vec->insert(vec->end(), b, b + n);
        } else if (ok && std::fwrite(p, 1, n, file) != n) {
            ok = false;
        }
        written += n;
    }
    template <class T>
    void put_v(T v) {
        put(&v, sizeof v);
    }
    // The same layout read_string expects: an 8-byte byte count, then the text without a
    // terminator.
    void put_str(const std::string& s) {
        put_v<uint64_t>(s.size());
        put(s.data(), s.size());
    }
    // Pads relative to the first byte written, so the sink must start at the beginning of the
    // output. From 100 with an alignment of 256, 156 zeros are needed and go out as 64, 64 and 28.
    void pad(uint64_t align) {
        static const uint8_t zeros[64] = {};
        while (written % align != 0) put(zeros, std::min<uint64_t>(sizeof zeros, align - written % align));
    }
};

// The mirror of read_scalar: the same field for each type and the same width. The casts only
// narrow a value back to the type its setter took.
void put_scalar(sink& s, int32_t type, const gguf_kv& kv) {
    switch (type) {
        case GGUF_TYPE_UINT8:
            s.put_v<uint8_t>(static_cast<uint8_t>(kv.u));
            break;
        case GGUF_TYPE_BOOL:
            s.put_v<uint8_t>(kv.u ? 1 : 0);
            break;
        case GGUF_TYPE_INT8:
            s.put_v<int8_t>(static_cast<int8_t>(kv.i));
            break;
        case GGUF_TYPE_UINT16:
            s.put_v<uint16_t>(static_cast<uint16_t>(kv.u));
            break;
        case GGUF_TYPE_INT16:
            s.put_v<int16_t>(static_cast<int16_t>(kv.i));
            break;
        case GGUF_TYPE_UINT32:
            s.put_v<uint32_t>(static_cast<uint32_t>(kv.u));
            break;
        case GGUF_TYPE_INT32:
            s.put_v<int32_t>(static_cast<int32_t>(kv.i));
            break;
        case GGUF_TYPE_FLOAT32:
            s.put_v<float>(static_cast<float>(kv.f));
            break;
        case GGUF_TYPE_UINT64:
            s.put_v<uint64_t>(kv.u);
            break;
        case GGUF_TYPE_INT64:
            s.put_v<int64_t>(kv.i);
            break;
        case GGUF_TYPE_FLOAT64:
            s.put_v<double>(kv.f);
            break;
        default:
            break;
    }
}

// Writes the whole file in one forward pass, with nothing patched afterwards. That works because
// each table's offset follows from the sizes of the tables before it.
void emit(const gguf_writer& w, sink& s) {
    uint64_t align = w.alignment ? w.alignment : 32;
    s.put("GGUF", 4);
    s.put_v<uint32_t>(w.version);
    // The table count comes before the key count, although the keys themselves come before the
    // tables; parse reads them in this order.
    s.put_v<uint64_t>(w.tables.size());
    s.put_v<uint64_t>(w.kv.size());
    for (const gguf_kv& kv : w.kv) {
        s.put_str(kv.key);
        s.put_v<int32_t>(kv.type);
        if (kv.type == GGUF_TYPE_STRING) {
            s.put_str(kv.str);
        } else if (kv.type == GGUF_TYPE_ARRAY) {
            s.put_v<int32_t>(kv.arr_type);
            s.put_v<uint64_t>(kv.arr_n);
            if (kv.arr_type == GGUF_TYPE_STRING)
                for (const auto& e : kv.arr_str) s.put_str(e);
            else
                s.put(kv.arr_data.data(), kv.arr_data.size());
        } else {
            put_scalar(s, kv.type, kv);
        }
    }
    uint64_t offset = 0;
    for (const auto& t : w.tables) {
        s.put_str(t.name);
        s.put_v<uint32_t>(static_cast<uint32_t>(t.ne.size()));
        for (int64_t n : t.ne) s.put_v<int64_t>(n);
        s.put_v<int32_t>(t.type);
        s.put_v<uint64_t>(offset);
        // Must advance exactly as put and pad do in the data loop below. With an alignment of 32,
        // a table of 40 bytes occupies 64, so the next offset is 64 higher.
        offset += (t.bytes.size() + align - 1) / align * align;
    }
    // Brings the data section to the boundary that parse computes as data_offset. The offsets
    // written above count from here.
    s.pad(align);
    for (const auto& t : w.tables) {
        s.put(t.bytes.data(), t.bytes.size());
        s.pad(align);
    }
}

}  // namespace

void gguf_writer::set_u32(const std::string& key, uint32_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_UINT32;
    k.u = v;
}
void gguf_writer::set_i32(const std::string& key, int32_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_INT32;
    k.i = v;
}
void gguf_writer::set_u64(const std::string& key, uint64_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_UINT64;
    k.u = v;
}
void gguf_writer::set_i64(const std::string& key, int64_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_INT64;
    k.i = v;
}
void gguf_writer::set_f32(const std::string& key, float v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_FLOAT32;
    k.f = v;
}
void gguf_writer::set_f64(const std::string& key, double v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_FLOAT64;
    k.f = v;
}
void gguf_writer::set_bool(const std::string& key, bool v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_BOOL;
    k.u = v;
}
void gguf_writer::set_str(const std::string& key, const std::string& v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_STRING;
    k.str = v;
}
void gguf_writer::set_u8(const std::string& key, uint8_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_UINT8;
    k.u = v;
}
void gguf_writer::set_i8(const std::string& key, int8_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_INT8;
    k.i = v;
}
void gguf_writer::set_u16(const std::string& key, uint16_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_UINT16;
    k.u = v;
}
void gguf_writer::set_i16(const std::string& key, int16_t v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_INT16;
    k.i = v;
}

// Copies n elements, so the caller's buffer is not needed afterwards. A null pointer leaves
// arr_data empty while arr_n keeps n; for a fixed-width type and n above 0, write then refuses the
// file.
void gguf_writer::set_arr(const std::string& key, int32_t elem_type, const void* data, uint64_t n) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_ARRAY;
    k.arr_type = elem_type;
    k.arr_n = n;
    size_t es = kv_scalar_bytes(elem_type);
    auto* b = static_cast<const uint8_t*>(data);
    if (es && b) k.arr_data.assign(b, b + n * es);
}

void gguf_writer::set_arr_str(const std::string& key, const std::vector<std::string>& v) {
    auto& k = slot(kv, key);
    k.type = GGUF_TYPE_ARRAY;
    k.arr_type = GGUF_TYPE_STRING;
    k.arr_n = v.size();
    k.arr_str = v;
}

// Appends without looking for an earlier table of that name, unlike the key setters; names must
// differ, as parse refuses repeats. Shape and byte count are compared later, in write.
void gguf_writer::add_tensor(const std::string& name, int32_t type, std::vector<int64_t> ne,
                             std::vector<uint8_t> bytes) {
    tables.push_back(table{name, type, std::move(ne), std::move(bytes)});
}

void gguf_writer::set_alignment(uint32_t a) {
    // The field drives the padding in emit and the key tells the reader about it, so the two must
    // change together. Setting the key through set_u32 alone would leave the padding as it was.
    alignment = a;
    set_u32("general.alignment", a);
}

void gguf_writer::set_version(uint32_t v) { version = v; }

// Runs none of the checks in write: keys, tables and version go out as they were set, and an
// alignment of 0 is treated as 32.
std::vector<uint8_t> gguf_writer::to_bytes() const {
    std::vector<uint8_t> out;
    sink s;
    s.vec = &out;
    emit(*this, s);
    return out;
}

bool gguf_writer::write(const std::string& path, std::string& err) const {
    // All checks come before the file is opened, because opening with "wb" empties an existing
    // file. A writer with bad content therefore leaves the old file untouched.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        err = fmt("alignment %u is not a power of two", alignment);
        return false;
    }
    if (version != 2 && version != 3) {
        err = fmt("cannot write GGUF version %u", version);
        return false;
    }
    for (const auto& kv : this->kv) {
        if (kv.type == GGUF_TYPE_ARRAY && kv.arr_type != GGUF_TYPE_STRING &&
            kv.arr_data.size() != kv.arr_n * kv_scalar_bytes(kv.arr_type)) {
            err = "array '" + kv.key + "' has a wrong element type or byte count";
            return false;
        }
    }
    for (const auto& t : tables) {
        vek_tensor v;
        v.type = t.type;
        if (t.ne.empty() || t.ne.size() > 4 || !find_type(t.type)) {
            err = "table '" + t.name + "' has a bad type or dimension count";
            return false;
        }
        for (size_t d = 0; d < t.ne.size(); ++d) v.ne[d] = t.ne[d];
        // Uses the reader's own size calculation, so the bytes supplied must match what parse will
        // expect. An F32 table of 3 x 2 needs 4 x 3 x 2 = 24 bytes.
        if (v.ne[0] % vek_type_block(t.type) != 0 || v.nbytes() != t.bytes.size()) {
            err = fmt("table '%s' holds %zu bytes, its type and shape need %zu", t.name.c_str(), t.bytes.size(),
                      v.nbytes());
            return false;
        }
    }
    FILE* f = os_fopen(path, "wb");
    if (!f) {
        err = fmt("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    sink s;
    s.file = f;
    emit(*this, s);
    // Small writes may sit in the stream's buffer, so a full disk can first show up at the flush
    // or the close, not in fwrite.
    bool ok = s.ok && std::fflush(f) == 0;
    // fclose stands first in the expression so that the file is closed even when an earlier step
    // failed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        err = fmt("cannot write %s: %s", path.c_str(), std::strerror(errno));
        // Removes the partial file, after the close because Windows normally refuses to delete an
        // open one. The previous file at this path is already gone by then.
        os_remove_file(path);
    }
    return ok;
}
