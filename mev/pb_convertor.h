// Fills a protobuf message from a C struct that describes it: one slot per field in declaration
// order, no padding, host byte order. Singular slots: int32/uint32/float/enum 4 bytes, int64/
// uint64/double 8, bool 1 (non-zero is true), string and message an 8-byte pointer (null leaves
// the field unset). A repeated field takes 16 bytes, an unsigned 64-bit count then an 8-byte
// pointer to the elements (a packed array, or nested structs laid end to end for messages);
// repeated strings take no slot. Used by the C interface for the records C callers hand over.
// Threads: no state; any thread. Failures are warnings and a false result (the target may then
// hold the fields set before the failure); nothing is thrown.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace kova {
namespace mev {

class PbConvertor {
 public:
  // Converts the struct at `cStruct` into `pbMsg`, whose type `pbTypeName` (fully qualified)
  // names; true when the whole struct converted and the message serializes. Fields the struct
  // leaves unset keep what `pbMsg` held.
  static bool struct2Pb(const char* cStruct, const std::string& pbTypeName, google::protobuf::Message* pbMsg);
  // Converts one message from `cursor`, which is left just past the struct's last slot.
  static bool struct2PbInternal(const char*& cursor, google::protobuf::Message* pbMsg);
  // The unsigned 64-bit count stored at `position`.
  static void getSize(const char* position, unsigned long& count);

 private:
  // struct2PbInternal past its argument checks, with the target's descriptor and reflection.
  static bool ConvertFields(const char*& cursor, google::protobuf::Message* pbMsg,
                            const google::protobuf::Descriptor* descriptor,
                            const google::protobuf::Reflection* reflection);
};

}  // namespace mev
}  // namespace kova
