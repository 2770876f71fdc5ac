#pragma once

namespace ostrel::platform {

// Display-wide process settings.
class Display {
 public:
  virtual ~Display() = default;
  // Per-monitor DPI awareness (v2). False when the system refused (for example: already set).
  virtual bool set_per_monitor_dpi_awareness() = 0;
};

}  // namespace ostrel::platform
