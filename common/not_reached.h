// Marks branches that no caller can reach through the interface: reaching one means an
// invariant is broken, so the process logs it (fatal, "errorCode:CMN900") and aborts.
#pragma once

namespace kova {

[[noreturn]] void not_reached(const char* file, int line) noexcept;

}  // namespace kova

#define KOVA_NOT_REACHED() ::kova::not_reached(__FILE__, __LINE__)
