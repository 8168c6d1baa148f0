/*
 * Gives each weight type its lowercase name and turns away the types the engine cannot run.
 */
#include "transformer/weight_type.h"

#include "error.h"

namespace stts {

std::string_view weight_type_name(WeightType t) {
    switch (t) {
    case WeightType::F32: return "f32";
    case WeightType::Q4_0: return "q4_0";
    case WeightType::Q4_1: return "q4_1";
    case WeightType::Q4K: return "q4k";
    case WeightType::Q5_0: return "q5_0";
    case WeightType::Q5_1: return "q5_1";
    case WeightType::Q5K: return "q5k";
    case WeightType::Q6K: return "q6k";
    case WeightType::Q8_0: return "q8_0";
    case WeightType::Q8_1: return "q8_1";
    case WeightType::Q8K: return "q8k";
    }
    // Reached when t matches no case, such as a number cast to the enum; an error message can
    // still print it.
    return "?";
}

// Returns quietly for the two supported types, so it can serve as a check before loading.
void require_supported(WeightType t) {
    if (t != WeightType::F32 && t != WeightType::Q8_0)
        throw Error::unsupported("weight type " + std::string(weight_type_name(t)) +
                                 " is not supported by this engine (only f32 and q8_0)");
}

}  // namespace stts
