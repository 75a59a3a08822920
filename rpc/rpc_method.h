// The record that describes one RPC method (generated code holds one static instance per
// method and every call keeps a pointer to it), the method and call shapes, and the side of
// a call. Threads: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kova {
namespace rpc {

// The method's shape as declared in its protocol.
enum RpcMethodType : int32_t {
  RMT_SIMPLE = 0,
  RMT_CLIENT_STREAMING = 1,
  RMT_SERVER_STREAMING = 2,
  RMT_BIDI_STREAMING = 3,
};

// "RMT_SIMPLE", ...; "<RpcMethodType::INVALID>" for a value without a name.
const char* RpcMethodTypeToCStr(RpcMethodType type);

enum CallSide : int32_t {
  CLIENT = 0,
  SERVER = 1,
};

// The shape of one call seen from the side that holds it.
enum CallType : int32_t {
  UNARY = 1,        // one message each way
  OUT_STREAM = 2,   // the local side sends a stream, the remote side one message
  IN_STREAM = 4,    // the local side sends one message, the remote side a stream
  BIDI_STREAM = 8,  // both sides send streams
};

// The call type a side gives a call of a method of `type`; 0 for a type without a name.
CallType CallTypeOf(RpcMethodType type, CallSide side);

// The local side sends one message (types 1 and 4) / receives one message (types 1 and 2).
inline bool SendsOneMessage(CallType type) { return (type & 10) == 0; }
inline bool ReceivesOneMessage(CallType type) { return (type & 12) == 0; }

class RpcMethod {
 public:
  // The texts must have static storage: they are never copied or freed.
  RpcMethod(const char* name1, const char* name2, const char* name3, const char* short_name,
            const char* full_name, RpcMethodType type, CallSide side)
      : name1(name1), name2(name2), name3(name3), short_name(short_name), full_name(full_name),
        type(type), side(side) {}

  // "RpcMethod[<full name>, <type text>]".
  std::string ToString() const;

  // Descriptive names chosen by the generator; the library never reads them.
  const char* name1;
  const char* name2;
  const char* name3;
  // The method's own name, sent when the stream negotiated short method names.
  const char* short_name;
  // "<full service name>/<short name>": sent otherwise, the registry's key, shown in logs.
  const char* full_name;
  RpcMethodType type;
  CallSide side;
};

}  // namespace rpc
}  // namespace kova
