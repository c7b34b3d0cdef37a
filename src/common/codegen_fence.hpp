// Codegen fences: empty statements that tell the compiler a value may have
// changed, so that it keeps the value in a register, or a pointer opaque,
// where its own choice would be slower (a spill, a rematerialized address,
// a vector merged into a wider shuffle).  They never change an operation or
// its order, so the bits are the same with or without them.
//
// They are GNU inline asm.  Compilers without it, and builds configured with
// QUINTAP_CODEGEN_ASM=OFF (which defines QUINTAP_NO_ASM), get the plain forms:
// the fences vanish.
#ifndef QUINTAP_CODEGEN_FENCE_HPP
#define QUINTAP_CODEGEN_FENCE_HPP

#if !defined(QUINTAP_NO_ASM) && !(defined(__GNUC__) || defined(__clang__))
#define QUINTAP_NO_ASM 1
#endif

#if !defined(QUINTAP_NO_ASM) && defined(__x86_64__)
// Keep a vector value in a register here.
#define QUINTAP_PIN_VEC(v) __asm__("" : "+x"(v))
#define QUINTAP_PIN_VEC2(a, b) __asm__("" : "+x"(a), "+x"(b))
#define QUINTAP_PIN_VEC3(a, b, c) __asm__("" : "+x"(a), "+x"(b), "+x"(c))
// Keep a pointer in a general register, its value unknown to the optimizer.
#define QUINTAP_OPAQUE_PTR(p) __asm__("" : "+r"(p))
#else
#define QUINTAP_PIN_VEC(v) ((void)0)
#define QUINTAP_PIN_VEC2(a, b) ((void)0)
#define QUINTAP_PIN_VEC3(a, b, c) ((void)0)
#define QUINTAP_OPAQUE_PTR(p) ((void)0)
#endif

#endif  // QUINTAP_CODEGEN_FENCE_HPP
