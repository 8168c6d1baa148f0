/*
 * Loads a pointwise projection: with a kernel of 1, frames never mix, and a missing bias stays
 * unset.
 */
#include "dummy_quantizer/dummy_quantizer.h"

namespace stts {

DummyQuantizer DummyQuantizer::load(const tensor::WeightPath& path, size_t in, size_t out) {
    const tensor::WeightPath p = path.pp("output_proj");
    DummyQuantizer q;
    q.weight = p.get("weight", {out, in, 1});
    if (p.stored("bias")) q.bias = p.get("bias", {out});
    return q;
}

}  // namespace stts
