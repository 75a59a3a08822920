// protoc-gen-kova: the protoc plugin that writes the RPC services and stubs of every .proto
// (run by the build through protoc --plugin=protoc-gen-kova=... --kova_out=<dir>).
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-kova/kova_generator.h"

int main(int argc, char* argv[]) {
  kova::protoc::KovaGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
