// Compiler-specific attributes, guarded so the sources also build with MSVC.
#ifndef MEMORYDLL_PLATFORM_COMPILER_H
#define MEMORYDLL_PLATFORM_COMPILER_H

#if defined(__GNUC__) || defined(__clang__)
#define MEMORYDLL_LIKELY(x) __builtin_expect(!!(x), 1)
#define MEMORYDLL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define MEMORYDLL_NOINLINE __attribute__((noinline))
#define MEMORYDLL_ALWAYS_INLINE inline __attribute__((always_inline))
#define MEMORYDLL_COLD __attribute__((cold))
#define MEMORYDLL_NORETURN [[noreturn]]
// Hides how a value was computed, so the compiler keeps it in one register
// instead of re-deriving it from its source with another register held.
#define MEMORYDLL_OPAQUE(x) __asm__("" : "+r"(x))
// For helpers that the fast paths leave to, never exported: on 32-bit x86 the
// arguments come in registers, so a fast path hands over with a jump and
// keeps no stack frame of its own for a call it rarely makes.
#if defined(__i386__)
#define MEMORYDLL_REGISTER_ARGS __attribute__((regparm(3)))
#else
#define MEMORYDLL_REGISTER_ARGS
#endif
#elif defined(_MSC_VER)
#define MEMORYDLL_LIKELY(x) (x)
#define MEMORYDLL_UNLIKELY(x) (x)
#define MEMORYDLL_NOINLINE __declspec(noinline)
#define MEMORYDLL_ALWAYS_INLINE __forceinline
#define MEMORYDLL_COLD
#define MEMORYDLL_NORETURN [[noreturn]]
#define MEMORYDLL_OPAQUE(x) ((void)(x))
#define MEMORYDLL_REGISTER_ARGS
#else
#define MEMORYDLL_LIKELY(x) (x)
#define MEMORYDLL_UNLIKELY(x) (x)
#define MEMORYDLL_NOINLINE
#define MEMORYDLL_ALWAYS_INLINE inline
#define MEMORYDLL_COLD
#define MEMORYDLL_NORETURN [[noreturn]]
#define MEMORYDLL_OPAQUE(x) ((void)(x))
#define MEMORYDLL_REGISTER_ARGS
#endif

#endif  // MEMORYDLL_PLATFORM_COMPILER_H
