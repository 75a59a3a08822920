/*
 * Checks an incremental SHA-1 against known digests, against the sha1sum tool and against its own
 * rules for call order. Messages go in through input() in one or many pieces, and DigestHex reads
 * the result as hex or as "false" when digest() refuses. A finished or corrupted object stays in
 * that state until reset(). The tests run a shell command and write files to a temporary
 * directory.
 */
#include "common/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/string_format.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace {

// Hex digest, or "false" when digest() refuses.
std::string DigestHex(SHA1& sha) {
  unsigned char out[SHA1::kDigestSize];
  // The fill pattern makes a write by a refused digest() visible.
  std::fill(out, out + sizeof out, 0xee);
  if (!sha.digest(out)) {
    for (unsigned char c : out) EXPECT_EQ(c, 0xee) << "a refused digest must write nothing";
    return "false";
  }
  return hex_string(out, sizeof out);
}

std::string Sha1Of(const std::string& data) {
  SHA1 sha;
  sha.input(data.data(), static_cast<int>(data.size()));
  return DigestHex(sha);
}

TEST(Sha1Test, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    EXPECT_EQ(Sha1Of(c.message), c.digest);

    // Feeding one byte per call must give the same digest as a single call, so partial blocks have
    // to be buffered correctly between calls.
    SHA1 bytewise;
    for (char ch : c.message) bytewise.input(&ch, 1);
    EXPECT_EQ(DigestHex(bytewise), c.digest);
  }
}

// Random messages around the padding boundaries, fed in random splits, against sha1sum.
TEST(Sha1Test, MatchesSha1sumForRandomMessagesAndSplits) {
  testing::TempDir dir;
  // A fixed seed repeats the same messages and splits on each run.
  std::mt19937 rng(20261227);
  // Padding needs one marker byte and eight length bytes in 64-byte blocks. A tail of 55 just
  // fits, 55 + 1 + 8 = 64, while 56 needs another block; 119 and 120 are the same edge one block
  // later.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 200};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 201);

  std::vector<std::string> messages;
  std::string command = "sha1sum";
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string m(lengths[i], '\0');
    for (auto& ch : m) ch = static_cast<char>(rng());
    const std::string path = dir.File("m" + std::to_string(i));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sha1sum reads it.
    std::ofstream(path, std::ios::binary).write(m.data(), static_cast<std::streamsize>(m.size()));
    command += " '" + path + "'";
    messages.push_back(std::move(m));
  }

  // sha1sum prints one line per file in argument order, which lets line i be compared with message
  // i. The first 40 characters of a line are the digest.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> expected;
  char line[512];
  while (fgets(line, sizeof line, pipe)) expected.push_back(std::string(line).substr(0, 40));
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(expected.size(), messages.size());

  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    SCOPED_TRACE("length " + std::to_string(m.size()));
    SHA1 split;
    size_t pos = 0;
    while (pos < m.size()) {
      // A piece has 0 to 69 bytes, so the splits include empty calls and pieces longer than a
      // block. A zero leaves pos where it is and the loop draws again.
      size_t n = std::min<size_t>(m.size() - pos, rng() % 70);
      split.input(m.data() + pos, static_cast<int>(n));
      pos += n;
    }
    EXPECT_EQ(DigestHex(split), expected[i]);
    EXPECT_EQ(Sha1Of(m), expected[i]);
  }
}

// Call sequences and what each digest() gives.
TEST(Sha1Test, StateRules) {
  const std::string kAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string kEmpty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  enum Op { kFeed, kDigest, kReset };
  struct Step {
    Op op;
    std::string arg;  // bytes for kFeed, the expected digest (or "false") for kDigest
  };
  // Steps run in order on one object, so each expected digest depends on everything before it.
  // Feeding "x" after a digest makes later digests refuse, while feeding nothing does not.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"digest twice gives the same bytes", {{kFeed, "abc"}, {kDigest, kAbc}, {kDigest, kAbc}}},
      {"input after digest refuses until reset",
       {{kFeed, "abc"}, {kDigest, kAbc}, {kFeed, "x"}, {kDigest, "false"}, {kDigest, "false"},
        {kReset, ""}, {kFeed, "abc"}, {kDigest, kAbc}}},
      {"empty input on a finished digest changes nothing",
       {{kFeed, "abc"}, {kDigest, kAbc}, {kFeed, ""}, {kDigest, kAbc}}},
      {"empty input on a new message changes nothing", {{kFeed, ""}, {kFeed, ""}, {kDigest, kEmpty}}},
      {"reset drops a half-fed message", {{kFeed, std::string(100, 'z')}, {kReset, ""}, {kFeed, "abc"},
                                          {kDigest, kAbc}}},
      {"reset after digest starts over", {{kFeed, "q"}, {kDigest, Sha1Of("q")}, {kReset, ""},
                                          {kDigest, kEmpty}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SHA1 sha;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case kFeed: sha.input(s.arg.data(), static_cast<int>(s.arg.size())); break;
        case kDigest: EXPECT_EQ(DigestHex(sha), s.arg); break;
        case kReset: sha.reset(); break;
      }
    }
  }
}

TEST(Sha1Test, BadArgumentsCorruptWithAWarningAndReadNothing) {
  testing::LogCapture capture;
  // The lowest level lets through anything the class logs, so the counts below would also catch
  // unexpected messages.
  testing::ScopedLogLevel level(core::library_log_level, log_level::kTrace);

  // A negative length would read far past this one-byte buffer if it were taken as a size.
  SHA1 negative;
  char one = 'a';
  negative.input(&one, -1);
  EXPECT_EQ(DigestHex(negative), "false");
  // Valid input does not repair a corrupted object, and it logs nothing more; only reset() makes
  // it usable again.
  negative.input("abc", 3);
  EXPECT_EQ(DigestHex(negative), "false");
  negative.reset();
  negative.input("abc", 3);
  EXPECT_EQ(DigestHex(negative), "a9993e364706816aba3e25717850c26c9cd0d89d");

  SHA1 null_data;
  null_data.input(nullptr, 5);
  EXPECT_EQ(DigestHex(null_data), "false");

  auto warnings = capture.Messages();
  // One warning comes from the negative length and one from the null pointer; the refused digests
  // and the later input add none.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, log_level::kWarning);
    EXPECT_EQ(w.component, "kova-core");
  }
  EXPECT_NE(warnings[0].text.find("-1"), std::string::npos) << warnings[0].text;

  capture.Clear();
  SHA1 null_empty;
  // A null pointer with length zero is a valid empty input: the digest is that of the empty
  // message and nothing is logged.
  null_empty.input(nullptr, 0);
  EXPECT_EQ(DigestHex(null_empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(capture.Count(), 0u);
}

}  // namespace
}  // namespace kova
