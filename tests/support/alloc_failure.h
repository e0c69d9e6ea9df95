// SPDX-License-Identifier: Apache-2.0
// Allocation-failure injection for the test binary that links alloc_failure.cc.
//
// That file replaces malloc, calloc, realloc, the aligned allocators and every
// form of the global operator new and delete for the whole process (the
// libraries it loads included), forwarding to the C library's own allocator.
// While a FailNthAllocation lives, the nth allocation made from then on fails
// (null with errno ENOMEM, or std::bad_alloc); the others succeed.
//
// The harness also keeps a count of heap blocks allocated and not yet freed.
// Allocations and frees made inside syslog (the log capture records lines) or
// under an AccountingPaused are neither failed nor counted, so the capture's
// own memory never shows up as a leak of the code under test.
//
// Not thread-safe beyond single counters: arm it only around single-threaded
// code. Unavailable in sanitizer builds, whose runtime owns malloc.
#ifndef ZORV_TESTS_SUPPORT_ALLOC_FAILURE_H_
#define ZORV_TESTS_SUPPORT_ALLOC_FAILURE_H_

namespace zorvtest {

// True when the replacement allocator is the one in use (a tool such as
// valgrind may put its own in place).
bool AllocationFailureAvailable();

// Heap blocks currently allocated, not counting paused or syslog allocations.
long LiveHeapBlocks();

class FailNthAllocation {
 public:
  // n counts from 1; the count starts at construction.
  explicit FailNthAllocation(unsigned long n);
  ~FailNthAllocation();
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;

  // Whether the nth allocation has been reached (and so failed).
  bool fired() const;
  // Allocations counted since construction.
  unsigned long counted() const;
};

// On this thread, allocations neither fail nor count while it lives.
class AccountingPaused {
 public:
  AccountingPaused();
  ~AccountingPaused();
  AccountingPaused(const AccountingPaused&) = delete;
  AccountingPaused& operator=(const AccountingPaused&) = delete;
};

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_ALLOC_FAILURE_H_
