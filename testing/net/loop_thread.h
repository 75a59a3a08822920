// LoopThread and WaitUntil moved to the testing/ base (testing/loop_thread.h); this header
// stays for code written against the old place.
#pragma once

#include "testing/loop_thread.h"
