// SPDX-License-Identifier: ISC
// Memory under pressure: a reserve that lets a failing run unwind, and the
// budget the look-ahead lines of concurrent runs share.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "frontend.h"

namespace frontend {

namespace {

// A run that finds no memory unwinds through destructors, and some of them
// allocate on the way (nlohmann::json's frees its members through a vector
// of its own) while they may not throw: a failure there would end the
// process. So a few blocks are held in reserve; when an allocation fails,
// the new-handler gives one back and the allocation is tried again, and
// only once the reserve is spent does it fail (std::bad_alloc). A run that
// caught the failure fills the reserve again (restore_memory_reserve).
constexpr int kReserveBlocks = 32;
constexpr std::size_t kReserveBytes = 256 * 1024;
std::mutex g_reserve_mutex;
void *g_reserve[kReserveBlocks];
bool g_reserve_installed = false;

void give_back_reserve() {
    {
        const std::lock_guard<std::mutex> lock(g_reserve_mutex);
        for (void *&block : g_reserve) {
            if (block == nullptr) continue;
            std::free(block);
            block = nullptr;
            return;  // operator new tries again
        }
    }
    throw std::bad_alloc();
}

// The budget of the look-ahead lines of the runs going on at once.
std::mutex g_lines_mutex;
std::condition_variable g_lines_freed;
std::size_t g_lines_held = 0;  // bytes
int g_lines_holders = 0;

std::size_t lines_budget() {
    // A quarter of the address space the process may have, at most 2 GiB:
    // room besides the lines for the file pairs, the threads and the rest.
    std::size_t budget = std::size_t{2} << 30;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur / 4 < budget) {
        budget = static_cast<std::size_t>(limit.rlim_cur / 4);
    }
    return budget;
}

}  // namespace

void install_memory_reserve() {
    const std::lock_guard<std::mutex> lock(g_reserve_mutex);
    if (!g_reserve_installed) std::set_new_handler(give_back_reserve);
    g_reserve_installed = true;
    for (void *&block : g_reserve) {
        if (block == nullptr) block = std::malloc(kReserveBytes);
    }
}

void restore_memory_reserve() {
    if (g_reserve_installed) install_memory_reserve();
}

void hold_line_memory(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(g_lines_mutex);
    const std::size_t budget = lines_budget();
    // A line waits for the others to end while they would take the budget
    // past its bound; alone, it goes ahead whatever its size (its own
    // allocation then says whether there is room).
    g_lines_freed.wait(lock, [&] { return g_lines_holders == 0 || g_lines_held + bytes <= budget; });
    g_lines_held += bytes;
    ++g_lines_holders;
}

void release_line_memory(std::size_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(g_lines_mutex);
        g_lines_held -= bytes;
        --g_lines_holders;
    }
    g_lines_freed.notify_all();
}

}  // namespace frontend
