// Tensor storage and views: shapes, strides, narrowing and reshaping, and the shape operations.
#include "tensor/tensor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "runtime/per_thread.h"
#include "tensor/tensor_ops.h"

namespace stts::tensor {

using namespace detail;

namespace {

// Big storage goes back to a small cache of the thread that frees it and serves that thread's next big
// tensors: memory fresh from the system costs a page fault and a zeroed page for every 4 KB, and the
// codec's decoder makes signals of megabytes anew at every step. A thread keeps at most 48 buffers and
// 64 MB, and gives them back when it ends: one decoding call of 16 frames frees some thirty signals of
// eight sizes, and a cache of 16 dropped the ones the next call asked for first.
class BigBuffers {
public:
    static constexpr size_t smallest = 256 * 1024 / sizeof(float);  // floats

    static std::shared_ptr<float[]> take(size_t n) {
        if (Slot s = vek_per_thread<BigBuffers>().reuse(n); s.p) return hold(s.p, s.n);
        const size_t size = rounded(n);
        return hold(new float[size], size);
    }

    // At the thread's end. A tensor freed later in that end starts a cache of its own, given back
    // in turn.
    ~BigBuffers() {
        for (size_t i = 0; i < count_; ++i) delete[] kept_[i].p;
    }

private:
    struct Slot {
        float* p;
        size_t n;
    };
    static constexpr size_t slots = 48, most_floats = 64 * 1024 * 1024 / sizeof(float);

    // Room for n floats and a little more, in steps of a sixteenth of the power of two below: sizes that
    // differ by a few samples (a signal with its carried-over tail) share buffers.
    static size_t rounded(size_t n) {
        const size_t want = n + n / 64;
        const size_t step = std::max<size_t>(std::bit_floor(want) / 16, 1);
        return (want + step - 1) / step * step;
    }

    static std::shared_ptr<float[]> hold(float* p, size_t n) {
        return std::shared_ptr<float[]>(p, [n](float* q) {
            if (!vek_per_thread<BigBuffers>().keep(q, n)) delete[] q;
        });
    }
    // The smallest kept buffer of at least n floats and at most twice that.
    Slot reuse(size_t n) {
        size_t best = count_;
        for (size_t i = 0; i < count_; ++i)
            if (kept_[i].n >= n && kept_[i].n <= 2 * n && (best == count_ || kept_[i].n < kept_[best].n)) best = i;
        if (best == count_) return Slot{nullptr, 0};
        const Slot s = kept_[best];
        floats_ -= s.n;
        std::copy(kept_ + best + 1, kept_ + count_, kept_ + best);  // the rest keep their age order
        --count_;
        return s;
    }
    bool keep(float* p, size_t n) {
        if (n > most_floats) return false;
        while (count_ > 0 && (count_ == slots || floats_ + n > most_floats)) {  // the oldest make room
            delete[] kept_[0].p;
            floats_ -= kept_[0].n;
            std::copy(kept_ + 1, kept_ + count_, kept_);
            --count_;
        }
        kept_[count_++] = Slot{p, n};
        floats_ += n;
        return true;
    }

    Slot kept_[slots];
    size_t count_ = 0, floats_ = 0;
};

std::shared_ptr<float[]> storage_for(size_t n) {
    if (n < BigBuffers::smallest) return std::make_shared_for_overwrite<float[]>(n);
    return BigBuffers::take(n);
}

}  // namespace

std::string shape_text(const Shape& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

// ---- Tensor ------------------------------------------------------------------------------------------

Tensor::Tensor() : storage_(std::make_shared_for_overwrite<float[]>(0)), shape_{0}, strides_{1} {}

Tensor::Tensor(std::shared_ptr<float[]> storage, Shape shape, std::vector<int64_t> strides, size_t offset)
    : storage_(std::move(storage)), shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset) {}

Tensor Tensor::zeros(const Shape& shape) {
    const size_t n = product(shape, "zeros");
    if (n < BigBuffers::smallest) return full(shape, 0.0f);
    // Big zeros straight from the system, whose fresh pages are zero already and cost nothing until
    // touched: a key/value buffer of a session's whole budget costs only the positions a generation
    // reaches (a session is opened for every utterance, with buffers of 512 positions and more).
    float* p = static_cast<float*>(std::calloc(n, sizeof(float)));
    if (!p) throw std::bad_alloc();
    return Tensor(std::shared_ptr<float[]>(p, [](float* q) { std::free(q); }), shape, row_major(shape), 0);
}

Tensor Tensor::uninitialized(const Shape& shape) {
    const size_t n = product(shape, "uninitialized");
    return Tensor(storage_for(n), shape, row_major(shape), 0);
}

Tensor Tensor::full(const Shape& shape, float value) {
    Tensor out = uninitialized(shape);
    std::fill_n(out.storage_.get(), out.numel(), value);
    return out;
}

Tensor Tensor::from_vector(std::vector<float> values, const Shape& shape) {
    const size_t n = product(shape, "from_vector");
    if (values.size() != n)
        fail("from_vector: " + std::to_string(values.size()) + " values for the shape " + shape_text(shape));
    // The vector becomes the storage as it is: the handle keeps it alive and points at its values.
    auto kept = std::make_shared<std::vector<float>>(std::move(values));
    float* first = kept->data();
    return Tensor(std::shared_ptr<float[]>(std::move(kept), first), shape, row_major(shape), 0);
}

size_t Tensor::dim(size_t axis) const {
    check_axis(*this, axis, "dim");
    return shape_[axis];
}

size_t Tensor::numel() const {
    size_t n = 1;
    for (size_t d : shape_) n *= d;
    return n;
}

bool Tensor::is_contiguous() const {
    int64_t step = 1;
    for (size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != step) return false;
        step *= static_cast<int64_t>(shape_[i]);
    }
    return true;
}

Tensor Tensor::narrow(size_t axis, size_t start, size_t length) const {
    check_axis(*this, axis, "narrow");
    if (start > shape_[axis] || length > shape_[axis] - start)
        fail("narrow: " + std::to_string(start) + " + " + std::to_string(length) + " is past axis " +
             std::to_string(axis) + " of " + shape_text(shape_));
    Shape s = shape_;
    s[axis] = length;
    const size_t off = length == 0 ? offset_ : offset_ + start * static_cast<size_t>(strides_[axis]);
    return Tensor(storage_, s, strides_, off);
}

Tensor Tensor::select(size_t axis, size_t index) const {
    check_axis(*this, axis, "select");
    if (index >= shape_[axis])
        fail("select: index " + std::to_string(index) + " of axis " + std::to_string(axis) + " of " + shape_text(shape_));
    Shape s = shape_;
    std::vector<int64_t> st = strides_;
    const size_t off = offset_ + index * static_cast<size_t>(strides_[axis]);
    s.erase(s.begin() + static_cast<long>(axis));
    st.erase(st.begin() + static_cast<long>(axis));
    return Tensor(storage_, s, st, off);
}

Tensor Tensor::transpose(size_t a, size_t b) const {
    check_axis(*this, a, "transpose");
    check_axis(*this, b, "transpose");
    Shape s = shape_;
    std::vector<int64_t> st = strides_;
    std::swap(s[a], s[b]);
    std::swap(st[a], st[b]);
    return Tensor(storage_, s, st, offset_);
}

Tensor Tensor::permute(std::span<const size_t> order) const {
    if (order.size() != rank()) fail("permute: " + std::to_string(order.size()) + " axes for rank " + std::to_string(rank()));
    std::vector<bool> seen(rank(), false);
    Shape s(rank());
    std::vector<int64_t> st(rank());
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] >= rank() || seen[order[i]]) fail("permute: the axes are not a permutation");
        seen[order[i]] = true;
        s[i] = shape_[order[i]];
        st[i] = strides_[order[i]];
    }
    return Tensor(storage_, s, st, offset_);
}

Tensor Tensor::broadcast_as(const Shape& shape) const {
    if (shape.size() < rank()) fail("broadcast: " + shape_text(shape_) + " to " + shape_text(shape));
    product(shape, "broadcast");
    const size_t lead = shape.size() - rank();
    std::vector<int64_t> st(shape.size(), 0);
    for (size_t i = 0; i < rank(); ++i) {
        if (shape_[i] == shape[lead + i]) st[lead + i] = strides_[i];
        else if (shape_[i] == 1) st[lead + i] = 0;
        else fail("broadcast: " + shape_text(shape_) + " to " + shape_text(shape));
    }
    return Tensor(storage_, shape, st, offset_);
}

Tensor Tensor::unsqueeze(size_t axis) const {
    if (axis > rank()) fail("unsqueeze: axis " + std::to_string(axis) + " of rank " + std::to_string(rank()));
    Shape s = shape_;
    std::vector<int64_t> st = strides_;
    const int64_t stride = axis < rank() ? strides_[axis] * static_cast<int64_t>(shape_[axis]) : 1;
    s.insert(s.begin() + static_cast<long>(axis), 1);
    st.insert(st.begin() + static_cast<long>(axis), stride);
    return Tensor(storage_, s, st, offset_);
}

Tensor Tensor::squeeze(size_t axis) const {
    check_axis(*this, axis, "squeeze");
    if (shape_[axis] != 1) fail("squeeze: axis " + std::to_string(axis) + " of " + shape_text(shape_) + " is not 1");
    return select(axis, 0);
}

Tensor Tensor::reshape(Shape shape) const {
    size_t known = 1, unknown = SIZE_MAX;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == infer) {
            if (unknown != SIZE_MAX) fail("reshape: more than one inferred axis");
            unknown = i;
        } else {
            if (shape[i] != 0 && known > SIZE_MAX / shape[i]) fail("reshape: shape too large");
            known *= shape[i];
        }
    }
    const size_t n = numel();
    if (unknown != SIZE_MAX) {
        if (known == 0 || n % known != 0) fail("reshape: " + shape_text(shape_) + " cannot be reshaped with an inferred axis");
        shape[unknown] = n / known;
    } else if (known != n) {
        fail("reshape: " + shape_text(shape_) + " to " + shape_text(shape));
    }
    product(shape, "reshape");  // the strides of a shape with no elements must fit too
    const Tensor c = contiguous();
    return Tensor(c.storage_, shape, row_major(shape), c.offset_);
}

Tensor Tensor::contiguous() const {
    if (is_contiguous()) return *this;
    return copy();
}

Tensor Tensor::copy() const {
    Tensor out = uninitialized(shape_);
    float* o = out.mutable_data();
    const float* src = storage_.get();
    size_t i = 0;
    if (!shape_.empty() && strides_.back() == 1) {  // whole rows at once
        const size_t inner = shape_.back();
        walk_rows<1>(shape_, {this}, [&](const std::array<int64_t, 1>& off) {
            std::memcpy(o + i, src + off[0], inner * sizeof(float));
            i += inner;
        });
        return out;
    }
    walk<1>(shape_, {this}, [&](const std::array<int64_t, 1>& off) { o[i++] = src[off[0]]; });
    return out;
}

std::vector<float> Tensor::to_vector() const {
    const Tensor c = contiguous();
    return std::vector<float>(c.base(), c.base() + c.numel());
}

float Tensor::at(std::initializer_list<size_t> index) const {
    if (index.size() != rank()) fail("at: " + std::to_string(index.size()) + " indices for rank " + std::to_string(rank()));
    int64_t off = static_cast<int64_t>(offset_);
    size_t i = 0;
    for (size_t v : index) {
        if (v >= shape_[i]) fail("at: index out of range of " + shape_text(shape_));
        off += static_cast<int64_t>(v) * strides_[i++];
    }
    return storage_[static_cast<size_t>(off)];
}

const float* Tensor::data() const {
    if (!is_contiguous()) fail("data: the tensor is not contiguous");
    return base();
}

float* Tensor::mutable_data() {
    if (!is_contiguous()) fail("mutable_data: the tensor is not contiguous");
    return storage_.get() + offset_;
}

void Tensor::slice_set(const Tensor& src, size_t axis, size_t start) {
    check_axis(*this, axis, "slice_set");
    if (src.rank() != rank()) fail("slice_set: " + shape_text(src.shape()) + " into " + shape_text(shape_));
    for (size_t i = 0; i < rank(); ++i)
        if (i != axis && src.shape()[i] != shape_[i])
            fail("slice_set: " + shape_text(src.shape()) + " into " + shape_text(shape_));
    if (start > shape_[axis] || src.shape()[axis] > shape_[axis] - start)
        fail("slice_set: " + std::to_string(src.shape()[axis]) + " positions at " + std::to_string(start) +
             " do not fit axis " + std::to_string(axis) + " of " + shape_text(shape_));
    const Tensor target = narrow(axis, start, src.shape()[axis]);
    const Tensor from = src.shares_storage(*this) ? src.copy() : src;
    float* dst = storage_.get();
    const float* s = from.storage_.get();
    if (rank() > 0 && target.strides().back() == 1 && from.strides().back() == 1) {  // whole rows at once
        const size_t inner = target.shape().back();
        walk_rows<2>(target.shape(), {&target, &from}, [&](const std::array<int64_t, 2>& off) {
            std::memcpy(dst + off[0], s + off[1], inner * sizeof(float));
        });
        return;
    }
    walk<2>(target.shape(), {&target, &from},
            [&](const std::array<int64_t, 2>& off) { dst[off[0]] = s[off[1]]; });
}

// ---- shapes ------------------------------------------------------------------------------------------

Tensor cat(std::span<const Tensor> parts, size_t axis) {
    if (parts.empty()) fail("cat: no tensors");
    check_axis(parts[0], axis, "cat");
    Shape shape = parts[0].shape();
    size_t total = 0;
    for (const Tensor& p : parts) {
        if (p.rank() != shape.size()) fail("cat: tensors of different ranks");
        for (size_t i = 0; i < shape.size(); ++i)
            if (i != axis && p.shape()[i] != shape[i])
                fail("cat: " + shape_text(p.shape()) + " does not match " + shape_text(shape));
        total += p.shape()[axis];
    }
    shape[axis] = total;
    Tensor out = Tensor::uninitialized(shape);
    size_t at = 0;
    for (const Tensor& p : parts) {
        out.slice_set(p, axis, at);
        at += p.shape()[axis];
    }
    return out;
}

Tensor stack(std::span<const Tensor> parts, size_t axis) {
    std::vector<Tensor> lifted;
    lifted.reserve(parts.size());
    for (const Tensor& p : parts) lifted.push_back(p.unsqueeze(axis));
    return cat(lifted, axis);
}

Tensor pad_zeros(const Tensor& x, size_t axis, size_t left, size_t right) {
    check_axis(x, axis, "pad_zeros");
    Shape shape = x.shape();
    shape[axis] += left + right;
    Tensor out = Tensor::zeros(shape);
    out.slice_set(x, axis, left);
    return out;
}

Tensor index_select(const Tensor& x, std::span<const int64_t> indices, size_t axis) {
    check_axis(x, axis, "index_select");
    const size_t n = x.shape()[axis];
    Shape shape = x.shape();
    shape[axis] = indices.size();
    Tensor out = Tensor::uninitialized(shape);
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < 0 || static_cast<uint64_t>(indices[i]) >= n)
            fail("index_select: index " + std::to_string(indices[i]) + " is outside 0.." + std::to_string(n));
        out.slice_set(x.narrow(axis, static_cast<size_t>(indices[i]), 1), axis, i);
    }
    return out;
}

}  // namespace stts::tensor
