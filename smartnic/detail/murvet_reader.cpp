/*
 * Runs a shell command and picks either a list of names or one property value out of its output.
 * ListNames and ReadProperty share one sequence: open the pipe, parse it through a stream, close
 * the pipe. The parsing itself works on any istream and needs no child process. The caller's
 * ReaderStyle travels through the calls and selects the log threshold, the error tag and the level
 * of the progress messages.
 */
#include "smartnic/detail/murvet_reader.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include "platform/logging/logger.h"
#include "platform/zantuser/zantuser_compat.h"

namespace kova {
namespace smartnic {
namespace detail {
namespace {

constexpr char kComponent[] = "sndemux";

bool IsOps(const ReaderStyle& style) { return style.library == ReaderStyle::Library::kOps; }

// The child's output, read through the handle's descriptor without owning it.
using PipeStream = boost::iostreams::stream<boost::iostreams::file_descriptor_source>;

// After a false return there is nothing to close; both callers leave at once and skip Close.
bool Open(const std::string& command, ZantuserCompat_POpenHandle& handle, const ReaderStyle& style) {
  const int e = ZantuserCompat_POpen(command.c_str(), "r", &handle);
  if (e != 0) {
    KOVA_LOG(*style.threshold, log_level::kError, kComponent)
        .tag(style.tag)
        .put("Pipe open failed with error %d for command %s", e, command.c_str());
    return false;
  }
  return true;
}

// A failed close is only logged. What was read before it stays with the caller, and the child's
// status is used for nothing but that message.
void Close(const std::string& command, ZantuserCompat_POpenHandle& handle, const ReaderStyle& style) {
  int status = 0;
  const int c = ZantuserCompat_PClose(&handle, &status);
  if (c != 0) {
    KOVA_LOG(*style.threshold, log_level::kError, kComponent)
        .tag(style.tag)
        .put("Unable to close fd of %s: %d, %d", command.c_str(), c, status);
  }
}

}  // namespace

bool IsSafeName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the answer independent of the locale, unlike isalnum. "nic0:1" passes;
    // "a b", "a/b" and "a;b" do not.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool CheckName(const std::string& name, const ReaderStyle& style) {
  if (IsSafeName(name)) return true;
  KOVA_LOG(*style.threshold, log_level::kError, kComponent).tag(style.tag).put("Refusing unsafe name %s", name.c_str());
  return false;
}

// Adds to whatever the list already holds and keeps duplicates. The filter is matched against the
// extracted name, not the whole line, and an empty filter accepts every name.
void ReadNameListing(std::istream& in, const std::string& filter, std::list<std::string>& names,
                     const ReaderStyle& style) {
  std::string line;
  while (std::getline(in, line)) {
    // The first piece between '/' separators, empty pieces dropped.
    const size_t begin = line.find_first_not_of('/');
    if (begin == std::string::npos) continue;
    const size_t end = line.find('/', begin);
    // For "/zolnic0/x" begin is 1 and end is 8, which gives the seven characters "zolnic0".
    // Without a second slash the rest of the line is the name.
    std::string name = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (name.find(filter) == std::string::npos) continue;
    if (IsOps(style)) {
      KOVA_LOG(*style.threshold, log_level::kInfo, kComponent).put("Got zolnic %s", name.c_str());
    } else {
      KOVA_LOG(*style.threshold, log_level::kDebug, kComponent).put("Got name %s", name.c_str());
    }
    names.push_back(std::move(name));
  }
}

// The first matching line wins. The key may stand anywhere in the line, even after the colon, so
// it should be specific enough not to occur in another property's value.
bool ReadPropertyValue(std::istream& in, const std::string& key, std::string& value) {
  std::string line;
  if (!std::getline(in, line)) return false;  // the first line is a heading
  while (std::getline(in, line)) {
    if (line.find(key) == std::string::npos) continue;
    // Splits at the first colon only, so a value with colons stays whole: "id: a:b" gives "a:b".
    const size_t colon = line.find(':');
    std::string text = colon == std::string::npos ? line : line.substr(colon + 1);
    boost::algorithm::trim(text);
    value = std::move(text);
    return true;
  }
  return false;
}

void ListNames(const std::string& command, const std::string& filter, std::list<std::string>& names,
               const ReaderStyle& style) {
  ZantuserCompat_POpenHandle handle{-1, -1};
  if (!Open(command, handle, style)) return;
  {
    // The stream must not close the descriptor, because ZantuserCompat_PClose still needs the
    // handle. The inner block ends the stream before Close runs.
    PipeStream in(handle.fd, boost::iostreams::never_close_handle);
    ReadNameListing(in, filter, names, style);
  }
  Close(command, handle, style);
}

// The two results are separate: true with found false means that the command ran but the key was
// missing. found is reset first, so it is also false when the pipe cannot be opened.
bool ReadProperty(const std::string& command, const std::string& key, std::string& value, bool& found,
                  const ReaderStyle& style) {
  found = false;
  if (IsOps(style)) {
    KOVA_LOG(*style.threshold, log_level::kInfo, kComponent).put("The command for zolnic property is %s", command.c_str());
  } else {
    KOVA_LOG(*style.threshold, log_level::kDebug, kComponent)
        .put("The command for zolnic property is %s", command.c_str());
  }
  ZantuserCompat_POpenHandle handle{-1, -1};
  if (!Open(command, handle, style)) return false;
  {
    PipeStream in(handle.fd, boost::iostreams::never_close_handle);
    found = ReadPropertyValue(in, key, value);
  }
  Close(command, handle, style);
  return true;
}

}  // namespace detail
}  // namespace smartnic
}  // namespace kova
