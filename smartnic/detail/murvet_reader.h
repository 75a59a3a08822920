// The two ways the pnic lookups read the hypervisor's sysinfo shell: a directory listing (one
// child per line, the name before the first '/') and a property output (first line skipped,
// later lines "key: value"). Compiled into libkova-sndemux and libkova-snops alike, hidden in
// each; a ReaderStyle says whose messages they log.
// Errors: nothing is thrown; a command that cannot start logs an error and reads nothing.
#pragma once

#include <atomic>
#include <istream>
#include <list>
#include <string>

#pragma GCC visibility push(hidden)

namespace kova {
namespace smartnic {
namespace detail {

struct ReaderStyle {
  enum class Library { kDemux, kOps };
  Library library;
  const std::atomic<int>* threshold;
  const char* tag;  // "errorCode:SNDEMUXEC000" or "errorCode:SNOPSEC000"
};

// True for a name that may go into a command line: one or more of [A-Za-z0-9._:-].
bool IsSafeName(const std::string& name);
// IsSafeName, logging "Refusing unsafe name %s" under the style's tag when it is not.
bool CheckName(const std::string& name, const ReaderStyle& style);

// Text steps, shared by the command runs below and the fuzz target.
void ReadNameListing(std::istream& in, const std::string& filter, std::list<std::string>& names,
                     const ReaderStyle& style);
// True when a line after the first holds `key`; `value` is then the text after that line's
// first ':' (the whole line without one), trimmed; otherwise `value` is untouched.
bool ReadPropertyValue(std::istream& in, const std::string& key, std::string& value);

// Runs `command` through the shell and appends the listing's names that contain `filter`.
void ListNames(const std::string& command, const std::string& filter, std::list<std::string>& names,
               const ReaderStyle& style);
// Runs `command` and reads `key`'s value. Returns false when the command did not start; `found`
// says whether the key was there.
bool ReadProperty(const std::string& command, const std::string& key, std::string& value, bool& found,
                  const ReaderStyle& style);

}  // namespace detail
}  // namespace smartnic
}  // namespace kova

#pragma GCC visibility pop
