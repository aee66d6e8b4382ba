// SPDX-License-Identifier: ISC
// Counts the heap calls (allocations and frees) that the process makes while
// counting is on: the host turns it on around the plugin's run() only, so
// any count above zero is the plugin allocating or freeing in real time.
#ifndef SOUNDKIT_LV2HOST_ALLOC_COUNT_H
#define SOUNDKIT_LV2HOST_ALLOC_COUNT_H

// SOUNDKIT_SANITIZER_MALLOC: defined where a sanitizer brings its own malloc
// family (gcc and clang say so differently), which the counting wrappers
// would be bypassed by or clash with; there the counter is not built (and
// lv2host --count-allocations refuses to run).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOUNDKIT_SANITIZER_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SOUNDKIT_SANITIZER_MALLOC 1
#endif
#endif

// False where the counter cannot be built (SOUNDKIT_SANITIZER_MALLOC).
bool alloc_count_available();
void alloc_count_enable(bool on);
long long alloc_count_calls();

#endif  // SOUNDKIT_LV2HOST_ALLOC_COUNT_H
