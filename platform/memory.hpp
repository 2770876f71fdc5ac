#pragma once
// Memory the program has freed, handed back to the system: an allocator may keep what a big answer took long
// after the answer is gone. Real in every build, so this family is not part of the installed set.

namespace ostrel::platform::memory {

// Returns the freed memory the allocator still holds to the system. Blocks while it walks the heap (tens of
// milliseconds after a huge answer): call it on the blocking pool.
void give_back_freed();

}  // namespace ostrel::platform::memory
