#include "Memory.h"

#include <malloc.h>

#include <atomic>

#include "MessageLoop.h"

namespace platform {

namespace {

constexpr unsigned WatchMs = 1000;
std::atomic<std::size_t> held{0};      // what the big holders keep now
std::atomic<std::size_t> heldHigh{0};  // the most they kept since the last trim
std::atomic<std::size_t> freed{0};     // freed at once since the last trim

// The trim runs here, not on a worker: it holds the heap's lock while it
// hands pages back (some 0.1 ms per MB), so the loop would wait for it on
// its next allocation all the same. It comes only after a large release; a
// look that finds none costs three loads.
void watchHeap() {
    const std::size_t now = held.load(std::memory_order_relaxed);
    const std::size_t high = heldHigh.load(std::memory_order_relaxed);
    const std::size_t fallen = high > now ? high - now : 0;
    if (fallen + freed.load(std::memory_order_relaxed) < TrimAfterRelease) return;
    heldHigh.store(now, std::memory_order_relaxed);
    freed.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
}

}  // namespace

void memoryTaken(std::size_t bytes) {
    const std::size_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t high = heldHigh.load(std::memory_order_relaxed);
    while (now > high && !heldHigh.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}

void memoryLetGo(std::size_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }

void memoryFreed(std::size_t bytes) { freed.fetch_add(bytes, std::memory_order_relaxed); }

void setUpMemory() {
    // Setting them at all stops glibc from moving them.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MapThreshold));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(MapThreshold));
    // The workers allocate little; an arena each would keep what they freed.
    ::mallopt(M_ARENA_MAX, 2);
    const HWND watch = loop().createWindow([](Message& m) {
        if (m.msg == WM_TIMER) watchHeap();
    });
    loop().setTimer(watch, 1, WatchMs);
}

}  // namespace platform
