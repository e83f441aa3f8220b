// The one way the libraries pick CPU-specific code: a function marked QELT_CLONES (or
// QELT_CLONES_DECLARED) is compiled for the baseline and again for the wider vector units,
// and the loader picks the widest the processor has (an ifunc, on x86-64 ELF only). Every
// clone runs the same IEEE operations in the same order, so a marked function must not let
// an operation's order depend on the vector width (no reductions the compiler may reorder:
// fixed partial sums instead), and then every clone gives the same doubles. Header-only.
#pragma once

// QELT_CLONES: for a function with no earlier declaration (a definition in an unnamed
// namespace, say). QELT_CLONES_DECLARED: for one declared earlier (in a header).
//
// Two rules of clang 14 shape them. Its resolver for the level names ("arch=x86-64-v4")
// tests no feature bits and picks the AVX-512 clone on processors without AVX-512 (SIGILL),
// so the clones are named by feature ("avx512f", "avx2"), which it resolves correctly. And it
// compiles a function with an earlier declaration as its first clone alone (the AVX-512 one,
// again SIGILL), so there QELT_CLONES_DECLARED is empty: clang builds run the baseline loop,
// which gives the same doubles. GCC resolves either spelling correctly and clones declared
// functions too; it keeps the level names, whose clones may also use the level's other
// features (BMI2, MOVBE; AVX-512 VL, BW and DQ), as the kernels were measured with.
#if defined(__x86_64__) && defined(__ELF__) && defined(__clang__)
#define QELT_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
#define QELT_CLONES_DECLARED
#elif defined(__x86_64__) && defined(__ELF__)
#define QELT_CLONES [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#define QELT_CLONES_DECLARED QELT_CLONES
#else
#define QELT_CLONES
#define QELT_CLONES_DECLARED
#endif
