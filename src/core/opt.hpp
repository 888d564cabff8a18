// Former name of the accelerated-kernel dispatch, kept for code written against it.
#pragma once
#include "core/accel_kernels.hpp"

namespace vk {
namespace opt = accel;
}  // namespace vk
