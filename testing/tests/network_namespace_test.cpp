// The private network namespace helper and the NETNS ctest form: inside, only loopback exists,
// it is up, and fixed ports are free whatever the machine has bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/network_namespace.h"

namespace {

std::vector<std::string> Interfaces() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  for (auto* i = list; i && i->if_index != 0; ++i) names.push_back(i->if_name);
  if (list) if_freenameindex(list);
  return names;
}

bool BindLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

void ExpectPrivateLoopbackOnly() {
  EXPECT_EQ(Interfaces(), std::vector<std::string>{"lo"});
  EXPECT_TRUE(BindLoopback(1236));
}

TEST(NetworkNamespaceTest, BodyRunsWithOnlyLoopbackUp) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  // Held outside: the child still binds the same port in its own namespace.
  int outside = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(outside, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(outside, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  EXPECT_TRUE(kova::testing::InPrivateNetwork([port] {
    ExpectPrivateLoopbackOnly();
    EXPECT_TRUE(BindLoopback(port));
  }));
  close(outside);
}

TEST(NetworkNamespaceTest, FailureCarriesTheChildOutput) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  auto result = kova::testing::InPrivateNetwork([] { ADD_FAILURE() << "marker-from-child"; });
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("marker-from-child"), std::string::npos);
}

// Run by ctest through the NETNS form (the whole executable under `unshare -n`).
TEST(NetworkNamespaceTest, WholeExecutableInPrivateNetwork) {
  if (!getenv("KOVA_EXPECT_PRIVATE_NETWORK")) GTEST_SKIP() << "only under the NETNS ctest form";
  ExpectPrivateLoopbackOnly();
}

}  // namespace
