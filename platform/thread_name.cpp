#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace ostrel::platform {

void name_this_thread(std::string_view name) {
  std::string shown(name.substr(0, 15));  // longer names are refused outright, so cut them first
  ::pthread_setname_np(::pthread_self(), shown.c_str());
}

}  // namespace ostrel::platform
