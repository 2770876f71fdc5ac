// The process heap decommits large free blocks by itself as they are freed: nothing is held back to return.
#include "platform/memory.hpp"

namespace ostrel::platform::memory {

void give_back_freed() {}

}  // namespace ostrel::platform::memory
