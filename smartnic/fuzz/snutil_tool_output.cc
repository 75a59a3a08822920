// Fuzz target: the text-reading steps of the SmartNIC node utility and the pnic lookups, fed
// with arbitrary tool output: quorcli's SmartNIC-side answer and DPU list, the configuration
// file's XML, and murvet's listings and property outputs. None may throw or read past the text.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "smartnic/detail/murvet_reader.h"
#include "snutil/detail/tool_output.h"

namespace {

std::atomic<int> quiet{0};  // no reader message is made
const kova::smartnic::detail::ReaderStyle kStyles[] = {
    {kova::smartnic::detail::ReaderStyle::Library::kDemux, &quiet, "errorCode:SNDEMUXEC000"},
    {kova::smartnic::detail::ReaderStyle::Library::kOps, &quiet, "errorCode:SNOPSEC000"},
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;

  std::vector<std::string> sn_ips, host_ips;
  if (kova::snutil::ReadSmartNicAnswer(text, sn_ips, host_ips, error)) {
    for (const auto& ip : sn_ips) Check(!ip.empty());
    for (const auto& ip : host_ips) Check(!ip.empty());
  } else {
    Check(sn_ips.empty() && host_ips.empty());
  }

  std::vector<kova::snutil::DpuRecord> dpus;
  if (!kova::snutil::ReadDpuList(text, dpus, error)) Check(dpus.empty());

  {
    std::istringstream in(text);
    kova::snutil::SnConfig config;
    kova::snutil::ReadSnConfig(in, config, error);
  }

  for (const auto& style : kStyles) {
    std::istringstream in(text);
    std::list<std::string> names;
    kova::smartnic::detail::ReadNameListing(in, "zolnic", names, style);
    for (const auto& name : names) {
      Check(name.find("zolnic") != std::string::npos && name.find('/') == std::string::npos);
      Check(text.find(name) != std::string::npos);
    }
  }
  {
    std::istringstream in(text);
    std::string value = "unset";
    if (kova::smartnic::detail::ReadPropertyValue(in, "plexaSwitchId", value)) {
      Check(value.size() <= text.size());
    } else {
      Check(value == "unset");
    }
  }
  for (const std::string& name : {text}) {
    if (kova::smartnic::detail::IsSafeName(name)) Check(name.find_first_of(" ;/$`\n") == std::string::npos);
  }
  return 0;
}
