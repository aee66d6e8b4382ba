// SPDX-License-Identifier: ISC
// See fail_alloc.h. Only async-signal-safe calls on the failure path (it may
// run anywhere a malloc does), and nothing here allocates.
#include "fail_alloc.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" void *__real_malloc(std::size_t size);
extern "C" void *__real_calloc(std::size_t count, std::size_t size);

namespace {

std::atomic<long> g_countdown{-1};  // -1: the environment not read yet; 0: disarmed
std::atomic<bool> g_fired{false};
long g_target = 0;  // the N of SOUNDKIT_FAIL_ALLOC, for the report

void read_environment() {
    long expected = -1;
    const char *value = std::getenv("SOUNDKIT_FAIL_ALLOC");
    long n = 0;
    if (value != nullptr) {
        for (const char *p = value; *p >= '0' && *p <= '9'; ++p) n = n * 10 + (*p - '0');
    }
    g_target = n;
    g_countdown.compare_exchange_strong(expected, n);
}

void report() {
    const char *path = std::getenv("SOUNDKIT_FAIL_ALLOC_REPORT");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char digits[24];
    int len = 0;
    long n = g_target;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && len < 20);
    char text[24];
    for (int i = 0; i < len; ++i) text[i] = digits[len - 1 - i];
    text[len++] = '\n';
    ssize_t ignored = write(fd, text, static_cast<std::size_t>(len));
    (void)ignored;
    close(fd);
}

// True for the one call that is to fail.
bool fail_this_call() {
    if (g_countdown.load(std::memory_order_relaxed) < 0) read_environment();
    long left = g_countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1)) {
            if (left != 1) return false;
            g_fired = true;
            report();
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
    return fail_this_call() ? nullptr : __real_malloc(size);
}

extern "C" void *__wrap_calloc(std::size_t count, std::size_t size) {
    return fail_this_call() ? nullptr : __real_calloc(count, size);
}

extern "C" void soundkit_fail_alloc_arm(long n) {
    if (g_countdown.load() < 0) read_environment();
    g_fired = false;
    g_countdown = n > 0 ? n : 0;
}

extern "C" int soundkit_fail_alloc_fired(void) { return g_fired ? 1 : 0; }
