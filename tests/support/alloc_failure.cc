// SPDX-License-Identifier: Apache-2.0
#include "support/alloc_failure.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// Puts a thin layer over the C library's allocator: the replaced entry points ask ShouldFail
// whether to refuse a request, forward it to a __libc_ function and keep the live count through
// Track and Untrack. Calling malloc here instead would recurse. The arming state is global and
// FailNthAllocation only sets and reads it, so one may live at a time: an inner one would restart
// the count and disarm the outer.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long> fail_at{0};  // 0: nothing fails
std::atomic<unsigned long> counted{0};
std::atomic<bool> fired{false};
// Signed, and right only when a block is allocated and freed in the same paused state: one
// allocated under a pause and freed after it takes the count one too low.
std::atomic<long> live{0};
// A depth, not a flag: a syslog call under an AccountingPaused goes 1, 2, 1, and the outer pause
// still holds.
thread_local int paused = 0;

// Paused and unarmed requests return before the increment and so use up no number. fetch_add gives
// the old value, hence the + 1: with target 3 and counted at 2 this request fails, and the next
// makes 4 and succeeds. Ask once per request, or it takes two numbers.
bool ShouldFail() {
  if (paused != 0) return false;
  const unsigned long target = fail_at.load(std::memory_order_relaxed);
  if (target == 0) return false;
  if (counted.fetch_add(1, std::memory_order_relaxed) + 1 != target) return false;
  fired.store(true, std::memory_order_relaxed);
  return true;
}

void* Track(void* block) {
  if (block != nullptr && paused == 0) live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void Untrack(void* block) {
  if (block != nullptr && paused == 0) live.fetch_sub(1, std::memory_order_relaxed);
}

void* Fail() {
  errno = ENOMEM;
  return nullptr;
}

void* Allocate(std::size_t size) { return ShouldFail() ? Fail() : Track(__libc_malloc(size)); }

void* AllocateAligned(std::size_t alignment, std::size_t size) {
  return ShouldFail() ? Fail() : Track(__libc_memalign(alignment, size));
}

// A zero size becomes 1 because operator new has to return a non-null pointer; a null from
// Allocate means failure and is thrown.
void* NewOrThrow(std::size_t size) {
  void* block = Allocate(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NewAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* block = AllocateAligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// __libc_free also takes blocks from __libc_memalign, so the plain and the aligned deletes share
// this.
void Release(void* block) {
  Untrack(block);
  __libc_free(block);
}

// The log capture allocates while recording; none of that belongs to the code
// under test.
struct SyslogScope {
  SyslogScope() { ++paused; }
  ~SyslogScope() { --paused; }
};

}  // namespace

namespace zorvtest {

bool AllocationFailureAvailable() {
  // The volatile pointer keeps the compiler from dropping the malloc and free pair or assuming its
  // outcome.
  void* (*volatile allocate)(std::size_t) = &std::malloc;
  bool available;
  {
    FailNthAllocation fail(1);
    void* block = allocate(16);
    available = block == nullptr && fail.fired();
    std::free(block);
  }
  return available;
}

long LiveHeapBlocks() { return live.load(); }

FailNthAllocation::FailNthAllocation(unsigned long n) {
  ::counted.store(0);
  ::fired.store(false);
  // Arms last, so that the counters are back at zero before a request can be held against n.
  fail_at.store(n);
}

FailNthAllocation::~FailNthAllocation() { fail_at.store(0); }

bool FailNthAllocation::fired() const { return ::fired.load(); }
unsigned long FailNthAllocation::counted() const { return ::counted.load(); }

AccountingPaused::AccountingPaused() { ++paused; }
AccountingPaused::~AccountingPaused() { --paused; }

}  // namespace zorvtest

extern "C" {

void* malloc(std::size_t size) { return Allocate(size); }

void* calloc(std::size_t count, std::size_t size) {
  return ShouldFail() ? Fail() : Track(__libc_calloc(count, size));
}

// A null block is a plain allocation and takes a number. Size 0 frees the block, so the live count
// drops and no failure is injected. Otherwise one block replaces another and the count stays; a
// refused request leaves the old block valid.
void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return Allocate(size);
  if (size == 0) {
    Untrack(block);
    return __libc_realloc(block, 0);
  }
  return ShouldFail() ? Fail() : __libc_realloc(block, size);
}

void free(void* block) { Release(block); }

void* memalign(std::size_t alignment, std::size_t size) { return AllocateAligned(alignment, size); }

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return AllocateAligned(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  // Bad alignments are turned away before they take a number: 24 & 23 is 16, so 24 is no power of
  // two, while 16 & 15 is 0. Errors leave *result alone.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = AllocateAligned(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(std::size_t size) { return AllocateAligned(4096, size); }

// Syslog calls from the libraries reach the log capture through these
// (linked with --wrap=syslog and --wrap=__syslog_chk).
void __wrap_syslog(int priority, const char* format, ...) {
  SyslogScope scope;
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

void __wrap___syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  SyslogScope scope;
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

}  // extern "C"

void* operator new(std::size_t size) { return NewOrThrow(size); }
void* operator new[](std::size_t size) { return NewOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return NewAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return NewAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
// The size is not needed, since the C library finds it from the block itself.
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
