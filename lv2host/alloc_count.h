// SPDX-License-Identifier: ISC
// Counts the heap calls (allocations and frees) that the process makes while
// counting is on: the host turns it on around the plugin's run() only, so
// any count above zero is the plugin allocating or freeing in real time.
#ifndef SOUNDKIT_LV2HOST_ALLOC_COUNT_H
#define SOUNDKIT_LV2HOST_ALLOC_COUNT_H

// False where the counter cannot be built: under AddressSanitizer, whose
// runtime owns malloc.
bool alloc_count_available();
void alloc_count_enable(bool on);
long long alloc_count_calls();

#endif  // SOUNDKIT_LV2HOST_ALLOC_COUNT_H
