/*
 * Opens a safetensors file, checks its header and keeps the handle, so that tensor bytes are read
 * only when asked for. Opening fixes where the data section starts, and later reads add an entry's
 * offsets to it. Copies of the struct share one open file.
 */
#include "loader/safetensors.h"

#include <cerrno>

#include "error.h"
#include "os/files.h"
#include "runtime/safetensors.h"

namespace stts::loader {

namespace {

using tensor::TensorError;

[[noreturn]] void bad(const std::string& path, const std::string& why) {
    throw TensorError::context("safetensors file " + quoted(path), TensorError::message(why));
}

std::shared_ptr<const os_read_file> open_file(const std::string& path) {
    auto file = std::make_shared<os_read_file>();
    if (const int err = file->open(path))
        throw TensorError::context("safetensors file " + quoted(path), TensorError::io(IoError::from_errno(err, "cannot open it")));
    return file;
}

// Fills all n bytes or throws: a negative result means the end of the file came first, a positive
// one is an errno value.
void read_exact(const os_read_file& file, uint64_t offset, uint8_t* out, uint64_t n, const std::string& path) {
    const int r = file.read_at(offset, out, n);
    if (r < 0) bad(path, "the file ends early");
    if (r > 0)
        throw TensorError::context("safetensors file " + quoted(path), TensorError::io(IoError::from_errno(r, "cannot read it")));
}

}  // namespace

std::optional<tensor::DType> SafetensorsFile::kept_type(std::string_view dtype) {
    if (dtype == "F32") return tensor::DType::F32;
    if (dtype == "F16") return tensor::DType::F16;
    if (dtype == "BF16") return tensor::DType::BF16;
    return std::nullopt;
}

// Entries and metadata are replaced only once the header has passed; the other fields of `out` are
// left alone.
void parse_safetensors_header(std::string_view header, uint64_t data_size, SafetensorsFile& out) {
    vek_st_header read;
    std::string why;
    if (!vek_st_read_header(header, data_size, read, why)) throw TensorError::message(why);
    out.entries = std::move(read.entries);
    out.metadata = std::move(read.metadata);
}

SafetensorsFile SafetensorsFile::open(const std::string& path) {
    SafetensorsFile out;
    out.path = path;
    out.file = open_file(path);
    const os_read_file& file = *out.file;
    uint64_t size = 0;
    if (!file.regular_size(size)) bad(path, "it is not a regular file");
    if (size < 8) bad(path, "it is shorter than its header length");
    uint8_t raw[8];
    read_exact(file, 0, raw, 8, path);
    uint64_t n = 0;
    // Goes from the last byte down because the length is little-endian: bytes 10 01 and six zeros
    // (hex) give 0x110, or 272, and data then starts at 280.
    for (int i = 7; i >= 0; --i) n = (n << 8) | raw[i];
    if (n > max_safetensors_header) bad(path, "a header of " + std::to_string(n) + " bytes is past the limit");
    // The subtraction cannot wrap, since sizes under 8 were refused above. Both limits on n must
    // come before the header buffer is allocated.
    if (n > size - 8) bad(path, "the header runs past the end of the file");
    std::string header(n, '\0');
    read_exact(file, 8, reinterpret_cast<uint8_t*>(header.data()), n, path);
    out.data_start = 8 + n;
    try {
        parse_safetensors_header(header, size - out.data_start, out);
    } catch (const TensorError& e) {
        // The parser knows no path, so it is added here.
        throw TensorError::context("safetensors file " + quoted(path), e);
    }
    return out;
}

tensor::StoredTensor SafetensorsFile::stored(const SafetensorsEntry& entry) const {
    tensor::StoredTensor t;
    // The entry's dtype must be one kept_type accepts; the optional is dereferenced unchecked.
    t.dtype = *kept_type(entry.dtype);
    t.shape.assign(entry.shape.begin(), entry.shape.end());  // each at most 2^32 (vek_st_max_dim)
    t.bytes = read(entry);
    return t;
}

std::vector<uint8_t> SafetensorsFile::read(const SafetensorsEntry& entry) const {
    std::vector<uint8_t> bytes(entry.end - entry.begin);
    // Entry offsets count from the data section: with data_start 280, the range 16 to 48 reads 32
    // bytes at file offset 296.
    read_exact(*file, data_start + entry.begin, bytes.data(), bytes.size(), path);
    return bytes;
}

}  // namespace stts::loader
