/*
 * Checks which messages the logger makes, what a sink receives and that lines from several threads
 * stay whole. TEST_LOG goes through the real KOVA_LOG macro with a threshold owned by this file,
 * and a LogCapture created beforehand collects the results. Two tests call SetSink themselves: one
 * installs a sink that throws, the other selects the stderr sink inside a child process and parses
 * that child's output.
 */
#include "platform/logging/logger.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_capture.h"

namespace kova {
namespace {

// Being atomic, it selects the LogEnabled overload that loads the threshold. At 4, info passes and
// debug does not.
std::atomic<int> test_library_level{4};

#define TEST_LOG(level) KOVA_LOG(test_library_level, level, "kova-test")

TEST(LoggerTest, ThresholdTableDecidesWhenAMessageIsMade) {
  // Thresholds 0 and 7 lie just outside levels 1 to 6, so "nothing passes" and "everything passes"
  // are covered too.
  for (int library = 0; library <= 7; ++library) {
    for (int global = 0; global <= 7; ++global) {
      for (int level = 1; level <= 6; ++level) {
        testing::LogCapture capture(global);
        testing::ScopedLogLevel scoped(test_library_level, library);
        TEST_LOG(level).put("message");
        // Both thresholds must reach the level: library 3 with global 5 makes a level 3 message
        // but no level 4 one.
        bool expected = library >= level && global >= level;
        EXPECT_EQ(capture.Count(), expected ? 1u : 0u)
            << "library " << library << " global " << global << " level " << level;
      }
    }
  }
}

TEST(LoggerTest, DisabledMessageDoesNotEvaluateItsArguments) {
  testing::LogCapture capture(log_level::kInfo);
  int evaluated = 0;
  auto side_effect = [&]() { ++evaluated; return "x"; };
  // Debug is 5 and the library threshold 4, so the whole chain, side_effect() included, sits in
  // the branch not taken.
  TEST_LOG(log_level::kDebug).put("%s", side_effect());
  EXPECT_EQ(evaluated, 0);
  TEST_LOG(log_level::kInfo).put("%s", side_effect());
  EXPECT_EQ(evaluated, 1);
}

TEST(LoggerTest, MacroBindsElseToTheCallersIf) {
  testing::LogCapture capture;
  bool else_ran = false;
  // The macro brings its own else, so the one below pairs with if (false). With a bare if in the
  // macro it would pair with that and be skipped.
  if (false)
    TEST_LOG(log_level::kInfo).put("never");
  else
    else_ran = true;
  EXPECT_TRUE(else_ran);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(LoggerTest, CaptureRecordsEveryField) {
  testing::LogCapture capture;
  TEST_LOG(log_level::kError).entid("conn-7").tag("errorCode:CMN50").put("failed %d of %s", 3, "five");
  TEST_LOG(log_level::kWarning).tag("ERR_ONLY_TAG").put();
  auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, log_level::kError);
  EXPECT_EQ(messages[0].component, "kova-test");
  EXPECT_EQ(messages[0].entid, "conn-7");
  EXPECT_EQ(messages[0].tag, "errorCode:CMN50");
  EXPECT_EQ(messages[0].text, "failed 3 of five");
  EXPECT_EQ(messages[1].tag, "ERR_ONLY_TAG");
  EXPECT_EQ(messages[1].text, "");
  ASSERT_TRUE(capture.FindTag("errorCode:CMN50"));
  EXPECT_EQ(capture.FindText("of five")->entid, "conn-7");
}

TEST(LoggerTest, LongMessagesAreNotTruncated) {
  testing::LogCapture capture;
  // With the two brackets this makes 5002 characters, past the 512-byte stack buffer, so put has
  // to format a second time on the heap.
  std::string big(5000, 'z');
  TEST_LOG(log_level::kInfo).put("<%s>", big.c_str());
  EXPECT_EQ(capture.Messages().at(0).text, "<" + big + ">");
}

TEST(LoggerTest, OnlyTheFirstPutOfAnObjectEmits) {
  testing::LogCapture capture;
  Logger logger(log_level::kInfo);
  logger.s2comp("kova-test").put("one");
  // The first put set emitted_, so this one returns before formatting.
  logger.put("two");
  EXPECT_EQ(capture.Count(), 1u);
}

class ThrowingSink : public LogSink {
 public:
  void Write(const LogRecord&) override { throw std::runtime_error("sink broke"); }
};

TEST(LoggerTest, ThrowingSinkNeverReachesTheCaller) {
  int saved = Logger::logLevel.load();
  auto previous = Logger::SetSink(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(TEST_LOG(log_level::kInfo).put("boom"));
  Logger::SetSink(previous);
  Logger::logLevel.store(saved);
}

TEST(LoggerTest, EightThreadsGiveWholeLinesOnStderr) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto child = testing::RunInChild([] {
    Logger::SetSink(nullptr);  // the stderr sink
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has its own letter and length: thread 2 sends "2:" and 102 times 'c', so
        // mixed lines would not match.
        std::string payload(100 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) TEST_LOG(log_level::kInfo).tag("T").put("%d:%s", t, payload.c_str());
      });
    }
    for (auto& th : threads) th.join();
  });
  ASSERT_TRUE(child.ExitedWith(0)) << child.output;
  std::istringstream lines(child.output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The text holds no space, so everything after the last one is the message text.
    auto colon = line.rfind(' ');
    ASSERT_NE(colon, std::string::npos) << line;
    std::string text = line.substr(colon + 1);
    int t = text[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(text, std::to_string(t) + ":" + std::string(100 + t, static_cast<char>('a' + t))) << line;
    EXPECT_NE(line.find("INFO [kova-test] [T]"), std::string::npos) << line;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace kova
