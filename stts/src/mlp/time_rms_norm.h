// The norm of the flow head's time embedding.
#pragma once

namespace stts {

enum class TimeRmsNorm { Rms, RmsVar };

}  // namespace stts
