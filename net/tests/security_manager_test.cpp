/*
 * Checks how NetSecurityManager stores client and server contexts, by id and as defaults, and when
 * it runs the callback for server contexts. Register() installs a callback that appends the id it
 * receives to calls_; the tests then swap contexts built by WithCert() and compare calls_ and the
 * captured log with what the swap should cause. The callback is expected when a stored server
 * certificate is removed or gives way to an unequal one, not when a first certificate arrives or
 * an equal one replaces it. The later tests cover replacing and dropping the callback, calls back
 * into the manager, exceptions and concurrent use.
 */
#include "net/security_manager.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/log.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"

namespace kova {
namespace net {
namespace {

using kova::testing::CertFactory;
using kova::testing::IdentityBuilder;
using kova::testing::LogCapture;
using kova::testing::PeerOptions;
using kova::testing::PolicyBuilder;
using kova::testing::ScopedLogLevel;
using kova::testing::TestCert;
using ContextPtr = boost::intrusive_ptr<SecurityContext>;

// The static pointer is set on the first call and not deleted, so the reference stays valid until
// the process ends.
const TestCert& CertX() {
  static const TestCert* c = new TestCert(CertFactory::SelfSigned(PeerOptions()));
  return *c;
}

// Uses the same default PeerOptions as CertX(), so a difference between the two comes from
// SelfSigned() making a new certificate on each call. The X to Y cases need the two to compare
// unequal.
const TestCert& CertY() {
  static const TestCert* c = new TestCert(CertFactory::SelfSigned(PeerOptions()));
  return *c;
}

// A context presenting `cert` (a fresh certificate object each time), or none.
ContextPtr WithCert(const TestCert* cert) {
  // A null cert still gives a real context, one whose get_certificate() is empty. That is a
  // different case from an empty ContextPtr, which removes an entry.
  if (!cert) return PolicyBuilder()->release();
  return IdentityBuilder(*cert)->release();
}

class NetSecurityManagerTest : public ::testing::Test {
 protected:
  void Register() {
    manager_.register_server_ctx_update_cb([this](const std::string& id) { calls_.push_back(id); });
  }

  NetSecurityManager manager_{7};
  // Declared after manager_ and therefore destroyed before it, so the callback from Register()
  // must not run while the manager is being destroyed.
  std::vector<std::string> calls_;
};

TEST_F(NetSecurityManagerTest, NewManagerHasDefaultsOnly) {
  ContextPtr client = manager_.default_client_context();
  ContextPtr server = manager_.default_server_context();
  ASSERT_TRUE(client);
  ASSERT_TRUE(server);
  EXPECT_NE(client, server);
  EXPECT_FALSE(client->get_certificate());
  EXPECT_FALSE(server->get_certificate());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server->ssl_context().native_handle()), TLS1_2_VERSION);
  // The empty id and "default" are looked up like other ids; neither is an alias for the default
  // contexts.
  for (const char* id : {"", "a", "default"}) {
    EXPECT_FALSE(manager_.get_client_context(id)) << id;
    EXPECT_FALSE(manager_.get_server_context(id)) << id;
  }
  // A second read has to return the same object, not one made afresh per call.
  EXPECT_EQ(manager_.default_client_context(), client);
}

TEST_F(NetSecurityManagerTest, CreationAndDestructionTraceLines) {
  LogCapture capture;
  ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
  {
    // The inner scope ends the manager's life before the messages are read; without it the two
    // destruction lines would be missing.
    NetSecurityManager manager(42);
  }
  std::vector<std::string> lines;
  for (const auto& m : capture.Messages()) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The id 42 keeps
    // these lines apart from those of the fixture's own manager, which has id 7.
    if (m.text.rfind("NetSecurityManager[42]", 0) == 0) lines.push_back(m.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"NetSecurityManager[42] is being created", "NetSecurityManager[42] is created",
                                             "NetSecurityManager[42] is being destroyed",
                                             "NetSecurityManager[42] is destroyed"}));
}

TEST_F(NetSecurityManagerTest, ClientContextsById) {
  Register();
  ContextPtr c = WithCert(&CertX());
  manager_.reset_client_context("a", c);
  EXPECT_EQ(manager_.get_client_context("a"), c);
  // Ids are compared exactly: a change of case or a trailing space makes a different id.
  EXPECT_FALSE(manager_.get_client_context("A"));
  EXPECT_FALSE(manager_.get_client_context("a "));
  // Client and server contexts are kept apart, so the same id can be set in one and absent in the
  // other.
  EXPECT_FALSE(manager_.get_server_context("a"));
  manager_.reset_client_context("a", ContextPtr());
  EXPECT_FALSE(manager_.get_client_context("a"));
  ContextPtr d = WithCert(nullptr);
  manager_.default_client_context(d);
  EXPECT_EQ(manager_.default_client_context(), d);
  // The callback was registered at the start, so this shows that neither replacing nor removing
  // client contexts triggers it.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(NetSecurityManagerTest, ServerContextReplacementRunsCallbackOnIdentityChange) {
  Register();
  LogCapture capture;
  ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
  const std::string line = "NetSecurityManager[7] Executing invalidation callback for context 's'";

  ContextPtr c1 = WithCert(&CertX());
  manager_.reset_server_context("s", c1);  // a new id
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(manager_.get_server_context("s"), c1);

  ContextPtr c2 = WithCert(&CertY());
  // X gives way to Y under an id that already exists, which is the first step here that must run
  // the callback.
  manager_.reset_server_context("s", c2);
  EXPECT_EQ(calls_, std::vector<std::string>{"s"});
  EXPECT_EQ(capture.CountText(line), 1u);
  auto found = capture.FindText(line);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->level, log_level::kDebug);
  EXPECT_EQ(found->text, line);

  ContextPtr c3 = WithCert(&CertY());  // another object, an equal certificate
  // Makes sure the next step is meaningful: with two distinct certificate objects, a silent
  // callback shows that the comparison goes by content and not by pointer.
  ASSERT_NE(c3->get_certificate().get(), c2->get_certificate().get());
  manager_.reset_server_context("s", c3);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(manager_.get_server_context("s"), c3);

  // Removing a context that had a certificate counts as a change, so the id is reported a second
  // time.
  manager_.reset_server_context("s", ContextPtr());
  EXPECT_EQ(calls_, (std::vector<std::string>{"s", "s"}));
  EXPECT_FALSE(manager_.get_server_context("s"));

  manager_.reset_server_context("s", ContextPtr());  // nothing to remove
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(capture.CountText(line), 2u);
}

TEST_F(NetSecurityManagerTest, WhichReplacementsCount) {
  // old certificate -> new certificate: whether the callback runs.
  struct Case {
    const char* name;
    const TestCert* old_cert;
    const TestCert* new_cert;
    // When set, the second step passes an empty ContextPtr and new_cert is not used.
    bool remove;
    bool runs;
  } cases[] = {
      {"NoneToNone", nullptr, nullptr, false, false},
      {"NoneToX", nullptr, &CertX(), false, false},
      {"NoneRemoved", nullptr, nullptr, true, false},
      {"XToNone", &CertX(), nullptr, false, true},
      {"XToY", &CertX(), &CertY(), false, true},
      {"XToX", &CertX(), &CertX(), false, false},
      {"XRemoved", &CertX(), nullptr, true, true},
  };
  Register();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Each row has its own name and so a fresh id. This first store is therefore silent, and
    // calls_ shows the effect of the second one alone.
    manager_.reset_server_context(c.name, WithCert(c.old_cert));
    manager_.reset_server_context(c.name, c.remove ? ContextPtr() : WithCert(c.new_cert));
    EXPECT_EQ(calls_, c.runs ? std::vector<std::string>{c.name} : std::vector<std::string>{});

    // The default server context follows the same rule, with the id "".
    calls_.clear();
    // The removal rows are left out for the default context, which this test replaces but does not
    // empty.
    if (c.remove) continue;
    // The default still holds the previous row's certificate, so this setup step can run the
    // callback itself: after XToY it holds Y, and putting X back for XToX is a change. Hence
    // calls_ is cleared again and the log capture starts only afterwards.
    manager_.default_server_context(WithCert(c.old_cert));
    calls_.clear();
    LogCapture capture;
    ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
    manager_.default_server_context(WithCert(c.new_cert));
    EXPECT_EQ(calls_, c.runs ? std::vector<std::string>{""} : std::vector<std::string>{});
    EXPECT_EQ(capture.CountText("NetSecurityManager[7] Executing invalidation callback for default context"),
              c.runs ? 1u : 0u);
  }
}

TEST_F(NetSecurityManagerTest, WithoutCallbackNothingIsLogged) {
  LogCapture capture;
  ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
  manager_.reset_server_context("s", WithCert(&CertX()));
  manager_.reset_server_context("s", WithCert(&CertY()));
  manager_.default_server_context(WithCert(&CertX()));
  manager_.default_server_context(WithCert(&CertY()));
  manager_.reset_server_context("s", ContextPtr());
  EXPECT_EQ(capture.CountText("Executing invalidation callback"), 0u);

  // An empty function switches the invalidation off again.
  Register();
  manager_.register_server_ctx_update_cb(std::function<void(const std::string&)>());
  manager_.reset_server_context("t", WithCert(&CertX()));
  // With a callback in place this X to Y swap would be reported, so the empty calls_ shows that
  // the empty function took effect.
  manager_.reset_server_context("t", WithCert(&CertY()));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(capture.CountText("Executing invalidation callback"), 0u);
}

TEST_F(NetSecurityManagerTest, OnlyTheLastCallbackRuns) {
  std::vector<std::string> a, b;
  manager_.register_server_ctx_update_cb([&](const std::string& id) { a.push_back(id); });
  // Registering replaces the earlier callback instead of adding to a list.
  manager_.register_server_ctx_update_cb([&](const std::string& id) { b.push_back(id); });
  manager_.reset_server_context("s", WithCert(&CertX()));
  manager_.reset_server_context("s", WithCert(&CertY()));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b, std::vector<std::string>{"s"});
}

TEST_F(NetSecurityManagerTest, DestroyingManagerDropsCallbackUncalled) {
  auto calls = std::make_shared<int>(0);
  std::weak_ptr<int> watch = calls;
  {
    NetSecurityManager manager(1);
    manager.register_server_ctx_update_cb([calls](const std::string&) { ++*calls; });
    // Drops the test's own reference, leaving the copy captured by the stored callback as the last
    // owner. From here watch expires exactly when the manager lets go of the callback.
    calls.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(NetSecurityManagerTest, CallbackMayReadTheManager) {
  ContextPtr seen;
  ContextPtr replacement = WithCert(&CertY());
  manager_.register_server_ctx_update_cb([&](const std::string& id) {
    // The new context is already stored when the callback runs, so reading the id here gives the
    // replacement and not the old context.
    seen = manager_.get_server_context(id);
    // Writing from the callback must not deadlock either.
    manager_.reset_client_context(id, manager_.default_client_context());
  });
  manager_.reset_server_context("s", WithCert(&CertX()));
  manager_.reset_server_context("s", replacement);
  EXPECT_EQ(seen, replacement);
  EXPECT_EQ(manager_.get_client_context("s"), manager_.default_client_context());
}

TEST_F(NetSecurityManagerTest, ThrowingCallbackLeavesContextStored) {
  manager_.register_server_ctx_update_cb([](const std::string&) { throw std::runtime_error("callback failed"); });
  manager_.reset_server_context("s", WithCert(&CertX()));
  ContextPtr c2 = WithCert(&CertY());
  // The exception passes through reset_server_context() to the caller, but the new context was
  // stored before the callback ran and is not rolled back.
  EXPECT_THROW(manager_.reset_server_context("s", c2), std::runtime_error);
  EXPECT_EQ(manager_.get_server_context("s"), c2);
  // The manager stays usable: its lock was not held by the throwing callback.
  manager_.register_server_ctx_update_cb(std::function<void(const std::string&)>());
  manager_.reset_server_context("s", ContextPtr());
  EXPECT_FALSE(manager_.get_server_context("s"));
}

TEST_F(NetSecurityManagerTest, ConcurrentReadersAndWriter) {
  std::vector<ContextPtr> pool;
  // The pool alternates Y, X, Y, X, and index 3 wraps round to 0 as X to Y, so each step of the
  // writer loop after the first changes the certificate.
  for (int i = 0; i < 4; ++i) pool.push_back(WithCert(i % 2 ? &CertX() : &CertY()));
  std::atomic<int> callbacks{0};
  manager_.register_server_ctx_update_cb([&](const std::string&) { callbacks.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> seen{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        // Odd-numbered threads read the client context and even-numbered ones the server context,
        // four of each.
        ContextPtr c = (t % 2) ? manager_.get_client_context("c") : manager_.get_server_context("s");
        // Reads through the returned pointer, which must keep its context alive even if the writer
        // has replaced it in the meantime.
        if (c && c->get_certificate()) seen.fetch_add(1);
        ContextPtr d = manager_.default_server_context();
        if (!d) ADD_FAILURE() << "empty default";
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const ContextPtr& c = pool[i % pool.size()];
    manager_.reset_client_context("c", c);
    manager_.reset_server_context("s", c);
    manager_.default_server_context(c);
  }
  // The readers loop until they see this flag, so it has to be set before the joins or they would
  // not return.
  stop = true;
  for (auto& r : readers) r.join();
  // By the replacement rule, "s" and the default each change 1999 times in 2000 rounds; the test
  // asserts only that the callback ran at all.
  EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
}  // namespace net
}  // namespace kova
