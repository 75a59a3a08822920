/*
 * Checks how call contexts travel in a message envelope and how they copy. Client contexts are
 * filled, packed into a message and unpacked into a server context that must hold the same headers
 * and context string. Hand-built messages then cover what packing does not produce, such as
 * repeated keys and entries lacking a key or value, along with the log line each outcome leaves.
 * The remaining tests cover merging into a filled context, independent copies, and the peer
 * endpoint and certificate a server context carries.
 */
#include "rpc/context.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using Headers = BaseContext::Headers;

// A null key or value leaves that field unset, which makes the entry incomplete. An empty string
// still sets the field, so the two cases stay distinct when unpacked.
void AddEntry(KovaRpcMessage& message, const char* key, const char* value) {
  ostrim::kova::rpc::HeaderMsg* entry = message.mutable_header()->add_header();
  if (key) entry->set_key(key);
  if (value) entry->set_value(value);
}

// Packing: what a client context leaves in its first envelope.
TEST(ContextTest, PackAndCopyCases) {
  struct Case {
    const char* name;
    std::function<void(ClientContext&)> fill;
    // False only for the untouched context: a context string without any header is enough to
    // create the part.
    bool has_headers_part;
    Headers entries;
    const char* context_string;  // null: field absent
  };
  const std::vector<Case> cases = {
      {"default context", [](ClientContext&) {}, false, {}, nullptr},
      {"context string alone", [](ClientContext& c) { c.set_context("ctx"); }, true, {}, "ctx"},
      {"add replaces", [](ClientContext& c) { c.Add("a", "1"); c.Add("a", "2"); }, true, {{"a", "2"}}, nullptr},
      {"empty value", [](ClientContext& c) { c.Add("a", ""); }, true, {{"a", ""}}, nullptr},
      {"headers and string",
       [](ClientContext& c) {
         c.Add("a", "1");
         c.Add("b", "2");
         c.set_context("s");
       },
       true,
       {{"a", "1"}, {"b", "2"}},
       "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientContext context;
    c.fill(context);
    KovaRpcMessage message;
    EXPECT_TRUE(context.PackTo(message));
    EXPECT_EQ(c.has_headers_part, message.frame_header().has_header());
    Headers packed;
    // When the part is absent, protobuf returns an empty default message here, so the loop runs
    // zero times and packed stays empty.
    for (const auto& entry : message.header().header()) {
      EXPECT_TRUE(entry.has_key() && entry.has_value());
      packed.emplace(entry.key(), entry.value());
    }
    EXPECT_EQ(c.entries, packed);
    EXPECT_EQ(c.context_string != nullptr, message.header().has_context());
    // Comparing a null char pointer with a string is undefined, so the text is compared only where
    // the row expects one.
    if (c.context_string) {
      EXPECT_EQ(c.context_string, message.header().context());
    }

    // The packed message unpacks to an equal context.
    ServerContext back;
    EXPECT_TRUE(back.UnpackFrom(message));
    EXPECT_EQ(context.headers(), back.headers());
    EXPECT_EQ(context.context(), back.context());
  }
}

TEST(ContextTest, CopiesAreIndependentAndSelfAssignmentKeepsAll) {
  ClientContext original;
  original.Add("a", "1");
  original.set_context("s");
  ClientContext copy(original);
  // Changes the copy in three ways, an overwritten key, a new key and another string, so that
  // sharing any of them with the original would show.
  copy.Add("a", "changed");
  copy.Add("b", "2");
  copy.set_context("t");
  EXPECT_EQ((Headers{{"a", "1"}}), original.headers());
  EXPECT_EQ("s", original.context());

  // The reference makes both sides of the assignment the same object, so an operator that cleared
  // its target before copying would lose everything.
  ClientContext& alias = original;
  original = alias;
  EXPECT_EQ((Headers{{"a", "1"}}), original.headers());
  EXPECT_EQ("s", original.context());

  // Assignment replaces the old content: "a" goes from "1" to "changed", "b" appears and the
  // string turns from "s" to "t".
  original = copy;
  EXPECT_EQ(copy.headers(), original.headers());
  EXPECT_EQ("t", original.context());
}

TEST(ContextTest, UnpackCases) {
  // Opens the library's level to trace for the whole table, so that the success line looked up
  // below can reach the capture.
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  struct Entry {
    const char* key;
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* context_string;
    bool ok;
    Headers result;
    const char* result_context;
  };
  // Repeated keys resolve the opposite way from Add: unpacking a=1 then a=2 keeps "1", while
  // adding them in that order keeps "2".
  const std::vector<Case> cases = {
      {"no headers part", {}, nullptr, true, {}, ""},
      {"first occurrence wins", {{"a", "1"}, {"a", "2"}}, nullptr, true, {{"a", "1"}}, ""},
      {"empty value accepted", {{"a", ""}}, "c", true, {{"a", ""}}, "c"},
      // Entries before the incomplete one stay applied; the context string is not read.
      {"value missing", {{"a", "1"}, {"b", nullptr}, {"c", "3"}}, "c", false, {{"a", "1"}}, ""},
      {"key missing", {{nullptr, "1"}}, nullptr, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KovaRpcMessage message;
    for (const Entry& e : c.entries) AddEntry(message, e.key, e.value);
    if (c.context_string) message.mutable_header()->set_context(c.context_string);
    // Created anew for each row and before the unpacking, so a line logged by an earlier row
    // cannot satisfy this one's checks.
    LogCapture logs;
    ServerContext context;
    EXPECT_EQ(c.ok, context.UnpackFrom(message));
    EXPECT_EQ(c.result, context.headers());
    EXPECT_EQ(c.result_context, context.context());
    auto failure = logs.FindTag("errorCode:RPC150");
    // The tagged error must appear exactly when unpacking fails; a stray one on success fails the
    // row too.
    EXPECT_EQ(!c.ok, failure.has_value());
    if (failure) {
      EXPECT_EQ(log_level::kError, failure->level);
      EXPECT_EQ("kova-rpc", failure->component);
      // The text is matched in two halves around the quoted part, so the check holds for both
      // kinds of incomplete entry.
      EXPECT_NE(std::string::npos, failure->text.find("Context: Unpacking failure - header '"));
      EXPECT_NE(std::string::npos, failure->text.find("' is incomplete"));
    } else {
      EXPECT_TRUE(logs.FindText("Context: Successfully unpacked").has_value());
    }
  }
}

// Unpacking merges into what the target already holds. Here "a" is "old" locally and "new" in the
// message; the call still returns true and "old" stays.
TEST(ContextTest, HeaderAlreadyInContextKeepsItsValue) {
  ClientContext sent;
  sent.Add("a", "new");
  KovaRpcMessage message;
  sent.PackTo(message);
  ClientContext target;
  target.Add("a", "old");
  EXPECT_TRUE(target.UnpackFrom(message));
  EXPECT_EQ((Headers{{"a", "old"}}), target.headers());
  EXPECT_TRUE(BaseContext::standard_headers.empty());
  EXPECT_TRUE(BaseContext::InitStandardHeaders().empty());
}

TEST(ContextTest, ServerContextPeerIdentity) {
  ServerContext plain(net::Endpoint("tcp://127.0.0.1:4000"), net::PeerAuthentication());
  EXPECT_EQ("tcp://127.0.0.1:4000", plain.remote_endpoint().uri);
  EXPECT_FALSE(plain.peer_authentication().certificate());
  EXPECT_FALSE(plain.peer_authentication().certificate_sha256_digest());

  auto certificate = kova::testing::ToX509Certificate(kova::testing::CertFactory::SelfSigned());
  ServerContext tls(net::Endpoint("ssl://127.0.0.1:4001"), net::PeerAuthentication(certificate));
  // Default-constructed first, so the next line exercises assignment rather than the copy
  // constructor.
  ServerContext copy;
  copy = tls;
  // Compares addresses, not contents: the copy must refer to the same certificate object.
  EXPECT_EQ(certificate.get(), copy.peer_authentication().certificate().get());
  // Stops the test when there is no digest, because the next line dereferences it.
  ASSERT_TRUE(copy.peer_authentication().certificate_sha256_digest());
  EXPECT_TRUE(*tls.peer_authentication().certificate_sha256_digest() == *copy.peer_authentication().certificate_sha256_digest());
  EXPECT_EQ(4001, copy.remote_endpoint().port);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
