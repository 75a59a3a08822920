/*
 * Reads the host's level through a library in between.
 */
#include "host/scratch_host.h"
int ScratchMid() { return scratch::host_level; }
