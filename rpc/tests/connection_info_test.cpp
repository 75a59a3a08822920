/*
 * Pins the text form of connection descriptions and priorities, and the equality of descriptions.
 * Make builds a ConnectionInfo whose net part keeps its defaults; the text cases compare to_string
 * with complete literals, and the equality test changes one field in each copy of a common base.
 * The texts are compared exactly, so a changed separator or field order fails here.
 */
#include "rpc/connection_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace rpc {
namespace {

// The text of a default net part, shared by the expected texts because Make never sets net.
const std::string kNet =
    "{id: 0, pr: low, side: client, endpoint: , local-ep: , peer-ep: , peer-auth: {certificate: none}}";

ConnectionInfo Make(uint32_t id, ConnectionPriority priority, std::vector<std::string> ids,
                    std::vector<std::string> services) {
  ConnectionInfo info;
  info.id = id;
  info.priority = priority;
  info.remote_endpoint_ids = std::move(ids);
  info.remote_services = std::move(services);
  return info;
}

TEST(ConnectionPriorityTest, Names) {
  EXPECT_STREQ(ConnectionPriorityToCStr(ConnectionPriority::Low), "low");
  EXPECT_STREQ(ConnectionPriorityToCStr(ConnectionPriority::Normal), "normal");
  EXPECT_STREQ(ConnectionPriorityToCStr(ConnectionPriority::High), "high");
  // The cast gives a value outside the three named ones, which has to yield a marker text rather
  // than a null pointer.
  EXPECT_STREQ(ConnectionPriorityToCStr(static_cast<ConnectionPriority>(3)), "<ConnectionPriority::INVALID>");
}

TEST(ConnectionInfoTest, TextForm) {
  struct Case {
    ConnectionInfo info;
    std::string text;
  };
  // An empty list drops its whole section, label included. List entries appear as they are, so the
  // quotes around q are not escaped, and 4294967295, the largest uint32_t, shows that the id is
  // printed unsigned.
  const Case cases[] = {
      {Make(7, ConnectionPriority::Normal, {}, {}), "{id: 7, pr: normal, net: " + kNet + "}"},
      {Make(7, ConnectionPriority::Normal, {"A", "B"}, {}),
       "{id: 7, pr: normal, remote endpoint ids:[A, B], net: " + kNet + "}"},
      {Make(1, ConnectionPriority::High, {}, {"svc"}), "{id: 1, pr: high, remote services:[svc], net: " + kNet + "}"},
      {Make(4294967295u, ConnectionPriority::Low, {"a b", "\"q\""}, {"s1", "s2"}),
       "{id: 4294967295, pr: low, remote endpoint ids:[a b, \"q\"], remote services:[s1, s2], net: " + kNet + "}"},
      {Make(2, static_cast<ConnectionPriority>(9), {}, {}),
       "{id: 2, pr: <ConnectionPriority::INVALID>, net: " + kNet + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.to_string(), c.text);
}

TEST(ConnectionInfoTest, EqualityComparesEveryFieldInOrder) {
  const ConnectionInfo base = Make(7, ConnectionPriority::Normal, {"A", "B"}, {"s1", "s2"});
  EXPECT_TRUE(base == base);
  ConnectionInfo copy = base;
  EXPECT_TRUE(copy == base);

  // Each copy differs from the base in one place. Copies 2 and 3 hold the same entries in another
  // order, so order counts; copy 4 has the base's services plus one, so a shared beginning is not
  // enough.
  std::vector<ConnectionInfo> different(6, base);
  different[0].id = 8;
  different[1].priority = ConnectionPriority::High;
  different[2].remote_endpoint_ids = {"B", "A"};
  different[3].remote_services = {"s2", "s1"};
  different[4].remote_services.push_back("s3");
  different[5].net.peer_endpoint = kova::net::Endpoint("tcp://127.0.0.1:1");
  for (size_t i = 0; i < different.size(); ++i) EXPECT_FALSE(different[i] == base) << i;
}

}  // namespace
}  // namespace rpc
}  // namespace kova
