# Header-only value types; each library compiles the instances it uses.
kova_library_sources(TARGET kova-common
  PUBLIC_HEADERS result.h weak_callback.h swap_destroy.h spin_lock.h stopwatch.h array_view.h pointers.h policy.h)
