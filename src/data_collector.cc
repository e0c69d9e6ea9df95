// SPDX-License-Identifier: Apache-2.0
// The collector record and one collection run of it.
#include "zorvcacheclient/data_collector.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "debug_dump.h"
#include "handles.h"
#include "json_digest.h"
#include "log.h"
#include "zorvcore/zorvcore.h"

namespace {

constexpr char kLogSource[] = "data_collector";
constexpr char kDebugMarker[] = "/tmp/zorvcacheclient.debug";
constexpr std::size_t kBlockSize = 1024;

using zorvcacheclient::CBuffer;
using zorvcacheclient::ProgramStream;

// Bytes in one heap block grown with realloc, which moves a large block by
// remapping its pages instead of copying them (a std::string copies itself at
// every doubling, and each copy of a large output is faulted in afresh). The
// bytes are always followed by a zero byte, so they also read as a C text.
class HeapBytes {
 public:
  const char* data() const { return bytes_ ? bytes_.get() : ""; }
  std::size_t size() const { return size_; }

  // Frees the bytes; the block reads as empty afterwards.
  void Release() {
    bytes_.reset();
    size_ = 0;
    capacity_ = 0;
  }

  // Throws std::bad_alloc when there is no room left.
  void Append(const char* s, std::size_t count) {
    if (count == 0) return;
    Reserve(count);
    std::memcpy(bytes_.get() + size_, s, count);
    size_ += count;
    bytes_.get()[size_] = '\0';
  }

 private:
  static constexpr std::size_t kInitialCapacity = 1024;

  void Reserve(std::size_t count) {
    if (capacity_ > size_ && count < capacity_ - size_) return;  // the zero byte fits too
    if (count > SIZE_MAX / 2 - size_ - 1) throw std::bad_alloc();
    const std::size_t capacity = std::max({size_ + count + 1, 2 * capacity_, kInitialCapacity});
    void* grown = std::realloc(bytes_.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(bytes_.release());
    bytes_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
  }

  CBuffer<char> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads everything the program writes, in blocks of kBlockSize bytes, into
// `raw` until a read yields nothing. A read interrupted by a signal is retried,
// so a host whose handlers lack SA_RESTART never packages a cut output as a
// whole one. Returns false, with errno set, when a read fails otherwise: what
// was read is then not the whole output.
bool ReadAll(FILE* stream, HeapBytes& raw) {
  char block[kBlockSize];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, stream);
    raw.Append(block, n);
    if (n == sizeof block) continue;
    if (std::ferror(stream)) {
      if (errno != EINTR) return false;
      std::clearerr(stream);
      continue;
    }
    if (n == 0) return true;
  }
}

unsigned int SleepSeconds(unsigned long interval) {
  return interval > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(interval);
}

}  // namespace

DataCollector::DataCollector() : interval(0), nextTime(0) {}

DataCollector::DataCollector(const std::string& group, const std::string& module,
                             const std::string& path, unsigned long interval)
    : groupName(group), moduleName(module), path(path), md5(), interval(interval), nextTime(0) {}

DataCollector::~DataCollector() = default;

std::string DataCollector::getModuleName() const { return moduleName; }
std::string DataCollector::getGroupName() const { return groupName; }
unsigned long DataCollector::getNextTime() const { return nextTime; }
unsigned long DataCollector::getInterval() const { return interval; }
void DataCollector::setNextTime(unsigned long t) { nextTime = t; }
void DataCollector::setInterval(unsigned long i) { interval = i; }
void DataCollector::increaseNextTime(unsigned long now) {
  // A wrapped sum would make a collector with a huge interval due at once.
  if (__builtin_add_overflow(now, interval, &nextTime)) nextTime = ULONG_MAX;
}
void DataCollector::setMD5(const std::string& h) { md5 = h; }

int DataCollector::collectData(Json::Value& out, bool& unchanged) {
  const bool debug = ::access(kDebugMarker, F_OK) == 0;
  if (debug) ZORV_LOG(LOG_INFO, "Collect [%s][%s]", groupName.c_str(), moduleName.c_str());

  ProgramStream program(TOLRAPopen(path.c_str(), "r", static_cast<char*>(nullptr)));
  if (!program) {
    ZORV_LOG(LOG_ERR, "Failed to popen %s, (%s)\n", path.c_str(), std::strerror(errno));
    // A host that schedules its own retries asks the core for no wait.
    if (TOLRAPopenWaitAfterFailedStart()) ::sleep(SleepSeconds(interval));
    return -1;
  }

  HeapBytes raw;
  if (!ReadAll(program.get(), raw)) {
    // A cut output would be packaged and stored as a change: the run fails
    // and the last good hash stays.
    ZORV_LOG(LOG_ERR, "Failed to read the output of %s: [%m]", path.c_str());
    return -1;
  }
  if (debug) zorvcacheclient::WriteDebugDump(groupName, moduleName, raw.data(), raw.size());
  const std::size_t raw_size = raw.size();

  const std::size_t encrypted_size = TOLRACryptSzEncryptBound(raw_size);
  CBuffer<char> encrypted(static_cast<char*>(std::calloc(encrypted_size, 1)));
  if (!encrypted) {
    ZORV_LOG(LOG_ERR, "Failed to calloc: [%m]");
    return -1;
  }

  int result = -1;
  const int64_t written = TOLRACryptSzEncrypt(raw.data(), encrypted.get(), encrypted_size);
  // Nothing reads the raw output once it is encrypted (the dump is written);
  // releasing it here holds the run's peak to two buffers of the output's size.
  raw.Release();
  if (written == 0) {
    ZORV_LOG(LOG_ERR, "Failed to encode data: [0x%04X %s:%d]", TOLRAErrGet(), TOLRAErrorGetFile(),
             TOLRAErrorGetLine());
  } else {
    // The result counts the terminator (Base64 holds no zero byte before it);
    // it is never trusted to reach past the buffer.
    const std::size_t text_length =
        std::min(static_cast<std::size_t>(written) - 1, encrypted_size - 1);
    const bool out_was_null = out.isNull();
    out.append(Json::Value(encrypted.get(), encrypted.get() + text_length));
    if (debug) {
      ZORV_LOG(LOG_INFO, "Data size: %lu", static_cast<unsigned long>(raw_size));
      ZORV_LOG(LOG_INFO, "Encoded data size: %lu", static_cast<unsigned long>(text_length));
    }
    // Nothing reads the buffer once its text is in `out`; releasing it before
    // the hash keeps one copy of the output fewer in memory at the run's peak.
    encrypted.reset();
    std::string hash;
    try {
      hash = zorvcacheclient::JsonMd5Hex(out);
    } catch (...) {
      // The caller gets its array back as it passed it; shrinking allocates nothing.
      if (out_was_null) {
        out = Json::Value();
      } else {
        out.resize(out.size() - 1);
      }
      throw;
    }
    if (hash == md5) {
      if (debug) ZORV_LOG(LOG_INFO, "data %s unchange, skip", moduleName.c_str());
      unchanged = true;
    } else {
      if (debug) ZORV_LOG(LOG_INFO, "data %s change", moduleName.c_str());
      md5 = std::move(hash);
      unchanged = false;
    }
    result = 0;
  }

  program.reset();
  encrypted.reset();
  return result;
}
