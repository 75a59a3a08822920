/*
 * Checks a resolver whose answers are scripted by name: set answers come back through the
 * dispatcher, held names wait until something settles them, and resolve, add and shutdown calls
 * are logged. Each test makes its first requests before RunAsync starts the loop, so no answer can
 * arrive during the setup. The recorder gathers the answers from the loop thread, and a successful
 * WaitFor(n) must come before they are read by index.
 */
#include "testing/net/fake_host_name_resolver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>

#include "common/dispatcher.h"
#include "net/error.h"
#include "testing/net/resolve_recorder.h"

namespace kova {
namespace testing {
namespace {

using AddressList = net::HostNameResolver::AddressList;
using CallKind = FakeHostNameResolver::CallKind;

class FakeHostNameResolverTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the loop stops while fake_ and recorder_,
  // which its handlers use, still exist.
  ~FakeHostNameResolverTest() override { dispatcher_.StopAndWait(false); }

  // Declared before fake_, which is built from it, and so destroyed after it.
  AsioDispatcher dispatcher_;
  FakeHostNameResolver fake_{dispatcher_};
  ResolveRecorder recorder_;
  const AddressList two_{boost::asio::ip::make_address("192.0.2.1"), boost::asio::ip::make_address("2001:db8::1")};
};

TEST_F(FakeHostNameResolverTest, ScriptedAnswersArePostedNeverInline) {
  const boost::system::error_code refused(ECONNREFUSED, boost::system::generic_category());
  fake_.SetAnswer("multi", two_);
  fake_.SetError("broken", refused);
  fake_.SetEmptyAnswer("empty");

  struct Case {
    const char* name;
    boost::optional<AddressList> addresses;
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"multi", two_, {}},
      {"broken", boost::none, refused},
      {"empty", AddressList{}, {}},
      {"unscripted", boost::none, boost::asio::error::host_not_found},
  };
  for (const auto& c : cases) fake_.Resolve(c.name, recorder_.Handler(c.name));
  EXPECT_EQ(recorder_.Count(), 0u);  // the dispatcher does not run yet

  // With a single loop thread the answers arrive in the order they were posted, which lets
  // answers[i] be compared with cases[i].
  dispatcher_.RunAsync(1);
  ASSERT_TRUE(recorder_.WaitFor(4));
  const auto answers = recorder_.Answers();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].name, cases[i].name);
    EXPECT_EQ(answers[i].addresses, cases[i].addresses);
    EXPECT_EQ(answers[i].error, cases[i].error);
    EXPECT_NE(answers[i].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(fake_.ResolveCount("multi"), 1u);
}

TEST_F(FakeHostNameResolverTest, HeldRequestsWaitForReleaseAddOrRemove) {
  fake_.SetAnswer("slow", two_);
  fake_.Hold("slow");
  fake_.Hold("added");
  fake_.Hold("removed");
  fake_.Resolve("slow", recorder_.Handler("slow"));
  fake_.Resolve("added", recorder_.Handler("added"));
  fake_.Resolve("removed", recorder_.Handler("removed"));
  dispatcher_.RunAsync(1);
  // The loop is running by now, so the silence comes from the holds and not from an idle
  // dispatcher.
  EXPECT_FALSE(recorder_.WaitFor(1, std::chrono::milliseconds(50)));
  EXPECT_EQ(fake_.HeldCount(), 3u);

  const auto one = boost::asio::ip::make_address("127.0.0.1");
  fake_.Add("added", one);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Answers()[0].addresses, AddressList{one});

  fake_.Remove("removed");
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.Answers()[1].error, boost::system::error_code(ECANCELED, boost::system::generic_category()));

  fake_.Release("slow");
  ASSERT_TRUE(recorder_.WaitFor(3));
  EXPECT_EQ(recorder_.Answers()[2].addresses, two_);
  EXPECT_EQ(fake_.HeldCount(), 0u);

  // Released: later requests are answered straight away again.
  fake_.Resolve("slow", recorder_.Handler("again"));
  ASSERT_TRUE(recorder_.WaitFor(4));
}

TEST_F(FakeHostNameResolverTest, ShutdownAnswersHeldAndLaterRequestsAndEveryCallIsRecorded) {
  fake_.Hold("h");
  fake_.Resolve("h", recorder_.Handler("held"));
  fake_.Add("h", two_);  // answers the held request
  // The hold on "h" outlasts the add: this second request is settled by Shutdown with ShutDown,
  // not with two_.
  fake_.Resolve("h", recorder_.Handler("held2"));
  fake_.Shutdown();
  fake_.Resolve("x", recorder_.Handler("late"));
  dispatcher_.RunAsync(1);
  ASSERT_TRUE(recorder_.WaitFor(3));
  const auto answers = recorder_.Answers();
  EXPECT_EQ(answers[0].addresses, two_);
  EXPECT_EQ(answers[1].error, net::error::ShutDown);
  EXPECT_EQ(answers[2].error, net::error::ShutDown);
  EXPECT_EQ(answers[2].addresses, boost::none);

  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  // Hold only scripts the fake and leaves no record, so the six calls above give five entries.
  const CallKind kinds[] = {CallKind::kResolve, CallKind::kAddList, CallKind::kResolve, CallKind::kShutdown,
                            CallKind::kResolve};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].kind, kinds[i]) << i;
  EXPECT_EQ(calls[1].addresses, two_);
  EXPECT_EQ(calls[4].name, "x");
}

}  // namespace
}  // namespace testing
}  // namespace kova
