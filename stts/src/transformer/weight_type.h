// The weight types of the model files' block formats, and the two this engine runs.
#pragma once
#include <string>
#include <string_view>

namespace stts {

enum class WeightType { F32, Q4_0, Q4_1, Q4K, Q5_0, Q5_1, Q5K, Q6K, Q8_0, Q8_1, Q8K };

std::string_view weight_type_name(WeightType t);
// Throws Error (Unsupported) for every type but f32 and q8_0, naming it.
void require_supported(WeightType t);

}  // namespace stts
