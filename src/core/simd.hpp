// Run-time choice of instruction sets for the hot kernels. The extension is
// built for any x86-64 processor; a kernel that gains from wider vectors comes
// in variants for x86-64-v3 (AVX2, FMA) and x86-64-v4 (AVX-512), picked once
// by what the processor (and the operating system) supports.
//
//   VK_CLONES        before a function: GCC compiles it three times (v4, v3,
//                    baseline) and the loader binds the best one
//                    (VK_CLONE_TARGETS(...) for other sets of variants).
//   VK_TARGET_V3/V4  before a function written for that level; the caller
//                    checks has_v3()/has_v4() first. Everything it calls is
//                    inlined into it (flatten), so helpers need no target of
//                    their own. In a build whose flags already reach the level
//                    (-march=native), the attribute is left out.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VK_X86_DISPATCH 1
// ThreadSanitizer instruments the loader's ifunc resolvers, which run before the
// extension is relocated: its builds keep the baseline variant only.
#if defined(__SANITIZE_THREAD__)
#define VK_CLONE_TARGETS(...)
#else
#define VK_CLONE_TARGETS(...) target_clones(__VA_ARGS__)
#endif
#define VK_CLONES __attribute__((VK_CLONE_TARGETS("arch=x86-64-v4", "arch=x86-64-v3", "default")))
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
#define VK_CLONE_TARGETS(...)
#define VK_CLONES
#define VK_TARGET_V3
#define VK_TARGET_V4
#endif

namespace vk::simd {

inline bool has_v3() {
#if VK_X86_DISPATCH
    static const bool ok = __builtin_cpu_supports("x86-64-v3");
    return ok;
#else
    return false;
#endif
}

inline bool has_v4() {
#if VK_X86_DISPATCH
    static const bool ok = __builtin_cpu_supports("x86-64-v4");
    return ok;
#else
    return false;
#endif
}

}  // namespace vk::simd
