// SPDX-License-Identifier: Apache-2.0
// Base64 text of a whole file.
//
// The file is read front to back through one read buffer and encoded in pieces
// of kPieceSize bytes with the core library's encoder, whose text for each
// piece goes through one fixed text buffer into `out`. The file is never
// mapped: a mapping would deliver SIGBUS, and end the host, if another process
// shortened the file while it was being encoded; a read just comes up short.
#include "zorvcacheclient/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "handles.h"
#include "log.h"
#include "zorvcore/zorvcore.h"

namespace {

constexpr char kLogSource[] = "file";

// A multiple of three: the text of every whole piece ends on a complete group
// of four characters with no padding, so the texts of successive pieces join
// into the text of the whole file.
constexpr uint32_t kPieceSize = 10239;
// The text of a whole piece and its terminator fit with room to spare.
constexpr uint32_t kTextBufferSize = 27309;
// Pieces per read: a whole number of them, so a piece never straddles two
// reads. 32 pieces (320 KiB) gave the best median in the file benchmark: one
// piece per read costs about 30% more in system calls, and 64 or more gain
// nothing while outgrowing a 512 KiB second-level cache.
constexpr std::size_t kPiecesPerRead = 32;
constexpr std::size_t kReadBufferSize = kPieceSize * kPiecesPerRead;

static_assert(kPieceSize % 3 == 0, "pieces must end on whole Base64 groups");
static_assert(kPieceSize / 3 * 4 + 1 <= kTextBufferSize, "a piece's text must fit");
static_assert(kReadBufferSize <= 1024 * 1024, "the read buffer stays within 1 MiB");

// Reads exactly `length` bytes. False with errno set when reading fails, or
// with ENODATA when the file ends first (it was shortened since its size was
// taken).
bool ReadExactly(int fd, unsigned char* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t got = zorvcore::ReadRetrying(fd, buffer, length);
    if (got < 0) return false;
    if (got == 0) {
      errno = ENODATA;
      return false;
    }
    buffer += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// Hands out the file's bytes piece by piece, refilling the read buffer from
// the descriptor when the pieces in it are used up. Reads never go past
// `size`, the file's size when the encoding began.
class PieceReader {
 public:
  PieceReader(int fd, int64_t size, unsigned char* buffer)
      : fd_(fd), unread_(size), buffer_(buffer) {}

  // The next `length` bytes, at most kPieceSize; length 0 needs no read.
  // Null, with errno set, when they cannot be read.
  const unsigned char* Next(std::size_t length) {
    if (length > 0 && used_ == filled_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<int64_t>(unread_, int64_t{kReadBufferSize}));
      if (!ReadExactly(fd_, buffer_, want)) return nullptr;
      unread_ -= static_cast<int64_t>(want);
      filled_ = want;
      used_ = 0;
    }
    const unsigned char* piece = buffer_ + used_;
    used_ += length;
    return piece;
  }

 private:
  int fd_;
  int64_t unread_;
  unsigned char* buffer_;
  std::size_t filled_ = 0;
  std::size_t used_ = 0;
};

// Encodes one piece into the zero-filled text buffer and appends its text, up
// to the first zero byte, to `out`. False when the encoder fails.
bool AppendPieceText(const unsigned char* piece, uint32_t length, char* text, std::string& out) {
  std::memset(text, 0, kTextBufferSize);
  if (TOLRABase64SzEncodeFull(piece, length, text, kTextBufferSize, 0) == 0) return false;
  out.append(text, ::strnlen(text, kTextBufferSize));
  return true;
}

}  // namespace

bool EncodeFileBase64(const char* path, std::string& out, unsigned long& mtime,
                      unsigned long& size) {
  if (path == nullptr || *path == '\0') return false;

  // Close-on-exec, so a host thread that forks and executes meanwhile does not
  // hand the descriptor to another program. Without blocking, so that a FIFO
  // nobody writes to (or a device that waits) cannot hold the host in open();
  // the status below then tells what the path is. Reads of regular files
  // ignore the flag, and everything else has size 0 and is never read.
  zorvcacheclient::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    ZORV_LOG(LOG_ERR, "Failed to open %s, %m", path);
    return false;
  }

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    ZORV_LOG(LOG_ERR, "fstat fail");
    mtime = 0;
    size = 0;
    out.clear();
    return false;
  }
  mtime = static_cast<unsigned long>(status.st_mtim.tv_sec);
  size = static_cast<unsigned long>(status.st_size);
  out.clear();
  const int64_t file_size = status.st_size;
  if (file_size <= 0) return true;
  // The text's whole length is known from the size, so it is reserved at once:
  // grown by appends, the string would double its block again and again,
  // copying the text and faulting in fresh memory each time, and end with up
  // to twice the memory the text needs.
  const uint64_t text_size = (static_cast<uint64_t>(file_size) + 2) / 3 * 4;
  if (text_size > out.max_size()) throw std::bad_alloc();
  out.reserve(static_cast<std::size_t>(text_size));

  // The read buffer and the text buffer, in one block for the whole call.
  zorvcacheclient::CBuffer<unsigned char> block(
      static_cast<unsigned char*>(std::malloc(kReadBufferSize + kTextBufferSize)));
  if (!block) throw std::bad_alloc();
  char* const text = reinterpret_cast<char*>(block.get() + kReadBufferSize);
  PieceReader reader(fd.get(), file_size, block.get());
  const auto read_failed = [path] {
    ZORV_LOG(LOG_ERR, "Failed to read %s, %m", path);
    return false;
  };

  int64_t offset = 0;
  while (file_size > offset + (kPieceSize - 1)) {
    const unsigned char* piece = reader.Next(kPieceSize);
    if (piece == nullptr) return read_failed();
    if (!AppendPieceText(piece, kPieceSize, text, out)) {
      ZORV_LOG(LOG_ERR, "Failed to encode file %s", path);
      return false;
    }
    offset += kPieceSize;
  }
  // The rest, 0 to kPieceSize - 1 bytes: encoded also when nothing is left.
  const auto rest = static_cast<uint32_t>(file_size - offset);
  const unsigned char* piece = reader.Next(rest);
  if (piece == nullptr) return read_failed();
  if (!AppendPieceText(piece, rest, text, out)) {
    ZORV_LOG(LOG_ERR, "Failed to encode file %s", path);
    return false;
  }
  return true;
}
