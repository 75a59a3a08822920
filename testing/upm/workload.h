// Synthetic databases for the profile manager's benchmarks: a full sync of logical switch ports
// in containers with profiles applied to containers, and a re-point delta. Ports are Id(1..n),
// containers Id(kGroupBase + g), profiles Id(kProfileBase + p).
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ostrim/kova/tarkdb.pb.h"

namespace kova {
namespace upm {
namespace testing {

constexpr uint64_t kGroupBase = 1000000;
constexpr uint64_t kProfileBase = 2000000;

// Port i belongs to container i % groups; profile p (type 1 + p % 3, precedence p % 7) is
// applied to container p % groups.
std::list<ostrim::kova::tarkdb::MonitorUpdateMsg> FullSyncUpdates(uint64_t ports, uint64_t groups, uint64_t profiles);

// Profile `profile` (type 1, precedence 0) moved from container `from` to container `to`
// (code 7 with the previous profile).
ostrim::kova::tarkdb::MonitorUpdateMsg RepointUpdate(uint64_t profile, uint64_t from, uint64_t to);

std::vector<std::string> Serialize(const std::list<ostrim::kova::tarkdb::MonitorUpdateMsg>& updates);

}  // namespace testing
}  // namespace upm
}  // namespace kova
