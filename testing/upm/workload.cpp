/*
 * Generates benchmark input purely from its arguments, so equal counts give equal lists.
 * Containers come first, then each port followed by its membership, then the profiles, so that an
 * object precedes the changes that refer to it.
 */
#include "testing/upm/workload.h"

#include "testing/upm/update_builders.h"

namespace kova {
namespace upm {
namespace testing {

namespace tdb = ostrim::kova::tarkdb;

// groups must not be 0 when there are ports or profiles, because both loops take a remainder by
// it. With 4 groups, port 6 joins container kGroupBase + 2, and profile 5 has type 3, precedence 5
// and container kGroupBase + 1. Keep ports below kGroupBase, or port and container ids collide.
std::list<MonitorUpdateMsg> FullSyncUpdates(uint64_t ports, uint64_t groups, uint64_t profiles) {
  std::list<MonitorUpdateMsg> out;
  for (uint64_t g = 0; g < groups; ++g) out.push_back(ContainerUpdate(kGroupBase + g, 1, kAdd));
  for (uint64_t i = 1; i <= ports; ++i) {
    out.push_back(PortUpdate(tdb::LogSwitchPortConfig, i, kAdd));
    out.push_back(EntityGroupUpdate(i, 1, {kGroupBase + i % groups}, kAdd));
  }
  for (uint64_t p = 0; p < profiles; ++p) {
    const auto type = static_cast<ProfileType>(1 + p % 3);
    out.push_back(ProfileObjectUpdate(
        MakeProfile(kProfileBase + p, type, static_cast<uint32_t>(p % 7), {kGroupBase + p % groups}), kAdd));
  }
  return out;
}

MonitorUpdateMsg RepointUpdate(uint64_t profile, uint64_t from, uint64_t to) {
  // Both versions share id, type and precedence, so only the applied-to differs.
  const ProfileMsg before = MakeProfile(profile, tdb::IPFIX_SWITCH_PROFILE, 0, {from});
  const ProfileMsg after = MakeProfile(profile, tdb::IPFIX_SWITCH_PROFILE, 0, {to});
  return ProfileObjectUpdate(after, kAdd, &before);
}

std::vector<std::string> Serialize(const std::list<MonitorUpdateMsg>& updates) {
  std::vector<std::string> out;
  out.reserve(updates.size());
  for (const auto& u : updates) out.push_back(u.SerializeAsString());
  return out;
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
