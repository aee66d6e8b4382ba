// SPDX-License-Identifier: ISC
// The process's malloc family, replaced by counting wrappers around glibc's
// own allocator (__libc_malloc and friends). The executable's definitions
// take precedence over libc's for every library loaded into the process,
// the plugin and the C++ runtime's operator new included.
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(SOUNDKIT_SANITIZER_MALLOC)

bool alloc_count_available() { return false; }
void alloc_count_enable(bool) {}
long long alloc_count_calls() { return 0; }

#else

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long long> g_calls{0};

inline void note() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);

void *malloc(std::size_t size) {
    note();
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    note();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, std::size_t size) {
    note();
    return __libc_realloc(pointer, size);
}
void free(void *pointer) {
    if (pointer != nullptr) note();
    __libc_free(pointer);
}
void *memalign(std::size_t alignment, std::size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    note();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}  // extern "C"

bool alloc_count_available() { return true; }
void alloc_count_enable(bool on) { g_counting.store(on, std::memory_order_relaxed); }
long long alloc_count_calls() { return g_calls.load(std::memory_order_relaxed); }

#endif
