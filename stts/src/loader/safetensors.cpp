#include "loader/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "error.h"
#include "json/json.h"
#include "os/files.h"

namespace stts::loader {

namespace {

using tensor::TensorError;

[[noreturn]] void bad(const std::string& path, const std::string& why) {
    throw TensorError::context("safetensors file " + quoted(path), TensorError::message(why));
}

// Element size of every dtype of the format; 0 for a name the format does not have.
uint64_t element_bytes(std::string_view dtype) {
    static const std::pair<std::string_view, uint64_t> sizes[] = {
        {"BOOL", 1}, {"U8", 1},   {"I8", 1},   {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"F8_E8M0", 1}, {"I16", 2},
        {"U16", 2},  {"F16", 2},  {"BF16", 2}, {"I32", 4},     {"U32", 4},     {"F32", 4},     {"F64", 8},
        {"I64", 8},  {"U64", 8},  {"C64", 8},  {"F6_E2M3", 1}, {"F6_E3M2", 1}, {"F4", 1},
    };
    for (const auto& [name, size] : sizes)
        if (name == dtype) return size;
    return 0;
}

std::shared_ptr<const os_read_file> open_file(const std::string& path) {
    auto file = std::make_shared<os_read_file>();
    if (const int err = file->open(path))
        throw TensorError::context("safetensors file " + quoted(path), TensorError::io(IoError::from_errno(err, "cannot open it")));
    return file;
}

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

void parse_safetensors_header(std::string_view header, uint64_t data_size, SafetensorsFile& out) {
    json::Value root;
    try {
        root = json::parse(header);
    } catch (const json::Error& e) {
        throw TensorError::message("the header does not parse: " + e.text());
    }
    if (root.kind != json::Kind::Object) throw TensorError::message("the header is not a JSON object");
    auto fail = [](const std::string& name, const std::string& why) -> void {
        throw TensorError::message("tensor " + quoted(name) + ": " + why);
    };
    // The format names each tensor once, each field of an entry once, and gives every tensor bytes of
    // its own: a second name or a shared byte would leave which tensor is meant to chance.
    std::set<std::string_view> names;
    for (const json::Member& m : root.members) {
        if (!names.insert(m.first).second) {
            if (m.first == "__metadata__") throw TensorError::message("__metadata__ is given twice");
            fail(m.first, "it is listed twice");
        }
        if (m.first == "__metadata__") {
            if (m.second.kind != json::Kind::Object) throw TensorError::message("__metadata__ is not an object");
            for (const json::Member& md : m.second.members)
                if (md.second.kind == json::Kind::String) out.metadata[md.first] = md.second.string;
            continue;
        }
        const json::Value& t = m.second;
        if (t.kind != json::Kind::Object) fail(m.first, "its entry is not an object");
        std::set<std::string_view> fields;
        for (const json::Member& f : t.members)
            if (!fields.insert(f.first).second) fail(m.first, "its entry gives " + quoted(f.first) + " twice");
        const json::Value* dtype = t.find("dtype");
        const json::Value* shape = t.find("shape");
        const json::Value* offsets = t.find("data_offsets");
        if (!dtype || dtype->kind != json::Kind::String) fail(m.first, "no dtype");
        if (!shape || shape->kind != json::Kind::Array) fail(m.first, "no shape");
        if (!offsets || offsets->kind != json::Kind::Array || offsets->items.size() != 2) fail(m.first, "no data_offsets");
        SafetensorsEntry e;
        e.name = m.first;
        e.dtype = dtype->string;
        const uint64_t size = element_bytes(e.dtype);
        if (size == 0) fail(m.first, "unknown dtype " + quoted(e.dtype));
        if (shape->items.size() > 8) fail(m.first, "more than 8 dimensions");
        uint64_t count = 1;
        for (const json::Value& d : shape->items) {
            if (d.kind != json::Kind::Number || d.number.kind != json::Number::Unsigned) fail(m.first, "a dimension is not a count");
            if (d.number.u != 0 && count > UINT64_MAX / d.number.u) fail(m.first, "its shape is too large");
            count *= d.number.u;
            e.shape.push_back(static_cast<size_t>(d.number.u));
        }
        for (int i = 0; i < 2; ++i)
            if (offsets->items[i].kind != json::Kind::Number || offsets->items[i].number.kind != json::Number::Unsigned)
                fail(m.first, "data_offsets are not counts");
        e.begin = offsets->items[0].number.u;
        e.end = offsets->items[1].number.u;
        if (e.begin > e.end || e.end > data_size) fail(m.first, "its bytes lie outside the data");
        if (count > UINT64_MAX / size || count * size != e.end - e.begin)
            fail(m.first, "its byte range does not hold its shape");
        out.entries.push_back(std::move(e));
    }
    std::vector<const SafetensorsEntry*> by_start;
    for (const SafetensorsEntry& e : out.entries)
        if (e.end > e.begin) by_start.push_back(&e);  // an empty tensor has no bytes to share
    std::sort(by_start.begin(), by_start.end(), [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    for (size_t i = 1; i < by_start.size(); ++i)
        if (by_start[i]->begin < by_start[i - 1]->end)
            throw TensorError::message("tensors " + quoted(by_start[i - 1]->name) + " and " + quoted(by_start[i]->name) +
                                       " share bytes of the data");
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
    for (int i = 7; i >= 0; --i) n = (n << 8) | raw[i];
    if (n > max_safetensors_header) bad(path, "a header of " + std::to_string(n) + " bytes is past the limit");
    if (n > size - 8) bad(path, "the header runs past the end of the file");
    std::string header(n, '\0');
    read_exact(file, 8, reinterpret_cast<uint8_t*>(header.data()), n, path);
    out.data_start = 8 + n;
    try {
        parse_safetensors_header(header, size - out.data_start, out);
    } catch (const TensorError& e) {
        throw TensorError::context("safetensors file " + quoted(path), e);
    }
    return out;
}

std::vector<uint8_t> SafetensorsFile::read(const SafetensorsEntry& entry) const {
    std::vector<uint8_t> bytes(entry.end - entry.begin);
    read_exact(*file, data_start + entry.begin, bytes.data(), bytes.size(), path);
    return bytes;
}

}  // namespace stts::loader
