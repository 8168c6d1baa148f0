#include "tensor/tensor.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "runtime/per_thread.h"
#include "tensor/gemm.h"

namespace stts::tensor {

namespace {

[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

std::vector<int64_t> row_major(const Shape& shape) {
    std::vector<int64_t> s(shape.size());
    int64_t step = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        s[i] = step;
        step *= static_cast<int64_t>(shape[i]);
    }
    return s;
}

size_t product(const Shape& shape, const char* what) {
    size_t n = 1;
    for (size_t d : shape) {
        if (d != 0 && n > SIZE_MAX / d) fail(std::string(what) + ": shape " + shape_text(shape) + " is too large");
        n *= d;
    }
    return n;
}

// Calls f(offset of each tensor at the row's start) for every row along the last axis of `shape`, in
// row-major order (once, with the offsets, for a shape of rank 0). The tensors are already of that shape
// (broadcast views).
template <size_t N, class F>
void walk_rows(const Shape& shape, const std::array<const Tensor*, N>& ts, F&& f) {
    const size_t r = shape.size();
    for (size_t d : shape)
        if (d == 0) return;
    std::array<int64_t, N> off;
    for (size_t k = 0; k < N; ++k) off[k] = static_cast<int64_t>(ts[k]->offset());
    if (r <= 1) {
        f(off);
        return;
    }
    std::vector<size_t> idx(r - 1, 0);
    while (true) {
        f(off);
        // Next outer index.
        size_t axis = r - 1;
        while (true) {
            if (axis == 0) return;
            --axis;
            ++idx[axis];
            for (size_t k = 0; k < N; ++k) off[k] += ts[k]->strides()[axis];
            if (idx[axis] < shape[axis]) break;
            for (size_t k = 0; k < N; ++k) off[k] -= ts[k]->strides()[axis] * static_cast<int64_t>(shape[axis]);
            idx[axis] = 0;
        }
    }
}

// Calls f(offset of each tensor) for every element of `shape`, in row-major order.
template <size_t N, class F>
void walk(const Shape& shape, const std::array<const Tensor*, N>& ts, F&& f) {
    const size_t inner = shape.empty() ? 1 : shape.back();
    std::array<int64_t, N> inner_stride{};
    if (!shape.empty())
        for (size_t k = 0; k < N; ++k) inner_stride[k] = ts[k]->strides().back();
    walk_rows<N>(shape, ts, [&](std::array<int64_t, N> o) {
        for (size_t i = 0; i < inner; ++i) {
            f(o);
            for (size_t k = 0; k < N; ++k) o[k] += inner_stride[k];
        }
    });
}

Shape broadcast_shape(const Shape& a, const Shape& b, const char* what) {
    const size_t r = std::max(a.size(), b.size());
    Shape out(r);
    for (size_t i = 0; i < r; ++i) {
        const size_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
        const size_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
        if (da != db && da != 1 && db != 1)
            fail(std::string(what) + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// Calls f(in, out, n) over x's values in row-major order, into `o`: once for a contiguous tensor, row by
// row for a view whose rows are contiguous (such as a narrowed signal, read in place instead of copied).
template <class F>
void for_rows(const Tensor& x, float* o, F&& f) {
    if (x.is_contiguous()) return f(x.base(), o, x.numel());
    if (x.strides().back() != 1) {
        const Tensor c = x.contiguous();
        return f(c.base(), o, c.numel());
    }
    const size_t inner = x.shape().back();
    const float* origin = x.base() - x.offset();
    walk_rows<1>(x.shape(), {&x}, [&](const std::array<int64_t, 1>& off) {
        f(origin + off[0], o, inner);
        o += inner;
    });
}

template <class F>
Tensor unary(const Tensor& x, F f) {
    Tensor out = Tensor::uninitialized(x.shape());
    for_rows(x, out.mutable_data(), [&](const float* in, float* o, size_t n) {
        for (size_t i = 0; i < n; ++i) o[i] = f(in[i]);
    });
    return out;
}

template <class F>
Tensor binary(const Tensor& a, const Tensor& b, const char* what, F f) {
    if (a.shape() == b.shape() && a.is_contiguous() && b.is_contiguous()) {
        Tensor out = Tensor::uninitialized(a.shape());
        const float *x = a.base(), *y = b.base();
        float* o = out.mutable_data();
        const size_t n = a.numel();
        for (size_t i = 0; i < n; ++i) o[i] = f(x[i], y[i]);
        return out;
    }
    const Shape shape = broadcast_shape(a.shape(), b.shape(), what);
    const Tensor ab = a.broadcast_as(shape), bb = b.broadcast_as(shape);
    Tensor out = Tensor::uninitialized(shape);
    float* o = out.mutable_data();
    const float* xa = ab.base() - ab.offset();
    const float* xb = bb.base() - bb.offset();
    // Row by row; a row of either side is contiguous or one repeated value (broadcast) in the usual cases.
    const size_t inner = shape.empty() ? 1 : shape.back();
    const int64_t sa = shape.empty() ? 0 : ab.strides().back(), sb = shape.empty() ? 0 : bb.strides().back();
    walk_rows<2>(shape, {&ab, &bb}, [&](const std::array<int64_t, 2>& off) {
        const float* x = xa + off[0];
        const float* y = xb + off[1];
        if (sa == 1 && sb == 1) {
            for (size_t j = 0; j < inner; ++j) o[j] = f(x[j], y[j]);
        } else if (sa == 1 && sb == 0) {
            const float v = *y;
            for (size_t j = 0; j < inner; ++j) o[j] = f(x[j], v);
        } else if (sa == 0 && sb == 1) {
            const float v = *x;
            for (size_t j = 0; j < inner; ++j) o[j] = f(v, y[j]);
        } else {
            for (size_t j = 0; j < inner; ++j)
                o[j] = f(x[static_cast<int64_t>(j) * sa], y[static_cast<int64_t>(j) * sb]);
        }
        o += inner;
    });
    return out;
}

void check_axis(const Tensor& x, size_t axis, const char* what) {
    if (axis >= x.rank())
        fail(std::string(what) + ": axis " + std::to_string(axis) + " of a tensor of rank " + std::to_string(x.rank()));
}

// Big storage goes back to a small cache of the thread that frees it and serves that thread's next big
// tensors: memory fresh from the system costs a page fault and a zeroed page for every 4 KB, which in
// the codec's decoder (signals of megabytes, made anew at every step) was a sixth of its time. A thread
// keeps at most 48 buffers and 64 MB, and gives them back when it ends: one decoding call of 16 frames
// frees some thirty signals of eight sizes, and a cache of 16 dropped the ones the next call asked for
// first (a fifth of the decoder's time went to page faults).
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

// ---- element-wise ------------------------------------------------------------------------------------

Tensor add(const Tensor& a, const Tensor& b) { return binary(a, b, "add", [](float x, float y) { return x + y; }); }
Tensor sub(const Tensor& a, const Tensor& b) { return binary(a, b, "sub", [](float x, float y) { return x - y; }); }
Tensor mul(const Tensor& a, const Tensor& b) { return binary(a, b, "mul", [](float x, float y) { return x * y; }); }
Tensor div(const Tensor& a, const Tensor& b) { return binary(a, b, "div", [](float x, float y) { return x / y; }); }
Tensor affine(const Tensor& x, float m, float a) {
    return unary(x, [m, a](float v) { return v * m + a; });
}
Tensor add_scalar(const Tensor& x, float v) {
    return unary(x, [v](float e) { return e + v; });
}
Tensor mul_scalar(const Tensor& x, float v) {
    return unary(x, [v](float e) { return e * v; });
}
Tensor sqr(const Tensor& x) { return unary(x, [](float v) { return v * v; }); }
Tensor sqrt(const Tensor& x) { return unary(x, [](float v) { return std::sqrt(v); }); }
Tensor rsqrt(const Tensor& x) { return unary(x, [](float v) { return 1.0f / std::sqrt(v); }); }
Tensor exp(const Tensor& x) { return unary(x, [](float v) { return std::exp(v); }); }
Tensor cos(const Tensor& x) { return unary(x, [](float v) { return std::cos(v); }); }
Tensor sin(const Tensor& x) { return unary(x, [](float v) { return std::sin(v); }); }
Tensor tanh(const Tensor& x) { return unary(x, [](float v) { return std::tanh(v); }); }
Tensor sigmoid(const Tensor& x) { return unary(x, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); }
Tensor silu(const Tensor& x) { return unary(x, [](float v) { return v / (1.0f + std::exp(-v)); }); }
namespace {

// e^x for 8 floats (Cephes' polynomial after splitting off a power of two; relative error near 2e-7).
inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
    fx = _mm256_floor_ps(fx);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

}  // namespace

namespace {
void elu_run(const float* in, float* o, size_t n, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        const __m256 neg = _mm256_mul_ps(a, _mm256_sub_ps(exp8(_mm256_min_ps(v, zero)), one));
        _mm256_storeu_ps(o + i, _mm256_blendv_ps(v, neg, _mm256_cmp_ps(v, zero, _CMP_LT_OQ)));
    }
    for (; i < n; ++i) o[i] = in[i] >= 0 ? in[i] : alpha * (std::exp(in[i]) - 1.0f);
}
}  // namespace

Tensor elu(const Tensor& x, float alpha) {
    Tensor out = Tensor::uninitialized(x.shape());
    for_rows(x, out.mutable_data(), [&](const float* in, float* o, size_t n) { elu_run(in, o, n, alpha); });
    return out;
}

Tensor cat_elu(const Tensor& head, const Tensor& x, float alpha) {
    if (head.rank() != 3 || x.rank() != 3 || head.shape()[0] != x.shape()[0] || head.shape()[1] != x.shape()[1])
        fail("cat_elu: " + shape_text(head.shape()) + " does not match " + shape_text(x.shape()));
    const size_t rows = x.shape()[0] * x.shape()[1], g = head.shape()[2], n = x.shape()[2];
    Tensor out = Tensor::uninitialized({x.shape()[0], x.shape()[1], g + n});
    out.slice_set(head, 2, 0);
    if (n == 0 || rows == 0) return out;
    // x's rows come in order, one or several at a time; each goes behind its head's g values.
    float* o = out.mutable_data() + g;
    for_rows(x, out.mutable_data(), [&](const float* in, float*, size_t count) {
        for (size_t done = 0; done < count; done += n, o += g + n) elu_run(in + done, o, n, alpha);
    });
    return out;
}
Tensor gelu_erf(const Tensor& x) {
    // erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), several times faster than erf.
    return unary(x, [](float v) {
        const float z = v * 0.70710678118654752f;
        const float a = std::fabs(z);
        const float t = 1.0f / (1.0f + 0.3275911f * a);
        const float poly = t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
        const float e = 1.0f - poly * std::exp(-a * a);
        return 0.5f * v * (1.0f + (z < 0 ? -e : e));
    });
}
Tensor neg(const Tensor& x) { return unary(x, [](float v) { return -v; }); }

// ---- reductions and norms ----------------------------------------------------------------------------

Tensor sum(const Tensor& x, size_t axis, bool keepdim) {
    check_axis(x, axis, "sum");
    const Tensor c = x.contiguous();
    size_t outer = 1, inner = 1;
    for (size_t i = 0; i < axis; ++i) outer *= x.shape()[i];
    for (size_t i = axis + 1; i < x.rank(); ++i) inner *= x.shape()[i];
    const size_t n = x.shape()[axis];
    Shape shape = x.shape();
    if (keepdim) shape[axis] = 1;
    else shape.erase(shape.begin() + static_cast<long>(axis));
    Tensor out = Tensor::zeros(shape);
    float* o = out.mutable_data();
    const float* in = c.base();
    for (size_t a = 0; a < outer; ++a)
        for (size_t k = 0; k < n; ++k)
            for (size_t i = 0; i < inner; ++i) o[a * inner + i] += in[(a * n + k) * inner + i];
    return out;
}

Tensor softmax_last(const Tensor& x) {
    if (x.rank() == 0) fail("softmax: a tensor of rank 0");
    const Tensor c = x.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    const size_t n = x.shape().back();
    if (n == 0) return out;
    const size_t rows = c.numel() / n;
    const float* in = c.base();
    float* o = out.mutable_data();
    for (size_t r = 0; r < rows; ++r) {
        const float* row = in + r * n;
        float* dst = o + r * n;
        const float m = *std::max_element(row, row + n);
        float total = 0;
        for (size_t i = 0; i < n; ++i) total += dst[i] = std::exp(row[i] - m);
        const float inv = 1.0f / total;
        for (size_t i = 0; i < n; ++i) dst[i] *= inv;
    }
    return out;
}

namespace {
void check_vector(const Tensor& v, size_t n, const char* what) {
    if (v.rank() != 1 || v.shape()[0] != n)
        fail(std::string(what) + ": a vector of " + std::to_string(n) + " is needed, not " + shape_text(v.shape()));
}
}  // namespace

Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
    if (x.rank() == 0) fail("layer_norm: a tensor of rank 0");
    const size_t n = x.shape().back();
    check_vector(weight, n, "layer_norm weight");
    check_vector(bias, n, "layer_norm bias");
    const Tensor c = x.contiguous(), w = weight.contiguous(), b = bias.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    if (n == 0) return out;
    const size_t rows = c.numel() / n;
    for (size_t r = 0; r < rows; ++r) {
        const float* row = c.base() + r * n;
        float* dst = out.mutable_data() + r * n;
        double mean = 0;
        for (size_t i = 0; i < n; ++i) mean += row[i];
        mean /= static_cast<double>(n);
        double var = 0;
        for (size_t i = 0; i < n; ++i) var += (row[i] - mean) * (row[i] - mean);
        var /= static_cast<double>(n);
        const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
        const float m = static_cast<float>(mean);
        for (size_t i = 0; i < n; ++i) dst[i] = (row[i] - m) * inv * w.base()[i] + b.base()[i];
    }
    return out;
}

Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps) {
    if (x.rank() == 0) fail("rms_norm: a tensor of rank 0");
    const size_t n = x.shape().back();
    check_vector(weight, n, "rms_norm weight");
    const Tensor c = x.contiguous(), w = weight.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    if (n == 0) return out;
    const size_t rows = c.numel() / n;
    for (size_t r = 0; r < rows; ++r) {
        const float* row = c.base() + r * n;
        float* dst = out.mutable_data() + r * n;
        double ss = 0;
        for (size_t i = 0; i < n; ++i) ss += double(row[i]) * row[i];
        const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
        for (size_t i = 0; i < n; ++i) dst[i] = row[i] * inv * w.base()[i];
    }
    return out;
}

// ---- products ----------------------------------------------------------------------------------------

Tensor matmul(const Tensor& a, const Tensor& b, bool transpose_b) {
    if (a.rank() < 2 || b.rank() < 2) fail("matmul: both operands need two axes");
    const size_t m = a.shape()[a.rank() - 2], k = a.shape()[a.rank() - 1];
    const size_t bk = transpose_b ? b.shape()[b.rank() - 1] : b.shape()[b.rank() - 2];
    const size_t n = transpose_b ? b.shape()[b.rank() - 2] : b.shape()[b.rank() - 1];
    if (bk != k) fail("matmul: " + shape_text(a.shape()) + " and " + shape_text(b.shape()) + (transpose_b ? " (transposed)" : ""));
    const Shape lead(a.shape().begin(), a.shape().end() - 2);
    const Shape blead(b.shape().begin(), b.shape().end() - 2);
    const bool shared_b = blead.empty() || product(blead, "matmul") == 1;
    if (!shared_b && blead != lead) fail("matmul: batch axes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    Shape shape = lead;
    shape.push_back(m);
    shape.push_back(n);
    Tensor out = Tensor::uninitialized(shape);
    const size_t batches = product(lead, "matmul");
    if (m == 0 || n == 0 || batches == 0) return out;
    const Tensor ac = a.contiguous();
    if (shared_b) {
        // One matrix for every batch: read it in place when either of its axes is contiguous (a transposed
        // view is the other product's operand as stored). Its element (p, j) of the k x n product operand
        // is at p * kstride + j * nstride.
        const int64_t rs = b.strides()[b.rank() - 2], cs = b.strides()[b.rank() - 1];
        const int64_t kstride = transpose_b ? cs : rs, nstride = transpose_b ? rs : cs;
        if (nstride == 1 || kstride == 1) {
            for (size_t i = 0; i < batches; ++i) {
                const float* A = ac.base() + i * m * k;
                float* C = out.mutable_data() + i * m * n;
                if (nstride == 1)
                    gemm_nn(m, n, k, A, k, 1, b.base(), static_cast<size_t>(kstride), C, n);
                else
                    gemm_nt(m, n, k, A, k, b.base(), static_cast<size_t>(nstride), C, n);
            }
            return out;
        }
    }
    const Tensor bc = b.contiguous();
    for (size_t i = 0; i < batches; ++i) {
        const float* A = ac.base() + i * m * k;
        const float* B = bc.base() + (shared_b ? 0 : i * k * n);
        float* C = out.mutable_data() + i * m * n;
        if (transpose_b)
            gemm_nt(m, n, k, A, k, B, k, C, n);
        else
            gemm_nn(m, n, k, A, k, 1, B, n, C, n);
    }
    return out;
}

Tensor linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias) {
    if (weight.rank() != 2) fail("linear: the weight needs two axes, not " + shape_text(weight.shape()));
    if (x.rank() == 0) fail("linear: a tensor of rank 0");
    const size_t out_n = weight.shape()[0], in_n = weight.shape()[1];
    if (x.shape().back() != in_n) fail("linear: " + shape_text(x.shape()) + " by a weight " + shape_text(weight.shape()));
    if (bias) check_vector(*bias, out_n, "linear bias");
    Shape shape = x.shape();
    shape.back() = out_n;
    Tensor out = Tensor::uninitialized(shape);
    const size_t rows = in_n == 0 ? product(Shape(x.shape().begin(), x.shape().end() - 1), "linear") : x.numel() / in_n;
    if (rows > 0 && out_n > 0) {  // no inputs give zeros
        const Tensor xc = x.contiguous(), wc = weight.contiguous();
        gemm_nt(rows, out_n, in_n, xc.base(), in_n, wc.base(), in_n, out.mutable_data(), out_n);
    }
    if (bias && rows > 0) {
        const Tensor b = bias->contiguous();
        float* o = out.mutable_data();
        for (size_t r = 0; r < rows; ++r)
            for (size_t j = 0; j < out_n; ++j) o[r * out_n + j] += b.base()[j];
    }
    return out;
}

// ---- convolutions ------------------------------------------------------------------------------------

Tensor conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias, Conv1dSpec spec) {
    if (x.rank() != 3 || weight.rank() != 3)
        fail("conv1d: input " + shape_text(x.shape()) + " and weight " + shape_text(weight.shape()) + " need three axes");
    const size_t batch = x.shape()[0], cin = x.shape()[1], len = x.shape()[2];
    const size_t cout = weight.shape()[0], cin_g = weight.shape()[1], kernel = weight.shape()[2];
    const size_t g = spec.groups;
    if (g == 0 || spec.stride == 0 || spec.dilation == 0) fail("conv1d: stride, dilation and groups must be at least 1");
    if (cin % g != 0 || cout % g != 0 || cin / g != cin_g)
        fail("conv1d: input " + shape_text(x.shape()) + ", weight " + shape_text(weight.shape()) + " and " +
             std::to_string(g) + " groups do not fit");
    if (bias) check_vector(*bias, cout, "conv1d bias");
    const size_t span = spec.dilation * (kernel == 0 ? 0 : kernel - 1) + 1;
    const size_t padded = len + 2 * spec.padding;
    if (kernel == 0 || padded < span) fail("conv1d: the input of length " + std::to_string(len) + " is shorter than the kernel");
    const size_t out_len = (padded - span) / spec.stride + 1;
    Tensor out = Tensor::uninitialized({batch, cout, out_len});
    const size_t cout_g = cout / g, taps = cin_g * kernel;
    const Tensor xc = x.contiguous(), wc = weight.contiguous();
    if (spec.stride == 1) {
        // Each tap's row of the product is the signal itself, shifted by the tap: no column matrix. Padding
        // takes a zero-padded copy of the signal.
        std::vector<size_t> offsets(taps);
        for (size_t c = 0; c < cin_g; ++c)
            for (size_t k = 0; k < kernel; ++k) offsets[c * kernel + k] = c * padded + k * spec.dilation;
        std::vector<float> padded_signal(spec.padding > 0 ? cin * padded : 0);
        for (size_t b = 0; b < batch; ++b) {
            const float* signal = xc.base() + b * cin * len;
            if (spec.padding > 0) {
                for (size_t c = 0; c < cin; ++c)
                    std::copy(signal + c * len, signal + (c + 1) * len,
                              padded_signal.data() + c * padded + spec.padding);
                signal = padded_signal.data();
            }
            for (size_t gi = 0; gi < g; ++gi)
                gemm_nn_rows(cout_g, out_len, taps, wc.base() + gi * cout_g * taps, taps, 1,
                             signal + gi * cin_g * padded, offsets.data(),
                             out.mutable_data() + (b * cout + gi * cout_g) * out_len, out_len);
        }
    } else {
        // Columns: (cin_g * kernel) rows by out_len columns, per batch and group.
        const auto cols = std::make_unique_for_overwrite<float[]>(taps * out_len);
        for (size_t b = 0; b < batch; ++b) {
            for (size_t gi = 0; gi < g; ++gi) {
                for (size_t c = 0; c < cin_g; ++c) {
                    const float* in = xc.base() + (b * cin + gi * cin_g + c) * len;
                    for (size_t k = 0; k < kernel; ++k) {
                        float* row = cols.get() + (c * kernel + k) * out_len;
                        const int64_t shift =
                            static_cast<int64_t>(k * spec.dilation) - static_cast<int64_t>(spec.padding);
                        // Output steps whose input lies inside the signal: [lo, hi).
                        const int64_t s = static_cast<int64_t>(spec.stride), n = static_cast<int64_t>(len);
                        int64_t lo = shift >= 0 ? 0 : (-shift + s - 1) / s;
                        int64_t hi = n - shift <= 0 ? 0 : (n - shift + s - 1) / s;
                        lo = std::min<int64_t>(lo, static_cast<int64_t>(out_len));
                        hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(out_len));
                        std::fill(row, row + lo, 0.0f);
                        for (int64_t t = lo; t < hi; ++t) row[t] = in[t * s + shift];
                        std::fill(row + hi, row + out_len, 0.0f);
                    }
                }
                gemm_nn(cout_g, out_len, taps, wc.base() + gi * cout_g * taps, taps, 1, cols.get(), out_len,
                        out.mutable_data() + (b * cout + gi * cout_g) * out_len, out_len);
            }
        }
    }
    if (bias) {
        const Tensor bc = bias->contiguous();
        float* o = out.mutable_data();
        for (size_t b = 0; b < batch; ++b)
            for (size_t c = 0; c < cout; ++c)
                for (size_t t = 0; t < out_len; ++t) o[(b * cout + c) * out_len + t] += bc.base()[c];
    }
    return out;
}

namespace {

// y[i] += x[i] over n contiguous floats (eight at a time, the last ones under a mask).
inline void add_run(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(x + i)));
    if (i < n) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(y + i, mask, _mm256_add_ps(_mm256_maskload_ps(y + i, mask), _mm256_maskload_ps(x + i, mask)));
    }
}

// A transposed convolution's columns, a buffer of the thread's kept between calls: fresh memory of this
// size would cost page faults at every call of a streaming decoder.
struct Columns {
    std::vector<float> floats;
};

}  // namespace

namespace {

// The output of a transposed convolution, checked, with each output channel at its bias (or 0).
struct TransposedOut {
    size_t batch, cin, len, cin_g, cout_g, kernel;
    Tensor out;
};

TransposedOut transposed_out(const Tensor& x, size_t cin_w, size_t cout_g, size_t kernel,
                             const std::optional<Tensor>& bias, ConvTranspose1dSpec spec, const std::string& weight_shape) {
    if (x.rank() != 3) fail("conv_transpose1d: input " + shape_text(x.shape()) + " and weight " + weight_shape + " need three axes");
    const size_t batch = x.shape()[0], cin = x.shape()[1], len = x.shape()[2];
    const size_t g = spec.groups;
    if (g == 0 || spec.stride == 0) fail("conv_transpose1d: stride and groups must be at least 1");
    if (cin_w != cin || cin % g != 0)
        fail("conv_transpose1d: input " + shape_text(x.shape()) + ", weight " + weight_shape + " and " +
             std::to_string(g) + " groups do not fit");
    const size_t cout = cout_g * g;
    if (bias) check_vector(*bias, cout, "conv_transpose1d bias");
    if (len == 0) fail("conv_transpose1d: an empty input");
    const int64_t full = static_cast<int64_t>((len - 1) * spec.stride + kernel);
    const int64_t out_signed = full - 2 * static_cast<int64_t>(spec.padding) + static_cast<int64_t>(spec.output_padding);
    if (out_signed < 0 || kernel == 0) fail("conv_transpose1d: the padding is larger than the output");
    const size_t out_len = static_cast<size_t>(out_signed);
    Tensor out = Tensor::uninitialized({batch, cout, out_len});
    const std::optional<Tensor> bc = bias ? std::optional<Tensor>(bias->contiguous()) : std::nullopt;
    float* o = out.mutable_data();
    for (size_t b = 0; b < batch; ++b)
        for (size_t c = 0; c < cout; ++c) std::fill_n(o + (b * cout + c) * out_len, out_len, bc ? bc->base()[c] : 0.0f);
    return TransposedOut{batch, cin, len, cin / g, cout_g, kernel, std::move(out)};
}

// out[t * S + r] += rows[r * ld + t] for t < n and r < S: S rows of steps interleaved into one run.
template <size_t S>
void interleave_add_of(float* out, const float* rows, size_t ld, size_t n) {
    size_t t = 0;
    if constexpr (S == 4) {  // eight steps of four rows at a time, a transposition in registers
        for (; t + 8 <= n; t += 8) {
            const __m256 a0 = _mm256_loadu_ps(rows + t), a1 = _mm256_loadu_ps(rows + ld + t);
            const __m256 a2 = _mm256_loadu_ps(rows + 2 * ld + t), a3 = _mm256_loadu_ps(rows + 3 * ld + t);
            const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
            const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 v[4] = {_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u2, u3, 0x20),
                                 _mm256_permute2f128_ps(u0, u1, 0x31), _mm256_permute2f128_ps(u2, u3, 0x31)};
            float* o = out + t * 4;
            for (size_t i = 0; i < 4; ++i) _mm256_storeu_ps(o + 8 * i, _mm256_add_ps(_mm256_loadu_ps(o + 8 * i), v[i]));
        }
    }
    for (; t < n; ++t)
        for (size_t r = 0; r < S; ++r) out[t * S + r] += rows[r * ld + t];
}

void interleave_add(size_t s, float* out, const float* rows, size_t ld, size_t n) {
    switch (s) {
        case 4:
            return interleave_add_of<4>(out, rows, ld, n);
        case 5:
            return interleave_add_of<5>(out, rows, ld, n);
        case 6:
            return interleave_add_of<6>(out, rows, ld, n);
        case 8:
            return interleave_add_of<8>(out, rows, ld, n);
        default:
            for (size_t t = 0; t < n; ++t)
                for (size_t r = 0; r < s; ++r) out[t * s + r] += rows[r * ld + t];
    }
}

}  // namespace

Tensor conv_transpose1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                        ConvTranspose1dSpec spec) {
    if (weight.rank() != 3)
        fail("conv_transpose1d: input " + shape_text(x.shape()) + " and weight " + shape_text(weight.shape()) +
             " need three axes");
    TransposedOut d = transposed_out(x, weight.shape()[0], weight.shape()[1], weight.shape()[2], bias, spec,
                                     shape_text(weight.shape()));
    const size_t len = d.len, cin_g = d.cin_g, cout_g = d.cout_g, kernel = d.kernel, out_len = d.out.shape()[2];
    const Tensor xc = x.contiguous(), wc = weight.contiguous();
    // Per batch and group: columns len by (cout_g * kernel) = x^T (len by cin_g) times W (cin_g by
    // cout_g * kernel, as stored); then each input step's columns add into the output at its taps. When
    // the group's weights stay in the second-level cache, the input steps go in runs whose columns stay
    // there too.
    const size_t ck = cout_g * kernel;
    const bool small_weights = cin_g * ck * sizeof(float) <= 512 * 1024;
    // At least 6 steps to a run, never more than there are (clamp would need 6 <= len).
    const size_t run = ck == 0 || !small_weights ? len : std::min(std::max<size_t>(64 * 1024 / ck, 6), len);
    std::vector<float>& columns = vek_per_thread<Columns>().floats;
    if (columns.size() < run * ck) columns.resize(run * ck);
    float* const cols = columns.data();
    const int64_t s = static_cast<int64_t>(spec.stride), pad = static_cast<int64_t>(spec.padding);
    const int64_t out_signed = static_cast<int64_t>(out_len);
    for (size_t b = 0; b < d.batch; ++b) {
        for (size_t gi = 0; gi < spec.groups; ++gi) {
            if (cout_g == 0) continue;
            float* group_out = d.out.mutable_data() + (b * spec.groups + gi) * cout_g * out_len;
            for (size_t t0 = 0; t0 < len; t0 += run) {
                const size_t steps = std::min(run, len - t0);
                gemm_nn(steps, ck, cin_g, xc.base() + (b * d.cin + gi * cin_g) * len + t0, 1, len,
                        wc.base() + gi * cin_g * ck, ck, cols, ck);
                for (size_t c = 0; c < cout_g; ++c) {
                    for (size_t t = t0; t < t0 + steps; ++t) {
                        // Tap k of step t lands at t * stride + k - padding; only taps inside the output count.
                        const int64_t start = static_cast<int64_t>(t) * s - pad;
                        const int64_t k0 = std::max<int64_t>(0, -start);
                        const int64_t k1 = std::min<int64_t>(static_cast<int64_t>(kernel), out_signed - start);
                        if (k1 > k0)
                            add_run(cols + (t - t0) * ck + c * kernel + k0, group_out + c * out_len + start + k0,
                                    static_cast<size_t>(k1 - k0));
                    }
                }
            }
        }
    }
    return std::move(d.out);
}

Tensor conv_transpose1d_rows(const Tensor& weight, size_t groups) {
    if (weight.rank() != 3 || groups == 0 || weight.shape()[0] % groups != 0)
        fail("conv_transpose1d: a weight " + shape_text(weight.shape()) + " cannot have " + std::to_string(groups) +
             " groups");
    const size_t cin_g = weight.shape()[0] / groups, ck = weight.shape()[1] * weight.shape()[2];
    return weight.reshape({groups, cin_g, ck}).transpose(1, 2).contiguous();
}

Tensor conv_transpose1d_by_rows(const Tensor& x, const Tensor& rows, size_t kernel, const std::optional<Tensor>& bias,
                                ConvTranspose1dSpec spec) {
    const std::string weight_shape = shape_text(rows.shape()) + " of rows";
    if (rows.rank() != 3 || kernel == 0 || rows.shape()[1] % kernel != 0 || rows.shape()[0] != spec.groups)
        fail("conv_transpose1d: input " + shape_text(x.shape()) + ", weight " + weight_shape + ", kernel " +
             std::to_string(kernel) + " and " + std::to_string(spec.groups) + " groups do not fit");
    TransposedOut d = transposed_out(x, rows.shape()[2] * spec.groups, rows.shape()[1] / kernel, kernel, bias, spec,
                                     weight_shape);
    const size_t len = d.len, cin_g = d.cin_g, cout_g = d.cout_g, out_len = d.out.shape()[2];
    const Tensor xc = x.contiguous(), wc = rows.contiguous();
    // Per batch and group: columns (cout_g * kernel) by steps = the rows (cout_g * kernel by cin_g) times
    // x (cin_g by steps), the weight read in order; then each column row adds into the output at its tap.
    // The steps go in blocks whose columns stay in the second-level cache.
    const size_t ck = cout_g * kernel;
    // At least 16 steps to a block, never more than there are (clamp would need 16 <= len).
    const size_t block = ck == 0 ? len : std::min(std::max<size_t>((256 * 1024 / ck) / 16 * 16, 16), len);
    std::vector<float>& columns = vek_per_thread<Columns>().floats;  // kept between calls, as above
    if (columns.size() < block * ck) columns.resize(block * ck);
    float* const cols = columns.data();
    const int64_t s = static_cast<int64_t>(spec.stride), pad = static_cast<int64_t>(spec.padding);
    const int64_t out_n = static_cast<int64_t>(out_len);
    for (size_t b = 0; b < d.batch; ++b) {
        for (size_t gi = 0; gi < spec.groups; ++gi) {
            if (cout_g == 0) continue;
            float* group_out = d.out.mutable_data() + (b * spec.groups + gi) * cout_g * out_len;
            const float* group_x = xc.base() + (b * d.cin + gi * cin_g) * len;
            for (size_t t0 = 0; t0 < len; t0 += block) {
                const size_t steps = std::min(block, len - t0);
                gemm_nn(ck, steps, cin_g, wc.base() + gi * ck * cin_g, cin_g, 1, group_x + t0, len, cols, steps);
                // Tap k of step t lands at t * stride + k - padding; only taps inside the output count. The
                // taps go from the last stride's worth to the first, so each output position takes its
                // steps' products in the order of the steps, as conv_transpose1d adds them. Within a
                // stride's worth each position takes one product: the steps whose taps all land inside
                // the output go as one interleaved run, the others one by one.
                for (size_t c = 0; c < cout_g; ++c) {
                    float* o = group_out + c * out_len;
                    const float* channel_cols = cols + c * kernel * steps;  // tap j's row, from step t0
                    for (int64_t k = static_cast<int64_t>(kernel) - 1; k >= 0;) {
                        const int64_t k_lo = k / s * s;  // this stride's worth of taps: k_lo .. k
                        // Steps t with 0 <= t * stride + j - padding < out_len, for tap j.
                        const auto first = [&](int64_t j) {
                            return std::max<int64_t>(static_cast<int64_t>(t0), (pad - j + s - 1) / s);
                        };
                        const auto last = [&](int64_t j) {
                            const int64_t reach = out_n - 1 + pad - j;  // the last step's t * stride
                            return reach < 0 ? 0 : std::min<int64_t>(static_cast<int64_t>(t0 + steps), reach / s + 1);
                        };
                        int64_t lo = 0, hi = 0;  // the steps of the interleaved run
                        if (k - k_lo + 1 == s && first(k_lo) < last(k)) {
                            lo = first(k_lo);
                            hi = last(k);
                            interleave_add(static_cast<size_t>(s), o + lo * s + k_lo - pad,
                                           channel_cols + static_cast<size_t>(k_lo) * steps + (lo - t0), steps,
                                           static_cast<size_t>(hi - lo));
                        }
                        for (int64_t j = k_lo; j <= k; ++j) {
                            const float* col = channel_cols + static_cast<size_t>(j) * steps;
                            const int64_t f = first(j), l = last(j), from = static_cast<int64_t>(t0);
                            for (int64_t t = f; t < std::min(l, lo); ++t) o[t * s + j - pad] += col[t - from];
                            for (int64_t t = std::max(f, hi); t < l; ++t) o[t * s + j - pad] += col[t - from];
                        }
                        k = k_lo - 1;
                    }
                }
            }
        }
    }
    return std::move(d.out);
}

// ---- attention ---------------------------------------------------------------------------------------

Tensor rope_interleaved(const Tensor& x, const Tensor& cos_t, const Tensor& sin_t) {
    if (x.rank() != 4) fail("rope: the input needs four axes, not " + shape_text(x.shape()));
    const size_t b = x.shape()[0], h = x.shape()[1], t = x.shape()[2], d = x.shape()[3];
    if (cos_t.rank() != 2 || sin_t.shape() != cos_t.shape())
        fail("rope: tables " + shape_text(cos_t.shape()) + " and " + shape_text(sin_t.shape()));
    const size_t half = cos_t.shape()[1];
    if (d != 2 * half || cos_t.shape()[0] < t)
        fail("rope: tables " + shape_text(cos_t.shape()) + " do not fit " + shape_text(x.shape()));
    const Tensor xc = x.contiguous(), cc = cos_t.contiguous(), sc = sin_t.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    const float* in = xc.base();
    float* o = out.mutable_data();
    for (size_t i = 0; i < b * h; ++i)
        for (size_t p = 0; p < t; ++p) {
            const float* row = in + (i * t + p) * d;
            float* dst = o + (i * t + p) * d;
            const float* c = cc.base() + p * half;
            const float* s = sc.base() + p * half;
            for (size_t j = 0; j < half; ++j) {
                const float x0 = row[2 * j], x1 = row[2 * j + 1];
                dst[2 * j] = x0 * c[j] - x1 * s[j];
                dst[2 * j + 1] = x1 * c[j] + x0 * s[j];
            }
        }
    return out;
}

namespace {

// Sum of a[i] * b[i] over n contiguous floats.
inline float dot(const float* a, const float* b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc0 = _mm256_add_ps(acc0, acc1);
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    float total = _mm_cvtss_f32(s);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

// y[i] += w * x[i] over n contiguous floats.
inline void axpy(float w, const float* x, float* y, size_t n) {
    const __m256 wv = _mm256_set1_ps(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += w * x[i];
}

}  // namespace

Tensor decode_attention(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                        float scale) {
    if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4 || q.shape()[1] != 1 || k.shape() != v.shape() ||
        q.shape()[0] != k.shape()[0] || q.shape()[2] != k.shape()[2] || q.shape()[3] != k.shape()[3])
        fail("decode attention: q " + shape_text(q.shape()) + ", k " + shape_text(k.shape()) + ", v " +
             shape_text(v.shape()));
    const size_t b = q.shape()[0], f = k.shape()[1], h = q.shape()[2], d = q.shape()[3];
    std::optional<Tensor> m;
    if (mask) {
        if (mask->numel() != f) fail("decode attention: a mask of " + shape_text(mask->shape()) + " for " + std::to_string(f) + " keys");
        m = mask->contiguous();
    }
    const Tensor qc = q.contiguous();
    // Each key's and value's head must be a contiguous run of d floats (a view of the buffers is).
    const Tensor kc = k.strides()[3] == 1 ? k : k.contiguous();
    const Tensor vc = v.strides()[3] == 1 ? v : v.contiguous();
    Tensor out = Tensor::zeros({b, 1, h * d});
    // Key by key and value by value, every head of a position at once: the positions' rows are read in
    // order (a head's runs alone lie a whole row apart, a page apart in the flow model's buffers).
    std::vector<float> w(h * f);  // head hi's weight of key fi at hi * f + fi
    const auto ks = kc.strides();
    const auto vs = vc.strides();
    for (size_t bi = 0; bi < b; ++bi) {
        const float* qb = qc.base() + bi * h * d;
        const float* kb = kc.base() + static_cast<int64_t>(bi) * ks[0];
        const float* vb = vc.base() + static_cast<int64_t>(bi) * vs[0];
        for (size_t fi = 0; fi < f; ++fi) {
            const float* key = kb + static_cast<int64_t>(fi) * ks[1];
            for (size_t hi = 0; hi < h; ++hi) {
                float s = dot(qb + hi * d, key + static_cast<int64_t>(hi) * ks[2], d) * scale;
                if (m) s += m->base()[fi];
                w[hi * f + fi] = s;
            }
        }
        if (f == 0) continue;
        for (size_t hi = 0; hi < h; ++hi) {
            float* row = w.data() + hi * f;
            const float top = *std::max_element(row, row + f);
            float total = 0;
            for (size_t fi = 0; fi < f; ++fi) total += row[fi] = std::exp(row[fi] - top);
            const float inv = 1.0f / total;
            for (size_t fi = 0; fi < f; ++fi) row[fi] *= inv;
        }
        float* dst = out.mutable_data() + bi * h * d;
        for (size_t fi = 0; fi < f; ++fi) {
            const float* value = vb + static_cast<int64_t>(fi) * vs[1];
            for (size_t hi = 0; hi < h; ++hi)
                axpy(w[hi * f + fi], value + static_cast<int64_t>(hi) * vs[2], dst + hi * d, d);
        }
    }
    return out;
}

}  // namespace stts::tensor
