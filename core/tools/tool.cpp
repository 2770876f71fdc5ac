#include "core/tools/tool.hpp"

#include <fmt/format.h>

namespace ostrel::tools {

std::string ToolError::text() const {
  switch (kind_) {
    case Kind::BadParams: return fmt::format("bad params: {}", message_);
    case Kind::NotFound: return fmt::format("tool not found: {}", message_);
    case Kind::Cancelled: return "cancelled";
    case Kind::External: return fmt::format("external error: {}", message_);
    case Kind::Internal: return fmt::format("internal error: {}", message_);
  }
  return "internal error: unknown";
}

boost::asio::awaitable<Verification> Tool::verify(const Json&, ToolContext&, const ToolOutput&) {
  co_return Verification::not_checked();
}

}  // namespace ostrel::tools
