// The weight store the model loaders read from: named tensors (f32, f16, bf16 or Q8_0) under dotted
// keys, fetched with an expected shape; every fetch marks its key as used, so a build can check that
// every stored tensor was read. A WeightPath is a view of a store under a key prefix.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/q8.h"
#include "tensor/tensor.h"

namespace stts::tensor {

enum class DType { F32, F16, BF16, Q8_0 };
std::string_view dtype_name(DType t);

struct StoredTensor {
    DType dtype = DType::F32;
    Shape shape;
    std::vector<uint8_t> bytes;  // little-endian, row-major (Q8_0: rows of blocks over the last axis)
};

// "is stored as DTYPE, a dtype the engine does not read ...": what is said of a tensor of the file that
// was kept out of a store for its dtype, after its name.
std::string stored_as_unread(std::string_view dtype);

class WeightSource {
public:
    // Adds or replaces an entry; the byte count must fit the type and shape.
    void insert(std::string key, StoredTensor tensor);
    void insert(std::string key, const Tensor& value);  // as f32

    // Notes a tensor of the file kept out of the store for its element type (a safetensors dtype the
    // engine does not read), with that dtype as written: it is no entry, but a fetch of it says why.
    void note_unread(std::string key, std::string dtype);
    // The dtype of such a tensor, or nothing.
    std::optional<std::string> unread_dtype(const std::string& key) const;

    bool contains(const std::string& key) const;
    Shape shape_of(const std::string& key) const;
    std::vector<std::string> keys() const;  // sorted

    // As f32, checked against the expected shape ("cannot find tensor KEY", "tensor KEY is stored as
    // I64, ...", "shape mismatch for KEY, expected [..], got [..]"); marks the key used.
    Tensor get(const std::string& key, const Shape& expected);
    // As f32 in whatever shape it has; marks the key used.
    Tensor get_any(const std::string& key);
    // As a Q8_0 matrix (rows = product of the leading axes, cols = the last): stored Q8_0 blocks are
    // taken as they are, float tensors are quantised; marks the key used.
    Q8Matrix get_q8(const std::string& key, const Shape& expected);

    std::set<std::string> used() const;
    // The keys never fetched and not allowed to stay so, sorted.
    std::vector<std::string> unused(const std::function<bool(const std::string&)>& allowed) const;

private:
    const StoredTensor& find(const std::string& key) const;  // with the lock held
    mutable std::mutex mutex_;
    std::map<std::string, StoredTensor> entries_;
    std::map<std::string, std::string> unread_;  // key -> dtype
    std::set<std::string> used_;
};

// "N unused tensors [\"a\", \"b\"]" when some stored tensor was never fetched and is not allowed to stay.
void check_all_weights_used(const WeightSource& source, const std::function<bool(const std::string&)>& allowed);

class WeightPath {
public:
    explicit WeightPath(std::shared_ptr<WeightSource> source, std::vector<std::string> prefix = {});

    WeightPath pp(std::string_view component) const;
    WeightPath pp(size_t index) const { return pp(std::to_string(index)); }
    // The full key of a name under this path.
    std::string key(std::string_view name) const;

    bool contains(std::string_view name) const { return source_->contains(key(name)); }
    // Whether the file holds it, in a dtype the engine reads or not: an optional weight that is stored is
    // fetched, and a fetch of one the engine cannot read names it and its dtype instead of passing it over.
    bool stored(std::string_view name) const { return contains(name) || unread_dtype(name).has_value(); }
    std::optional<std::string> unread_dtype(std::string_view name) const { return source_->unread_dtype(key(name)); }
    Tensor get(std::string_view name, const Shape& expected) const { return source_->get(key(name), expected); }
    Tensor get_any(std::string_view name) const { return source_->get_any(key(name)); }
    Q8Matrix get_q8(std::string_view name, const Shape& expected) const { return source_->get_q8(key(name), expected); }
    const std::shared_ptr<WeightSource>& source() const { return source_; }

private:
    std::shared_ptr<WeightSource> source_;
    std::vector<std::string> prefix_;
};

}  // namespace stts::tensor
