#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "platform/random.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

class WinRandom : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    // The system's preferred generator needs no algorithm handle, so nothing is left open per thread.
    while (!out.empty()) {
      const std::size_t n = std::min<std::size_t>(out.size(), 0x7FFFFFFF);
      if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return false;
      out = out.subspan(n);
    }
    return true;
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<Random> make_random() { return std::make_shared<WinRandom>(); }
}  // namespace win32

}  // namespace ostrel::platform
