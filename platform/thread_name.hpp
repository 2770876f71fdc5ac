#pragma once
// Names the calling thread for debuggers and process listings. The system keeps only 15 characters.
#include <string_view>

namespace ostrel::platform {

void name_this_thread(std::string_view name);

}  // namespace ostrel::platform
