/*
 * Runs NetNameResolver against real system lookups of "localhost" and compares the results with
 * what getent prints. Most tests make their calls before the loop starts, which keeps the query in
 * flight while an Add, Remove, Shutdown or destruction overtakes it. Handlers show what callers
 * receive; the trace log shows what they cannot see, such as how many queries were started or how
 * a late answer was dropped. The log texts are therefore part of what these tests pin down, and
 * changing a message in the resolver breaks them.
 */
#include "net/host_name_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "common/dispatcher.h"
#include "net/error.h"
#include "net/log.h"
#include "net/resolver.h"
#include "testing/log_capture.h"
#include "testing/net/resolve_recorder.h"

namespace kova {
namespace net {
namespace {

using testing::LogCapture;
using testing::ResolveRecorder;
using testing::ScopedLogLevel;
using AddressList = HostNameResolver::AddressList;

// The stream addresses the system resolver gives for `name`, in its order, as getent prints them.
AddressList GetentStreamAddresses(const std::string& name) {
  AddressList addresses;
  const std::string command = "getent ahosts " + name;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen gives the same empty list as an unknown name; the first test asserts that the
  // list for "localhost" is not empty before it relies on it.
  if (pipe == nullptr) return addresses;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string address, kind;
    in >> address >> kind;
    // getent prints an address once for each socket type, so keeping the STREAM lines leaves one
    // entry per address, still in the system's order.
    if (kind == "STREAM") addresses.push_back(boost::asio::ip::make_address(address));
  }
  pclose(pipe);
  return addresses;
}

class NetNameResolverTest : public ::testing::Test {
 protected:
  // Trace level has to be on before a test calls the resolver, because the "Querying" and "Not
  // adding" lines are counted.
  NetNameResolverTest() : level_(library_log_level, kova::log_level::kTrace) {}
  // Stops the loop before recorder_ and resolver_ are destroyed, so no handler can reach a dead
  // member.
  ~NetNameResolverTest() override { dispatcher_.StopAndWait(false); }

  // Runs the loop only now, so queries started before stay in flight until here.
  void StartLoop() { dispatcher_.RunAsync(1); }
  // Lets the loop finish everything pending (late system answers included), then stop.
  void DrainLoop() { dispatcher_.StopAndWait(false); }

  LogCapture capture_;
  ScopedLogLevel level_;
  AsioDispatcher dispatcher_;
  // Held by pointer so that a test can destroy it while a query is in flight. The 4 is the number
  // that shows up in the log texts as "NetNameResolver[4]".
  std::unique_ptr<NetNameResolver> resolver_{new NetNameResolver(4, dispatcher_, dispatcher_.io_service())};
  ResolveRecorder recorder_;
};

TEST_F(NetNameResolverTest, AnswersLikeTheSystemResolverOnADispatcherThread) {
  const AddressList expected = GetentStreamAddresses("localhost");
  ASSERT_FALSE(expected.empty());

  resolver_->Resolve("localhost", recorder_.Handler("name"));
  resolver_->Resolve("127.0.0.1", recorder_.Handler("literal"));
  // Nothing runs inside the calls, nor before the dispatcher runs.
  EXPECT_EQ(recorder_.Count(), 0u);
  StartLoop();
  ASSERT_TRUE(recorder_.WaitFor(2));

  for (const auto& answer : recorder_.Answers()) {
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_FALSE(answer.error) << answer.error.message();
    ASSERT_TRUE(answer.addresses);
    if (answer.tag == "name") {
      EXPECT_EQ(answer.name, "localhost");
      EXPECT_EQ(*answer.addresses, expected);
    } else {
      EXPECT_EQ(answer.name, "127.0.0.1");
      EXPECT_EQ(*answer.addresses, AddressList{boost::asio::ip::make_address("127.0.0.1")});
    }
  }
}

TEST_F(NetNameResolverTest, OneQueryPerNameInFlightAndNoCaching) {
  resolver_->Resolve("localhost", recorder_.Handler("first"));
  resolver_->Resolve("localhost", recorder_.Handler("second"));
  // Started only after both requests, so the first answer cannot slip in between them and cause a
  // second query.
  StartLoop();
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(capture_.CountText("NetNameResolver[4] Querying 'localhost'"), 1u);
  const auto answers = recorder_.Answers();
  EXPECT_EQ(answers[0].tag, "first");
  EXPECT_EQ(answers[1].tag, "second");
  EXPECT_EQ(answers[0].addresses, answers[1].addresses);

  // The first answer is out: the next request queries again.
  resolver_->Resolve("localhost", recorder_.Handler("third"));
  ASSERT_TRUE(recorder_.WaitFor(3));
  EXPECT_EQ(capture_.CountText("NetNameResolver[4] Querying 'localhost'"), 2u);
}

TEST_F(NetNameResolverTest, AddWithNobodyWaitingKeepsNothing) {
  // An address from the documentation range, which a real lookup of "localhost" is not expected to
  // return, so an answer that came from the add would stand out.
  const auto added = boost::asio::ip::make_address("192.0.2.1");
  resolver_->Add("localhost", added);
  resolver_->Resolve("localhost", recorder_.Handler("a"));
  StartLoop();
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(capture_.CountText("NetNameResolver[4] Querying 'localhost'"), 1u);
  EXPECT_EQ(recorder_.Answers()[0].addresses, GetentStreamAddresses("localhost"));
}

TEST_F(NetNameResolverTest, AddWhileQueryInFlightAnswersAndDropsTheLateSystemAnswer) {
  const auto added = boost::asio::ip::make_address("192.0.2.7");
  resolver_->Resolve("localhost", recorder_.Handler("a"));
  resolver_->Resolve("localhost", recorder_.Handler("b"));
  resolver_->Add("localhost", added);
  StartLoop();
  ASSERT_TRUE(recorder_.WaitFor(2));
  for (const auto& answer : recorder_.Answers()) {
    EXPECT_EQ(answer.addresses, AddressList{added});
    EXPECT_FALSE(answer.error);
  }
  // Add has answered both waiters, but the system query is still to complete. Draining lets it
  // finish, so the count below would show a second call of a handler, and the dropped answer is
  // already in the log.
  DrainLoop();
  EXPECT_EQ(recorder_.Count(), 2u);
  // The message lists the addresses that the system gave and not the added one, so the text is
  // built from getent's output.
  const std::string late = "NetNameResolver[4] Not adding mapping update from 'localhost' to '" +
                           value_to_string(GetentStreamAddresses("localhost")) + "' due to caching policy";
  EXPECT_EQ(capture_.CountText(late), 1u);
}

TEST_F(NetNameResolverTest, RemoveWhileQueryInFlightCancelsAtOnce) {
  resolver_->Resolve("localhost", recorder_.Handler("a"));
  resolver_->Remove("localhost");
  StartLoop();
  ASSERT_TRUE(recorder_.WaitFor(1));
  const auto answer = recorder_.Answers()[0];
  EXPECT_EQ(answer.addresses, boost::none);
  EXPECT_EQ(answer.error, boost::system::error_code(ECANCELED, boost::system::generic_category()));
  DrainLoop();
  // The removal answered the waiter, so the system's answer finds nobody to give it to and is only
  // logged.
  EXPECT_EQ(capture_.CountText("Not adding mapping update from 'localhost'"), 1u);
}

TEST_F(NetNameResolverTest, EmptyNameFailsInTheNetdbCategory) {
  resolver_->Resolve("", recorder_.Handler("empty"));
  EXPECT_EQ(recorder_.Count(), 0u);
  StartLoop();
  ASSERT_TRUE(recorder_.WaitFor(1));
  const auto answer = recorder_.Answers()[0];
  EXPECT_EQ(answer.addresses, boost::none);
  EXPECT_TRUE(answer.error);
  // Categories are compared by address, as Boost identifies them by object. The error value itself
  // is left open; only its source is pinned.
  EXPECT_EQ(&answer.error.category(), &boost::asio::error::get_netdb_category());
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

TEST_F(NetNameResolverTest, DestroyedWithQueryInFlightCallsNothing) {
  resolver_->Resolve("localhost", recorder_.Handler("a"));
  // The query's completion still runs on the loop after this. It must notice that the resolver is
  // gone, call no handler and leave just the log line checked below.
  resolver_.reset();
  StartLoop();
  DrainLoop();
  EXPECT_EQ(recorder_.Count(), 0u);
  EXPECT_EQ(capture_.CountText("NetNameResolver[4] Ignoring resolve handler for 'localhost' - already destroyed"), 1u);
}

// Shutdown with a query in flight: the waiter gets "Shut down" at once, later requests are refused
// with it, and the cancelled query finds no entry when it completes.
TEST(NetNameResolverShutdown, AnswersWaitersAndRefusesLaterRequests) {
  ScopedLogLevel level(library_log_level, kova::log_level::kTrace);
  // The system query runs on asio's own resolver thread; when it has already finished as the
  // cancel comes, its (successful) answer arrives instead of the abort. Fresh loops until the
  // abort is seen; every attempt must still answer correctly.
  bool saw_abort = false;
  for (int attempt = 0; attempt < 20 && !saw_abort; ++attempt) {
    LogCapture capture;
    AsioDispatcher dispatcher;
    ResolveRecorder recorder;
    {
      NetNameResolver resolver(9, dispatcher, dispatcher.io_service());
      resolver.Resolve("localhost", recorder.Handler("waiting"));
      resolver.Shutdown();
      resolver.Resolve("localhost", recorder.Handler("late"));
      EXPECT_EQ(recorder.Count(), 0u);  // posted, never inline
      dispatcher.RunAsync(1);
      ASSERT_TRUE(recorder.WaitFor(2));
      // Stopping inside the scope lets the cancelled query complete while the resolver still
      // exists. After its destruction the completion would log "already destroyed" instead of one
      // of the two texts counted below.
      dispatcher.StopAndWait(false);
    }
    const auto answers = recorder.Answers();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.addresses, boost::none);
      EXPECT_EQ(answer.error, error::ShutDown);
      EXPECT_EQ(answer.error.message(), "Shut down");
      EXPECT_STREQ(answer.error.category().name(), "kova.net");
      // The code made inside libkova-net carries the very category object the test sees.
      EXPECT_EQ(&answer.error.category(), &error::get_category());
    }
    // Shutdown answers the waiter before the late request is even made, and one loop thread keeps
    // that order.
    EXPECT_EQ(answers[0].tag, "waiting");
    const size_t aborted = capture.CountText("NetNameResolver[9] No entry 'localhost'");
    const size_t completed = capture.CountText("NetNameResolver[9] Inactive - ignoring mapping update from 'localhost'");
    // Each attempt ends in exactly one of two ways: the abort finds no entry, or a finished answer
    // meets an inactive resolver. Only the first ends the retries.
    EXPECT_EQ(aborted + completed, 1u);
    saw_abort = aborted == 1;
  }
  EXPECT_TRUE(saw_abort);
}

TEST(NetNameResolverConcurrency, ResolveAndShutdownFromTwoThreads) {
  AsioDispatcher dispatcher;
  // Two loop threads let handlers run side by side, so nothing below relies on the order of the
  // answers.
  dispatcher.RunAsync(2);
  ResolveRecorder recorder;
  constexpr int kRequests = 200;
  {
    NetNameResolver resolver(11, dispatcher, dispatcher.io_service());
    // Lets the stopping thread wait until 50 of the 200 requests are out, so that the shutdown
    // falls among the requests and not before them.
    std::atomic<int> issued{0};
    std::thread resolving([&] {
      for (int i = 0; i < kRequests; ++i) {
        resolver.Resolve(i % 2 ? "localhost" : "127.0.0.1", recorder.Handler(std::to_string(i)));
        issued.fetch_add(1);
      }
    });
    std::thread stopping([&] {
      while (issued.load() < kRequests / 4) std::this_thread::yield();
      resolver.Shutdown();
    });
    resolving.join();
    stopping.join();
    // Made after both threads are joined, so it surely follows the shutdown. It is the only
    // request whose outcome is fixed; the others may be answered or refused, depending on timing.
    resolver.Resolve("localhost", recorder.Handler("after"));
    ASSERT_TRUE(recorder.WaitFor(kRequests + 1));
    dispatcher.StopAndWait(false);
  }
  // Every handler ran exactly once; the one after the shutdown was refused with ShutDown.
  const auto answers = recorder.Answers();
  EXPECT_EQ(answers.size(), static_cast<size_t>(kRequests + 1));
  std::set<std::string> tags;
  for (const auto& answer : answers) {
    tags.insert(answer.tag);
    if (answer.tag == "after") {
      EXPECT_EQ(answer.error, error::ShutDown);
    }
  }
  // Each request has its own tag, so a handler that ran twice would make the set smaller than the
  // list. 201 answers with 201 different tags mean one answer for each request.
  EXPECT_EQ(tags.size(), answers.size());
}

}  // namespace
}  // namespace net
}  // namespace kova
