// The instruction-set level the kernels run at (see simd.hpp).
#include "core/simd.hpp"

#include <cctype>
#include <cstdlib>

namespace vk::simd {
namespace {

// Tests the higher level first, since a processor with v4 has v3 as well. Builds without dispatch
// skip both tests and stay at baseline.
Level detect() {
#if VK_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return Level::avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return Level::avx2;
#endif
    return Level::baseline;
}

// Every early return keeps the best supported level; only a valid request at or below it is taken
// over. On an avx2 processor "baseline" lowers the level, while "avx512" fills `refused` and
// leaves avx2.
detail::Choice decide() {
    detail::Choice c;
    c.supported = c.level = detect();
    const char* env = std::getenv("VESKARIM_SIMD");
    if (!env) return c;
    std::string v;
    for (const char* p = env; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) v += char(std::tolower(static_cast<unsigned char>(*p)));
    if (v.empty()) return c;
    Level want;
    if (v == "baseline") want = Level::baseline;
    else if (v == "avx2") want = Level::avx2;
    else if (v == "avx512") want = Level::avx512;
    else {
        c.refused = "VESKARIM_SIMD=" + std::string(env) + " is not one of baseline, avx2, avx512; using " +
                    name(c.supported);
        return c;
    }
    // Comparing works because the enum values rise with the level: avx512 (2) is above avx2 (1).
    if (want > c.supported) {
        c.refused = "VESKARIM_SIMD=" + std::string(env) + " asks for " + name(want) + ", which this processor lacks; using " +
                    name(c.supported);
        return c;
    }
    c.level = want;
    return c;
}

}  // namespace

const detail::Choice& detail::choice() {
    // The static runs decide() once, even when threads race for the first call.
    static const Choice c = decide();
    return c;
}

const char* name(Level l) {
    switch (l) {
        case Level::avx512: return "avx512";
        case Level::avx2: return "avx2";
        default: return "baseline";
    }
}

}  // namespace vk::simd
