// Scratch memory of the threaded libraries.
#ifndef QUINTAP_ALLOC_BYTES_HPP
#define QUINTAP_ALLOC_BYTES_HPP

#include <stddef.h>
#include <stdlib.h>

namespace quintap {

// malloc(0) may legitimately return NULL; ask for at least one byte so that
// NULL always means the allocation failed.
static inline void *alloc_bytes(size_t n)
{
    return malloc(n > 0 ? n : 1);
}

}  // namespace quintap

#endif  // QUINTAP_ALLOC_BYTES_HPP
