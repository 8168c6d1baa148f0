/*
 * Holds named tensors in their stored element type, with byte counts checked on entry, and
 * converts them to floats or 8-bit blocks only when fetched. A fetch looks the key up under the
 * mutex, compares the shape when the caller gives one, marks the key used and returns newly built
 * data. The check for leftovers reads those marks, so it belongs after the last fetch. Paths
 * derived from one another build dotted keys over one shared source, so their marks gather in the
 * same set.
 */
#include "tensor/store.h"

#include <cstring>

#include "error.h"
#include "runtime/tables.h"
#include "tensor/tensor_ops.h"

namespace stts::tensor {

namespace {

[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

size_t element_count(const Shape& shape) { return detail::product(shape, "weights"); }

// For example, a Q8_0 shape [2, 64] has 128 values, so 4 blocks and 136 bytes. The last axis must
// divide by 32 on its own, because a block never spans two rows.
size_t byte_count(DType t, const Shape& shape) {
    const size_t n = element_count(shape);
    switch (t) {
    case DType::F32: return n * 4;
    case DType::F16: case DType::BF16: return n * 2;
    case DType::Q8_0:
        if (shape.empty() || shape.back() % q8_block_values != 0)
            fail("weights: a Q8_0 tensor of shape " + shape_text(shape) + " (the last axis must be a multiple of 32)");
        return n / q8_block_values * q8_block_bytes;
    }
    return 0;
}

// A bf16 is the upper half of an f32, so a shift widens it exactly: 0x3F80 becomes 0x3F800000,
// which is 1.0.
float bf16_to_f32(uint16_t h) {
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Reads as many bytes as the shape implies without checking the buffer, relying on the size test
// made at insertion.
Tensor to_float(const StoredTensor& t) {
    Tensor out = Tensor::zeros(t.shape);
    float* o = out.mutable_data();
    const size_t n = out.numel();
    if (n == 0) return out;  // nothing to copy (and no buffer to copy from)
    switch (t.dtype) {
    case DType::F32: std::memcpy(o, t.bytes.data(), n * 4); break;
    case DType::F16:
        for (size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, t.bytes.data() + 2 * i, 2);
            o[i] = vek_h2f(h);
        }
        break;
    case DType::BF16:
        for (size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, t.bytes.data() + 2 * i, 2);
            o[i] = bf16_to_f32(h);
        }
        break;
    case DType::Q8_0: dequantize_q8_0(t.bytes.data(), n, o); break;
    }
    return out;
}

}  // namespace

std::string_view dtype_name(DType t) {
    switch (t) {
    case DType::F32: return "f32";
    case DType::F16: return "f16";
    case DType::BF16: return "bf16";
    case DType::Q8_0: return "q8_0";
    }
    return "?";
}

// The size test comes before the lock and the map write, so a rejected tensor leaves any earlier
// entry under that key in place.
void WeightSource::insert(std::string key, StoredTensor tensor) {
    if (tensor.bytes.size() != byte_count(tensor.dtype, tensor.shape))
        fail("weights: " + quoted(key) + " has " + std::to_string(tensor.bytes.size()) + " bytes for " +
             std::string(dtype_name(tensor.dtype)) + " " + shape_text(tensor.shape));
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[std::move(key)] = std::move(tensor);
}

void WeightSource::insert(std::string key, const Tensor& value) {
    StoredTensor t;
    t.dtype = DType::F32;
    t.shape = value.shape();
    const Tensor c = value.contiguous();
    t.bytes.resize(c.numel() * 4);
    if (!t.bytes.empty()) std::memcpy(t.bytes.data(), c.base(), t.bytes.size());
    // The mutex is not recursive, so this overload leaves the locking to the one it calls.
    insert(std::move(key), std::move(t));
}

std::string stored_as_unread(std::string_view dtype) {
    return "is stored as " + std::string(dtype) + ", a dtype the engine does not read (it reads F32, F16 and BF16)";
}

void WeightSource::note_unread(std::string key, std::string dtype) {
    std::lock_guard<std::mutex> lock(mutex_);
    unread_[std::move(key)] = std::move(dtype);
}

std::optional<std::string> WeightSource::unread_dtype(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = unread_.find(key);
    if (it == unread_.end()) return std::nullopt;
    return it->second;
}

// Entries are searched first, so a readable tensor wins over an unread note with the same key. The
// reference points into the map, where an insert may overwrite it, so callers finish with it
// before unlocking.
const StoredTensor& WeightSource::find(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    const auto unread = unread_.find(key);
    if (unread != unread_.end()) fail("tensor " + key + " " + stored_as_unread(unread->second));
    fail("cannot find tensor " + key);
}

bool WeightSource::contains(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(key) != 0;
}

Shape WeightSource::shape_of(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(key).shape;
}

std::vector<std::string> WeightSource::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
}

Tensor WeightSource::get(const std::string& key, const Shape& expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    const StoredTensor& t = find(key);
    if (t.shape != expected)
        fail("shape mismatch for " + key + ", expected " + shape_text(expected) + ", got " + shape_text(t.shape));
    // Marked only after the shape test, so a mismatched fetch does not count as a use.
    used_.insert(key);
    return to_float(t);
}

Tensor WeightSource::get_any(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const StoredTensor& t = find(key);
    used_.insert(key);
    return to_float(t);
}

Q8Matrix WeightSource::get_q8(const std::string& key, const Shape& expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    const StoredTensor& t = find(key);
    if (t.shape != expected)
        fail("shape mismatch for " + key + ", expected " + shape_text(expected) + ", got " + shape_text(t.shape));
    if (t.shape.empty()) fail("q8_0: " + key + " has no axes");
    const size_t cols = t.shape.back();
    // Leading axes fold into rows: [2, 3, 64] gives 384 / 64 = 6 rows of 64. Zero columns would
    // otherwise divide by zero.
    const size_t rows = cols == 0 ? 0 : element_count(t.shape) / cols;
    // Stored blocks skip the float round trip, which keeps their scales and quants unchanged.
    Q8Matrix m = t.dtype == DType::Q8_0 ? Q8Matrix::from_blocks(rows, cols, t.bytes)
                                        : Q8Matrix::quantize(to_float(t).reshape({rows, cols}));
    used_.insert(key);
    return m;
}

std::set<std::string> WeightSource::used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

// The predicate runs with the lock held, so it must not call back into this source. Unread notes
// are not entries and are not listed here.
std::vector<std::string> WeightSource::unused(const std::function<bool(const std::string&)>& allowed) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_)
        if (!used_.count(k) && !allowed(k)) out.push_back(k);
    return out;
}

void check_all_weights_used(const WeightSource& source, const std::function<bool(const std::string&)>& allowed) {
    const std::vector<std::string> left = source.unused(allowed);
    if (left.empty()) return;
    fail(std::to_string(left.size()) + " unused tensors " + quoted_list(left));
}

WeightPath::WeightPath(std::shared_ptr<WeightSource> source, std::vector<std::string> prefix)
    : source_(std::move(source)), prefix_(std::move(prefix)) {}

// Copies the prefix and leaves this path unchanged, so one parent can serve many children.
WeightPath WeightPath::pp(std::string_view component) const {
    std::vector<std::string> p = prefix_;
    p.emplace_back(component);
    return WeightPath(source_, std::move(p));
}

// A prefix of "a" and "b" with the name "w" gives "a.b.w"; an empty prefix gives the bare name.
std::string WeightPath::key(std::string_view name) const {
    std::string k;
    for (const std::string& c : prefix_) k += c + ".";
    return k + std::string(name);
}

}  // namespace stts::tensor
