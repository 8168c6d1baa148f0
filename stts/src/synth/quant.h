// The voice model's weight types as the synthesiser names them, in its order.
#pragma once

namespace stts {

enum class Quant { F32, Q8_0, Q8_1, Q8K, Q6K, Q5_0, Q5_1, Q5K, Q4_0, Q4_1, Q4K };

}  // namespace stts
