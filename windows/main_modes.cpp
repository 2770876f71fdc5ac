// Modes whose subsystems are not part of this build yet. Each fails plainly instead of pretending to work.
#include "windows/main.hpp"

namespace ostrel::main {

kit::Task<kit::Status> run_draw_demo() { co_return kit::fail("the drawing demo mode (--draw-demo) is not built yet"); }
kit::Task<kit::Status> run_locate_demo(std::string) {
  co_return kit::fail("the locate demo mode (--locate-demo) is not built yet");
}

}  // namespace ostrel::main
