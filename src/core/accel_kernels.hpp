// Dispatch to the optional accelerated-kernel companion module. Every call site
// asks available() at each call and runs its own C++ code when it is false.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/array.hpp"

namespace vk::accel {

using KArg = std::variant<const NdArray*, double, std::int64_t>;

struct KResult {
    std::vector<NdArray> arrays;   // an array result, or the array parts of a tuple result
    std::optional<double> scalar;  // a scalar result
    // A list in a tuple result: per-step records, each a tuple of arrays.
    std::optional<std::vector<std::vector<NdArray>>> records;
};

struct Hooks {
    bool (*flag)() = nullptr;  // reads the module's _OPT_AVAILABLE anew
    KResult (*call)(const char* name, const std::vector<KArg>& args) = nullptr;
};
void set_hooks(const Hooks& h);
// Whether the companion's kernels loaded at import (set once by the start-up).
void set_loaded(bool loaded);

// True when the kernels loaded at import and the module flag is true now.
bool available();
// Calls the kernel; its result is checked only for being numeric.
KResult call(const char* name, const std::vector<KArg>& args);
// Convenience forms that also check the result's shape against the caller's
// own result shape, so a faulty companion raises instead of corrupting a model.
NdArray call_array(const char* name, const std::vector<KArg>& args, const std::vector<std::ptrdiff_t>& expect_shape);
double call_scalar(const char* name, const std::vector<KArg>& args);

}  // namespace vk::accel
