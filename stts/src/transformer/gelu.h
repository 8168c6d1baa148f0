// The two forms of GELU a transformer's feed-forward layer uses.
#pragma once

namespace stts {

enum class Gelu { Tanh, Erf };

}  // namespace stts
