/*
 * Defines the open function, with C linkage and default visibility from its header.
 */
#include "plugin/hidden_plugin.h"

int HiddenPlugin_Open(void) { return 0; }
