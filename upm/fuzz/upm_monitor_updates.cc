// Fuzz entry point: a stream of monitored configuration-database changes, cut into batches, as
// the profile manager's sessions hand them over. No crash or leak, and after every batch the
// incremental effective-profile table equals a plain recomputation from the same operations.
//
// Input, record by record:
//   tag        bit 7 set: the batch ends (bit 0: the next batch is a full sync); otherwise
//              tag % 10 picks the object type (2, 4, 5, 31, 105, 130, 131, 0, 77, or the next
//              byte as it is)
//   vdb        byte % 6
//   op         0-2: code 7, 3-4: code 8, 5: code 9, 6: no operation bytes, else a chunk
//   object     chunk
//   previous   chunk; length 255: none
// chunk := length byte, then up to that many bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ostrim/kova/tarkdb.pb.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/upm/reference_model.h"
#include "upm/log.h"
#include "upm/upm_service_impl.h"
#include "wft/log.h"

namespace {

namespace tdb = ostrim::kova::tarkdb;
using kova::upm::UPMServiceImpl;


const std::set<tdb::ProfileType> kTypes{tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE,
                                        tdb::SECURITY_SWITCH_PROFILE};

void Monitor(UPMServiceImpl* svc) {
  const std::list<tdb::ProfileType> types(kTypes.begin(), kTypes.end());
  svc->AddProfileMonitor(kova::upm::ENTITY_LSP, types);
  svc->AddProfileMonitor(kova::upm::ENTITY_TN, {tdb::IPFIX_SWITCH_PROFILE});
  svc->AddProfileMonitor(kova::upm::ENTITY_VM, {tdb::QOS_SWITCH_PROFILE});
  svc->AddProfileMonitor(kova::upm::ENTITY_LRP, types);
}

tdb::MonitorUpdateMsg NextUpdate(uint8_t tag, kova::testing::FuzzInput* in, uint32_t* vdb) {
  static const int kObjectTypes[] = {2, 4, 5, 31, 105, 130, 131, 0, 77};
  tdb::MonitorUpdateMsg update;
  const int pick = tag % 10;
  update.set_object_type(static_cast<tdb::ObjectType>(pick < 9 ? kObjectTypes[pick] : in->Byte()));
  *vdb = in->Byte() % 6;
  const uint8_t op = in->Byte();
  if (op <= 5) {
    tdb::ContainerOpMsg code;  // every ...OpMsg has the same one field
    code.set_operation(static_cast<tdb::ObjectOperation>(op <= 2 ? 7 : op <= 4 ? 8 : 9));
    update.set_operation(code.SerializeAsString());
  } else if (op > 6) {
    update.set_operation(in->Chunk(in->Byte()));
  }
  update.set_object(in->Chunk(in->Byte()));
  const uint8_t previous = in->Byte();
  if (previous != 255) update.set_previous_object(in->Chunk(previous));
  return update;
}

void RunBatch(UPMServiceImpl* svc, UPMServiceImpl* mirror, kova::upm::testing::ReferenceModel* model,
              const std::map<uint32_t, UPMServiceImpl::MonitorUpdates>& batch, bool full_sync) {
  kova::upm::NodeOperations nodes;
  kova::upm::ProfileOperations profiles;
  kova::upm::RelationOperations relations;
  for (const auto& vdb : batch) {
    for (const auto& update : vdb.second) mirror->DecodeUpdate(update, vdb.first, &nodes, &profiles, &relations);
  }
  if (full_sync) model->Clear();
  model->Apply(nodes, profiles, relations);
  svc->OnTarkdbMsgUpdate(batch, full_sync);
  KOVA_FUZZ_CHECK(model->Compute() == kova::upm::testing::Snapshot(svc->table(), kTypes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::upm::library_log_level.store(0);
  kova::wft::library_log_level.store(0);
  UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
  UPMServiceImpl mirror{UPMServiceImpl::DispatchCallback()};
  Monitor(&svc);
  Monitor(&mirror);
  kova::upm::testing::ReferenceModel model;

  kova::testing::FuzzInput in(data, size);
  std::map<uint32_t, UPMServiceImpl::MonitorUpdates> batch;
  bool full_sync = true;
  int records = 0;
  while (!in.empty() && records < 4096) {
    ++records;
    const uint8_t tag = in.Byte();
    if (tag & 0x80) {
      RunBatch(&svc, &mirror, &model, batch, full_sync);
      batch.clear();
      full_sync = tag & 1;
      continue;
    }
    uint32_t vdb = 0;
    tdb::MonitorUpdateMsg update = NextUpdate(tag, &in, &vdb);
    batch[vdb].push_back(std::move(update));
  }
  RunBatch(&svc, &mirror, &model, batch, full_sync);
  return 0;
}
