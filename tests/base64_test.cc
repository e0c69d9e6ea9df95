// SPDX-License-Identifier: Apache-2.0
// The core Base64 encoder on every code path this processor runs, against
// OpenSSL's encoder as the reference, and the strict decoder the encryption
// relies on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base64_paths.h"
#include "internal.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvcore::Base64Path;

// Runs the same checks over several Base64 encoder implementations by parameterizing a fixture on
// a table of paths, and compares their text with OpenSSL's for the same bytes. The fixture saves
// the shared active path, switches to the one under test and switches back afterwards, so tests
// that go through the exported call use that path too. Output buffers are prefilled with a
// sentinel and have spare room, which turns a stray write into a changed byte. The plain tests
// cover refused arguments, path selection and the strict decoder, which gets fixed rows as well as
// encoder output.
constexpr char kSentinel = '\x5a';
constexpr std::size_t kSlack = 64;  // guard bytes after every output buffer
constexpr uint32_t kNoOptions = 0;

// EVP_EncodeBlock ends its text with a NUL that its return value leaves out, hence the extra byte:
// 4 input bytes give 8 characters and need 9. The length is passed as an int, so inputs must stay
// below INT_MAX.
std::string Reference(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> text(zorvcore::Base64Length(bytes.size()) + 1);
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

// Takes the generator by reference so that successive calls continue one sequence from the test's
// fixed seed. The distribution is over int because the standard does not define it for character
// types.
std::vector<unsigned char> RandomBytes(std::mt19937& random, std::size_t length) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes(length);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(byte(random));
  return bytes;
}

// `encode` calls an implementation directly, whatever path is active; `path` serves the support
// check and the switch that the exported call depends on.
struct PathCase {
  const char* name;
  Base64Path path;
  void (*encode)(const unsigned char*, std::size_t, char*);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const PathCase& path, std::ostream* os) { *os << path.name; }

// The table has no architecture conditions, so all four functions must link on every build; rows
// the processor cannot run are skipped at run time.
const PathCase kPaths[] = {
    {"Portable", Base64Path::kPortable, zorvcore::Base64EncodePortable},
    {"Ssse3", Base64Path::kSsse3, zorvcore::Base64EncodeSsse3},
    {"Avx2", Base64Path::kAvx2, zorvcore::Base64EncodeAvx2},
    {"Neon", Base64Path::kNeon, zorvcore::Base64EncodeNeon},
};

class EncoderPath : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    if (!zorvcore::Base64PathSupported(GetParam().path))
      GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " path";
    // Saved before the switch, or TearDown would restore the path under test.
    saved_ = zorvcore::ActiveBase64Path();
    ASSERT_TRUE(zorvcore::UseBase64Path(GetParam().path));
  }
  void TearDown() override { zorvcore::UseBase64Path(saved_); }

  // Encodes `bytes` (held in a heap block of exactly their size, so the
  // sanitizer build sees any read past the end) with the path under test;
  // fails the test when it writes past its text.
  std::string Encode(const std::vector<unsigned char>& bytes) {
    std::vector<char> out(zorvcore::Base64Length(bytes.size()) + kSlack, kSentinel);
    GetParam().encode(bytes.data(), bytes.size(), out.data());
    const std::size_t length = zorvcore::Base64Length(bytes.size());
    for (std::size_t i = length; i < out.size(); ++i) {
      EXPECT_EQ(out[i], kSentinel) << "written past the text at +" << i - length;
      // One overrun is reported once, not for up to 64 guard bytes.
      if (out[i] != kSentinel) break;
    }
    return std::string(out.data(), length);
  }

  // Needs an initial value because GoogleTest calls TearDown even when SetUp has skipped before
  // storing one.
  Base64Path saved_ = Base64Path::kPortable;
};

TEST_P(EncoderPath, EveryLengthUpToSixtyFourMatchesReference) {
  std::mt19937 random(64);
  for (std::size_t length = 0; length <= 64; ++length) {
    const std::vector<unsigned char> bytes = RandomBytes(random, length);
    EXPECT_EQ(Encode(bytes), Reference(bytes)) << "length " << length;
  }
}

TEST_P(EncoderPath, RandomLengthsAtEveryAlignmentMatchReference) {
  std::mt19937 random(20479);
  std::uniform_int_distribution<std::size_t> length_of(0, 70000);
  for (int round = 0; round < 200; ++round) {
    const std::size_t length = length_of(random);
    const std::size_t shift = static_cast<std::size_t>(round) % 32;
    const std::vector<unsigned char> block = RandomBytes(random, length + shift);
    // The tail starting `shift` bytes in, copied to a block of its own size.
    const std::vector<unsigned char> bytes(block.begin() + static_cast<std::ptrdiff_t>(shift),
                                           block.end());
    EXPECT_EQ(Encode(bytes), Reference(bytes)) << "length " << length << ", round " << round;
  }
}

// Inputs that put every index, and both extremes of every byte, in every lane.
TEST_P(EncoderPath, PatternsCoverEveryCharacterInEveryLane) {
  std::vector<unsigned char> ramp(48);  // decodes from the alphabet in order
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Decoding the alphabet packs the six-bit values 0 to 63 in order: the first bytes 00 10 83
  // split into 0, 1, 2, 3, which encode as ABCD.
  ASSERT_EQ(EVP_DecodeBlock(ramp.data(), reinterpret_cast<const unsigned char*>(alphabet), 64), 48);
  std::vector<unsigned char> every_byte(256 * 3);
  // The cast wraps at 256, which is not a multiple of 3, so each value meets each position of a
  // three-byte group: 0 stands at indexes 0, 256 and 512, positions 0, 1 and 2.
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<unsigned char>(i);
  struct Row {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  std::vector<Row> rows = {
      {"all zero", std::vector<unsigned char>(999, 0x00)},
      {"all ones", std::vector<unsigned char>(999, 0xff)},
      {"every byte value", every_byte},
  };
  // Dropping 0, 1 or 2 leading bytes moves the group boundaries across the ramp. It also varies
  // the ending: 1920, 1919 and 1918 bytes end with no, one and two padding characters.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::vector<unsigned char> repeated;
    for (int copy = 0; copy < 40; ++copy) repeated.insert(repeated.end(), ramp.begin(), ramp.end());
    repeated.erase(repeated.begin(), repeated.begin() + static_cast<std::ptrdiff_t>(shift));
    rows.push_back({"alphabet ramp", repeated});
  }
  for (const Row& row : rows) {
    EXPECT_EQ(Encode(row.bytes), Reference(row.bytes))
        << row.name << ", " << row.bytes.size() << " bytes";
  }
  EXPECT_EQ(Encode(std::vector<unsigned char>(ramp.begin(), ramp.end())), alphabet);
}

TEST_P(EncoderPath, ExportedCallWritesTextAndTerminatorIntoExactBuffer) {
  std::mt19937 random(10239);
  // 10238 and 10239 bytes both give 13652 characters, the first with one padding character and the
  // second with none.
  for (const std::size_t length : {0u, 1u, 2u, 3u, 31u, 10238u, 10239u}) {
    const std::vector<unsigned char> bytes = RandomBytes(random, length);
    const uint32_t needed = static_cast<uint32_t>(zorvcore::Base64Length(length) + 1);
    std::vector<char> buffer(needed + kSlack, kSentinel);
    EXPECT_EQ(TOLRABase64SzEncodeFull(bytes.data(), static_cast<uint32_t>(length), buffer.data(),
                                      needed, kNoOptions),
              needed)
        << "length " << length;
    // Building the string from a bare pointer stops at the first NUL, so a missing or misplaced
    // terminator makes the comparison fail.
    EXPECT_EQ(std::string(buffer.data()), Reference(bytes)) << "length " << length;
    EXPECT_EQ(buffer[needed], kSentinel) << "length " << length;
  }
}

TEST_P(EncoderPath, ExportedCallRefusesBufferOneByteShortAndWritesNothing) {
  std::mt19937 random(27309);
  for (const std::size_t length : {0u, 1u, 3u, 40u, 10239u}) {
    const std::vector<unsigned char> bytes = RandomBytes(random, length);
    // Room for the text but not for its terminator; with no input this is 0, although the empty
    // text still needs one byte.
    const uint32_t short_size = static_cast<uint32_t>(zorvcore::Base64Length(length));
    std::vector<char> buffer(short_size + kSlack, kSentinel);
    EXPECT_EQ(TOLRABase64SzEncodeFull(bytes.data(), static_cast<uint32_t>(length), buffer.data(),
                                      short_size, kNoOptions),
              0u)
        << "length " << length;
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), kSentinel))
        << "length " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, EncoderPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           // These become part of the test names, so they must be unique and
                           // alphanumeric.
                           return std::string(info.param.name);
                         });

TEST(Base64Encoder, ExportedCallRefusesBadArgumentsAndWritesNothing) {
  const unsigned char source[3] = {'a', 'b', 'c'};
  struct Row {
    const char* name;
    const void* source;
    uint32_t length;
    uint32_t buffer_size;
    uint32_t options;
  };
  const Row rows[] = {
      {"nonzero options", source, 3, 64, 1},
      {"null source with bytes", nullptr, 3, 64, kNoOptions},
      {"zero buffer size", source, 0, 0, kNoOptions},
      // Its text would not fit in 32 bits; refused before the source is read.
      {"largest length", source, UINT32_MAX, UINT32_MAX, kNoOptions},
  };
  for (const Row& row : rows) {
    // Stays at 128 bytes even for the row that claims UINT32_MAX. That row's text would take
    // 1431655765 groups of 4, or 5726623060 characters.
    std::vector<char> buffer(64 + kSlack, kSentinel);
    EXPECT_EQ(TOLRABase64SzEncodeFull(row.source, row.length, buffer.data(), row.buffer_size,
                                      row.options),
              0u)
        << row.name;
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), kSentinel))
        << row.name;
  }
  EXPECT_EQ(TOLRABase64SzEncodeFull(source, 3, nullptr, 64, kNoOptions), 0u) << "null buffer";
}

TEST(Base64Encoder, NullSourceOfNoBytesGivesEmptyText) {
  char buffer[2] = {kSentinel, kSentinel};
  EXPECT_EQ(TOLRABase64SzEncodeFull(nullptr, 0, buffer, 1, kNoOptions), 1u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], kSentinel);
}

TEST(Base64Encoder, ProcessorPathsThatCannotRunAreNotChosen) {
  const Base64Path saved = zorvcore::ActiveBase64Path();
  for (const PathCase& row : kPaths) {
    const bool supported = zorvcore::Base64PathSupported(row.path);
    EXPECT_EQ(zorvcore::UseBase64Path(row.path), supported) << row.name;
    // A refused switch must leave the earlier path active, so for an unsupported row the active
    // path has to differ from it.
    EXPECT_EQ(zorvcore::ActiveBase64Path() == row.path, supported) << row.name;
  }
  EXPECT_TRUE(zorvcore::Base64PathSupported(zorvcore::FastestBase64Path()));
  zorvcore::UseBase64Path(saved);
}

#ifdef __aarch64__
// Advanced SIMD is part of every AArch64 processor, so nothing is checked at
// run time and the encoder always starts on it.
TEST(Base64Encoder, EveryArm64ProcessorStartsOnTheNeonPath) {
  EXPECT_TRUE(zorvcore::Base64PathSupported(Base64Path::kNeon));
  EXPECT_EQ(zorvcore::FastestBase64Path(), Base64Path::kNeon);
}
#endif

TEST(Base64Decoder, DecodesEncoderOutputAndRefusesEverythingElse) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Row rows[] = {
      {"empty", "", true, ""},
      {"one byte", "YQ==", true, "a"},
      {"two bytes", "YWI=", true, "ab"},
      {"three bytes", "YWJj", true, "abc"},
      {"every index", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true,
       std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97"
                   "\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
                   "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                   48)},
      {"length not a multiple of four", "YWJ", false, ""},
      {"character outside the alphabet", "YW*j", false, ""},
      {"line break inside", "YW\nj", false, ""},
      {"padding in the middle", "YQ==YWJj", false, ""},
      {"bits below one padding", "YWJ=", false, ""},
      {"bits below two paddings", "YR==", false, ""},
      {"URL-safe alphabet", "-_-_", false, ""},
  };
  for (const Row& row : rows) {
    // Prefilled so that a decoder that appends, or leaves the string alone for empty text, fails.
    // After a refusal the content is not checked.
    std::string out = "left over";
    EXPECT_EQ(zorvcore::Base64Decode(row.text.data(), row.text.size(), out), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(out, row.bytes) << row.name;
    }
  }
}

TEST(Base64Decoder, RestoresWhatEveryPathEncoded) {
  std::mt19937 random(341);
  // 100003 is 3 * 33334 + 1, so the text ends in two padding characters and the decoder's
  // last-group handling is exercised too.
  const std::vector<unsigned char> bytes = RandomBytes(random, 100003);
  for (const PathCase& row : kPaths) {
    if (!zorvcore::Base64PathSupported(row.path)) continue;
    std::string text(zorvcore::Base64Length(bytes.size()), '\0');
    row.encode(bytes.data(), bytes.size(), &text[0]);
    std::string decoded;
    ASSERT_TRUE(zorvcore::Base64Decode(text.data(), text.size(), decoded)) << row.name;
    EXPECT_EQ(decoded, std::string(bytes.begin(), bytes.end())) << row.name;
  }
}

}  // namespace
