// The code generator behind protoc-gen-kova: for every .proto it writes <file>.kova.pb.h and
// <file>.kova.pb.cc beside protoc's own output, holding per service the client method records,
// the Service base with its method descriptions and handlers, the Stub and to_string.
// Failures: a service whose names would clash in C++ fails the whole file with an error
// naming the file and the method; nothing is written then.
// Threads: one protoc run; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/compiler/code_generator.h>

namespace kova {
namespace protoc {

class KovaGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
  // The .proto files use proto3 `optional`; protoc refuses a plugin that does not say so.
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

// "dir/name.proto" -> "dir/name" (the stem every output name is built from).
std::string FileStem(const std::string& proto_name);

}  // namespace protoc
}  // namespace kova
