// SPDX-License-Identifier: Apache-2.0
// Calls that must not block on a FIFO nobody writes to.
#ifndef ZORV_TESTS_SUPPORT_FIFO_H_
#define ZORV_TESTS_SUPPORT_FIFO_H_

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace zorvtest {

// Runs `call` on a thread of its own and reports whether it returned while
// the FIFO at `fifo` had no writer. A call still blocked after `patience`
// (opening the FIFO, say) is released by opening the FIFO's writing end once,
// so that the thread ends and the test fails instead of hanging.
template <typename Call>
bool ReturnsWithoutAWriter(const std::string& fifo, Call call,
                           std::chrono::seconds patience = std::chrono::seconds(10)) {
  std::future<void> done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(patience) == std::future_status::ready) return true;
  // A reader blocked in open() counts as a reader, so this open succeeds.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  done.wait();
  return false;
}

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_FIFO_H_
