// The record a bounded data queue returns from a push: whether it took the element and how full
// it is afterwards, with a one-line text form for logs.
// Threads: a plain value; any thread may use its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kova {
namespace queue {

struct DataQueuePushResult {
  uint32_t status = 0;    // 0: the element was pushed; anything else: the queue was full, it was not taken
  size_t length = 0;      // entries in the queue
  uint64_t datasize = 0;  // bytes held by the queue

  // "{ok, length: 3, datasize: 120}", or "full" in place of "ok" for any non-zero status.
  std::string ToString() const;
};

}  // namespace queue
}  // namespace kova
