// glibc's malloc keeps freed memory in its arenas; only a trim gives the pages back.
#include "platform/memory.hpp"

#include <malloc.h>

// A sanitizer's own allocator serves malloc in the sanitizer builds, and its purge is what gives back there.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace ostrel::platform::memory {

void give_back_freed() {
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
  ::malloc_trim(0);
}

}  // namespace ostrel::platform::memory
