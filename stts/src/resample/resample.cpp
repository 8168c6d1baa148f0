/*
 * Derives strides from rates and loads the convolutions that change the frame rate, both with a
 * kernel twice the stride.
 */
#include "resample/resample.h"

#include <cmath>
#include <limits>

namespace stts {

uint64_t rate_stride(double rate, double target) {
    const double q = rate / target;
    // Written as a negation so that NaN also gives 0.
    if (!(q > 0)) return 0;
    // The literal rounds to 2^64 as a double; converting a quotient that large would be undefined.
    if (q >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(q);
}

ConvTrUpsample1d ConvTrUpsample1d::load(const tensor::WeightPath& path, size_t dim, size_t stride) {
    return ConvTrUpsample1d{StreamingConvTranspose1d::load(path.pp("convtr"), dim, dim, 2 * stride, stride, dim, false)};
}

ConvDownsample1d ConvDownsample1d::load(const tensor::WeightPath& path, size_t in, size_t out, size_t stride,
                                        bool channel_wise) {
    return ConvDownsample1d{
        StreamingConv1d::load(path.pp("conv"), in, out, 2 * stride, stride, 1, PadMode::Replicate, channel_wise ? in : 1, false)};
}

tensor::Tensor ConvDownsample1d::forward_no_state(const tensor::Tensor& x) const {
    // The batch size comes from the input's first dimension.
    StreamingConv1dState state = conv.init_state(x.shape()[0]);
    return conv.forward(x, state);
}

}  // namespace stts
