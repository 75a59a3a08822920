// Logging of the stream proxy: component "kova-prx" and kova::proxy::library_log_level (defined
// with the stub resolver's logging in rpc/proxy_log.h, 4 at load). Tags read "errorCode:PRX<n>".
#pragma once

#include "rpc/proxy_log.h"

// KOVA_PROXY_LOG(level).tag("errorCode:PRX1").put(format, ...)
#define KOVA_PROXY_LOG(level) KOVA_PRX_LOG(level)
