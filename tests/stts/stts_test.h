// What the voice engine's model tests share at their top: the engine's names, the tensor layer's types
// and the support helpers under the short names the tests call them by. A test says
// `using namespace stts_test;` in its own unnamed namespace.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "support/stts_support.h"
#include "tensor/store.h"
#include "tensor/tensor.h"

namespace stts_test {

using namespace stts;
using stts::tensor::Shape;
using stts::tensor::Tensor;
using stts::tensor::TensorError;
using stts::tensor::WeightPath;
using stts::tensor::WeightSource;

constexpr auto& error_of = morvel_test::stts_error_of;
constexpr auto& expect_close = morvel_test::stts_expect_close;

}  // namespace stts_test
