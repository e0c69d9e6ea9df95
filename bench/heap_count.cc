// SPDX-License-Identifier: Apache-2.0
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialized, so allocations made by static constructors elsewhere are counted too.
std::atomic<long> live_bytes{0};
std::atomic<long> allocations{0};
std::atomic<long> peak_bytes{0};
}  // namespace

namespace zorvbench {
long LiveHeapBytes() { return live_bytes.load(); }
long HeapAllocations() { return allocations.load(); }
long PeakHeapBytes() { return peak_bytes.load(); }
void ResetHeapPeak() { peak_bytes = live_bytes.load(); }
}  // namespace zorvbench

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Usable size, not the requested one, so that delete can subtract the same amount.
  const long live = live_bytes += static_cast<long>(malloc_usable_size(p));
  ++allocations;
  long peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak: with live 500 and peak 400, if another thread stores 600
  // first, the loop ends and keeps 600.
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Must come before free, since the size is read from the block itself.
  live_bytes -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
