/*
 * Instantiates the generator explicitly for both threading policies with its default device.
 */
#include "rpc/uuid_generator.h"

namespace kova {
namespace uuids {

template class UuidGenerator<kova::policy::threading::Locked>;
template class UuidGenerator<kova::policy::threading::Lockless>;

}  // namespace uuids
}  // namespace kova
