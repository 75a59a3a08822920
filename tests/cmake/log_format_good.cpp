/*
 * Logs through a format whose %s and %d match the argument types.
 */
#include "platform/logging/logger.h"
static int level = 4;
void f(const char* name, int n) { KOVA_LOG(level, 4, "kova-test").put("%s has %d", name, n); }
