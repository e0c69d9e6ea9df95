// SPDX-License-Identifier: Apache-2.0
// Heap bytes in use through operator new, which the library's strings and list
// nodes use. Linking heap_count.cc replaces the global operator new and delete
// of the program; counts are usable sizes as malloc gives them.
#ifndef ZORV_BENCH_HEAP_COUNT_H_
#define ZORV_BENCH_HEAP_COUNT_H_

namespace zorvbench {

long LiveHeapBytes();
// Calls of operator new (and new[]) so far.
long HeapAllocations();
// The most heap bytes in use at once since the last ResetHeapPeak (or the
// start).
long PeakHeapBytes();
void ResetHeapPeak();

}  // namespace zorvbench

#endif  // ZORV_BENCH_HEAP_COUNT_H_
