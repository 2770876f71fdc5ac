#include "core/kit/channel.hpp"

namespace ostrel::kit {

Task<void> wait_readable_list(std::vector<Readable*> inputs) {
  for (auto* in : inputs) {
    if (in->ready()) co_return;
  }
  auto n = Notify::make();
  for (auto* in : inputs) in->watch(n);
  if (!co_await n->wait()) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace ostrel::kit
