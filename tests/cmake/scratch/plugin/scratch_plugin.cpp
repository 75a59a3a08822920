#include "plugin/scratch_plugin.h"

#include <string>

struct ScratchSource {
  int id;
  std::string name;
};

// Not part of the interface: neither listed nor declared with default visibility.
extern "C" int ScratchInternalCount() { return 1; }
namespace scratch {
std::string Describe(const ScratchSource& s) { return s.name + std::to_string(s.id); }
}  // namespace scratch

int scratchShutdownFd = -1;

ScratchSource* ScratchSource_Create(int id) { return new ScratchSource{id, "source"}; }
int ScratchSource_Id(const ScratchSource* source) {
  return scratch::Describe(*source).empty() ? -1 : source->id + ScratchInternalCount() - 1;
}
void ScratchSource_Destroy(ScratchSource* source) { delete source; }
