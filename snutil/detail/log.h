// Logging of libkova-snutil: component "kova-sn-util", threshold SNUtil::library_log_level.
#pragma once

#include "platform/logging/logger.h"
#include "snutil/sn_util.h"

// KOVA_SNUTIL_LOG(level).put(format, ...)
#define KOVA_SNUTIL_LOG(level) KOVA_LOG(SNUtil::library_log_level, (level), "kova-sn-util")
