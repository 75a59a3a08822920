#include "queue/data_queue_push_result.h"

#include <type_traits>

#include "common/string_format.h"

namespace kova {
namespace queue {

// "%lu" below must read exactly the field's width.
static_assert(std::is_same<uint64_t, unsigned long>::value, "datasize is printed with %lu");

std::string DataQueuePushResult::ToString() const {
  return string_format("{%s, length: %zu, datasize: %lu}", status == 0 ? "ok" : "full", length, datasize);
}

}  // namespace queue
}  // namespace kova
