// Run-time choice of instruction sets for the hot kernels. The extension is
// built for any x86-64 processor; a kernel that gains from wider vectors comes
// in variants for x86-64-v3 (AVX2, FMA) and x86-64-v4 (AVX-512), and the level
// in use is picked once: the best the processor (and the operating system)
// supports, or a lower one named by the environment variable VESKARIM_SIMD
// (baseline, avx2 or avx512), read when the module is imported. A level the
// processor lacks, or a name that is none of these, is refused with a warning
// at import and the supported level is used.
//
//   VK_LEVELS(ret, name, (params), (args)) { body }
//                    defines `ret name(params)` compiled three times (v4, v3,
//                    baseline); each call runs the variant of the level in use.
//                    VK_LEVELS_ATTR((attrs), ...) adds attributes to each variant.
//   VK_TARGET_V3/V4  before a function written for that level; the caller
//                    checks has_v3()/has_v4() first. Everything it calls is
//                    inlined into it (flatten), so helpers need no target of
//                    their own. In a build whose flags already reach the level
//                    (-march=native), the attribute is left out.
#pragma once
#include <string>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VK_X86_DISPATCH 1
#if defined(__AVX2__) && defined(__FMA__)
#define VK_TARGET_V3 __attribute__((flatten))
#else
#define VK_TARGET_V3 __attribute__((target("arch=x86-64-v3"), flatten))
#endif
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)
#define VK_TARGET_V4 __attribute__((flatten))
#else
#define VK_TARGET_V4 __attribute__((target("arch=x86-64-v4"), flatten))
#endif
#else
#define VK_X86_DISPATCH 0
#define VK_TARGET_V3
#define VK_TARGET_V4
#endif

namespace vk::simd {

enum class Level : int { baseline = 0, avx2 = 1, avx512 = 2 };

namespace detail {
struct Choice {
    Level level = Level::baseline;      // in use
    Level supported = Level::baseline;  // the best the processor runs
    std::string refused;                // why the variable's request was not followed ("" when it was)
};
const Choice& choice();
}  // namespace detail

// The level the kernels run at.
inline Level level() {
    static const Level l = detail::choice().level;
    return l;
}
// The best level this processor supports.
inline Level supported() { return detail::choice().supported; }
// "baseline", "avx2" or "avx512".
const char* name(Level l);
// The warning for a VESKARIM_SIMD value that could not be followed, or "".
inline const std::string& refusal() { return detail::choice().refused; }

inline bool has_v3() { return level() >= Level::avx2; }
inline bool has_v4() { return level() >= Level::avx512; }

}  // namespace vk::simd

#if VK_X86_DISPATCH
#define VK_LEVELS_ATTR(attrs, ret, name, params, args)                                                          \
    [[maybe_unused]] static inline __attribute__((always_inline, VK_UNPAREN attrs)) ret name##_levels_body params; \
    __attribute__((noinline, VK_UNPAREN attrs)) VK_TARGET_V4 static ret name##_levels_v4 params {                 \
        return name##_levels_body args;                                                                          \
    }                                                                                                            \
    __attribute__((noinline, VK_UNPAREN attrs)) VK_TARGET_V3 static ret name##_levels_v3 params {                 \
        return name##_levels_body args;                                                                          \
    }                                                                                                            \
    __attribute__((noinline, VK_UNPAREN attrs)) static ret name##_levels_v0 params {                             \
        return name##_levels_body args;                                                                          \
    }                                                                                                            \
    ret name params {                                                                                            \
        switch (::vk::simd::level()) {                                                                           \
            case ::vk::simd::Level::avx512: return name##_levels_v4 args;                                        \
            case ::vk::simd::Level::avx2: return name##_levels_v3 args;                                          \
            default: return name##_levels_v0 args;                                                               \
        }                                                                                                        \
    }                                                                                                            \
    static inline __attribute__((always_inline, VK_UNPAREN attrs)) ret name##_levels_body params
#else
#define VK_LEVELS_ATTR(attrs, ret, name, params, args) __attribute__((VK_UNPAREN attrs)) ret name params
#endif
#define VK_UNPAREN(...) __VA_ARGS__
#define VK_LEVELS(ret, name, params, args) VK_LEVELS_ATTR((unused), ret, name, params, args)
