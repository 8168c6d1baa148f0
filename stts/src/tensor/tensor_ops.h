// The tensor layer's own helpers, shared by the files of tensor.h's operations: errors, row-major steps,
// walks over broadcast views, and the checks of shapes and axes. Internal to the layer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/tensor.h"

namespace stts::tensor::detail {

[[noreturn]] inline void fail(const std::string& why) { throw TensorError::message(why); }

inline std::vector<int64_t> row_major(const Shape& shape) {
    std::vector<int64_t> s(shape.size());
    int64_t step = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        s[i] = step;
        step *= static_cast<int64_t>(shape[i]);
    }
    return s;
}

// The most elements a shape may span: every element's offset, in floats and in bytes, fits a signed
// 64-bit number.
inline constexpr size_t max_extent = PTRDIFF_MAX / sizeof(float);

// The element count of a shape, which must span at most max_extent elements with a zero-length axis
// taken as one: such a tensor holds nothing, but the strides of its other axes are still computed.
inline size_t product(const Shape& shape, const char* what) {
    size_t extent = 1;
    bool empty = false;
    for (size_t d : shape) {
        const size_t k = d == 0 ? 1 : d;
        if (extent > max_extent / k) fail(std::string(what) + ": shape " + shape_text(shape) + " is too large");
        extent *= k;
        empty = empty || d == 0;
    }
    return empty ? 0 : extent;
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

inline Shape broadcast_shape(const Shape& a, const Shape& b, const char* what) {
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

inline void check_axis(const Tensor& x, size_t axis, const char* what) {
    if (axis >= x.rank())
        fail(std::string(what) + ": axis " + std::to_string(axis) + " of a tensor of rank " + std::to_string(x.rank()));
}

inline void check_vector(const Tensor& v, size_t n, const char* what) {
    if (v.rank() != 1 || v.shape()[0] != n)
        fail(std::string(what) + ": a vector of " + std::to_string(n) + " is needed, not " + shape_text(v.shape()));
}

}  // namespace stts::tensor::detail
