/*
 * Converts call outcomes between the in-memory Status, the protobuf message that carries them
 * between peers, and printable text. A single range check decides in both directions which codes
 * may cross: a received code outside it turns into UNKNOWN, while one to be sent makes the fill
 * fail. The shared constants are built here from the same code numbers.
 */
#include "rpc/status.h"

#include "ostrim/kova/rpc.pb.h"

namespace kova {
namespace rpc {

namespace {
// Relies on the wire codes being contiguous from 0 to 15, so -1 and 51 both fail. A wire code
// added after APPLICATION_ERROR must move the upper bound, or it would be refused on sending and
// read as UNKNOWN on receipt.
bool IsWireCode(int32_t code) { return code >= Status::SUCCESS && code <= Status::APPLICATION_ERROR; }
}  // namespace

const char* Status::StatusStr() const {
  switch (code) {
    case NOT_SET: return "<NOT_SET>";
    case SUCCESS: return "SUCCESS";
    case UNKNOWN: return "UNKNOWN";
    case INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case NOT_FOUND: return "NOT_FOUND";
    case ALREADY_EXISTS: return "ALREADY_EXISTS";
    case PERMISSION_DENIED: return "PERMISSION_DENIED";
    case UNAUTHENTICATED: return "UNAUTHENTICATED";
    case RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ABORTED: return "ABORTED";
    case OUT_OF_RANGE: return "OUT_OF_RANGE";
    case UNIMPLEMENTED: return "UNIMPLEMENTED";
    case INTERNAL: return "INTERNAL";
    case UNAVAILABLE: return "UNAVAILABLE";
    case DATA_LOSS: return "DATA_LOSS";
    case APPLICATION_ERROR: return "APPLICATION_ERROR";
    case CANCELED: return "CANCELED";
    case TIMEOUT: return "TIMEOUT";
    case COMMUNICATION_ERROR: return "COMMUNICATION_ERROR";
    case SEND_BUFFER_FULL: return "SEND_BUFFER_FULL";
    case STREAM_CONGESTED: return "STREAM_CONGESTED";
    case CONNECTION_CONGESTED: return "CONNECTION_CONGESTED";
  }
  // Reached by numbers in the gaps, such as 16 or 50: code is a plain int32_t, so the enum does
  // not limit what it holds.
  return "<INVALID>";
}

std::string Status::ToString() const {
  std::string out = StatusStr();
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

// The Status:: qualifier is needed: inside this initializer a bare SUCCESS would name the
// AppStatus constant itself. Static initializers in other source files cannot count on these
// objects being constructed yet.
const AppStatus AppStatus::SUCCESS(Status::SUCCESS);
const AppStatus AppStatus::UNKNOWN(Status::UNKNOWN);
const AppStatus AppStatus::INVALID_ARGUMENT(Status::INVALID_ARGUMENT);
const AppStatus AppStatus::NOT_FOUND(Status::NOT_FOUND);
const AppStatus AppStatus::ALREADY_EXISTS(Status::ALREADY_EXISTS);
const AppStatus AppStatus::PERMISSION_DENIED(Status::PERMISSION_DENIED);
const AppStatus AppStatus::UNAUTHENTICATED(Status::UNAUTHENTICATED);
const AppStatus AppStatus::RESOURCE_EXHAUSTED(Status::RESOURCE_EXHAUSTED);
const AppStatus AppStatus::FAILED_PRECONDITION(Status::FAILED_PRECONDITION);
const AppStatus AppStatus::ABORTED(Status::ABORTED);
const AppStatus AppStatus::OUT_OF_RANGE(Status::OUT_OF_RANGE);
const AppStatus AppStatus::UNIMPLEMENTED(Status::UNIMPLEMENTED);
const AppStatus AppStatus::INTERNAL(Status::INTERNAL);
const AppStatus AppStatus::UNAVAILABLE(Status::UNAVAILABLE);
const AppStatus AppStatus::DATA_LOSS(Status::DATA_LOSS);
const AppStatus AppStatus::APPLICATION_ERROR(Status::APPLICATION_ERROR);

Status MsgToStatus(const ostrim::kova::rpc::RpcStatusMsg& msg) {
  // An open enum keeps numbers the generated type has no name for.
  const int32_t wire = static_cast<int32_t>(msg.code());
  return Status(IsWireCode(wire) ? wire : Status::UNKNOWN);
}

bool FillStatusMsg(const Status& status, ostrim::kova::rpc::RpcStatusMsg* msg) {
  // Must stay ahead of the setters, since a refused status has to leave msg as it was.
  if (!IsWireCode(status.code)) return false;
  msg->set_code(static_cast<ostrim::kova::rpc::RpcStatusMsg_StatusCode>(status.code));
  if (!status.message.empty()) msg->set_message(status.message);
  return true;
}

}  // namespace rpc
}  // namespace kova
