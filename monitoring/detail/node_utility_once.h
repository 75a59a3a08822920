// The node utility's initialisation as the plug-in asks for it: once per process. Off a
// SmartNIC the discovery gives up only after its retries (about 25 s by default), and every
// Start of every source made reporters that asked for it again.
// Threads: any; a caller that comes while the first runs waits for its outcome.
#pragma once

namespace kova {
namespace monitoring {
namespace detail {

// SNUtil::Init on the first call; its result on every later one.
bool InitNodeUtilityOnce();

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
