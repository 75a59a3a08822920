// A plain model of the profile manager's graph and effective profiles: it applies the same graph
// operations with simple containers and recomputes every entity from scratch by the rules
// (direct profiles, then logical switches, then other groups; smaller unsigned precedence wins,
// equal numbers the smaller profile id), so tests and the fuzz target can compare the
// incremental table against it.
// Threads: one thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "upm/upm_table.h"
#include "upm/upm_types.h"

namespace kova {
namespace upm {
namespace testing {

// Per entity, per profile type: the effective profile serialized without its applied-to.
using EffectiveState = std::map<NodeKey, std::map<ProfileType, std::string>>;

class ReferenceModel {
 public:
  void Apply(const NodeOperations& nodes, const ProfileOperations& profiles, const RelationOperations& relations);
  void Clear();
  void ClearByVdbId(uint32_t vdb_id);
  EffectiveState Compute() const;

 private:
  struct Record {
    uint32_t vdb_id = 0;
    std::set<NodeKey> parents;
    std::set<NodeKey> children;
  };
  static NodeKey Key(NodeType type, const std::string& id);
  // Best profile per type among the direct profiles of a record, by (precedence, id).
  std::map<ProfileType, std::string> Direct(const NodeKey& key) const;

  std::map<NodeKey, uint32_t> nodes_;         // non-profile nodes and their VDb
  std::map<std::string, std::pair<ProfileMsg, uint32_t>> profiles_;
  std::map<NodeKey, Record> records_;
};

// The table's effective profiles in the same form, read through its queries for the given
// profile types.
EffectiveState Snapshot(const UPMTable& table, const std::set<ProfileType>& types);

// The serialized form compared by the table.
std::string WithoutAppliedTo(const ProfileMsg& profile);

}  // namespace testing
}  // namespace upm
}  // namespace kova
