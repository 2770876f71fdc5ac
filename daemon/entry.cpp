// The process entry: build the runtime, drive the top-level task on this thread, shut the runtime down.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "platform/end_requests.hpp"
#include "platform/platform.hpp"
#include "daemon/main.hpp"
#include "daemon/program_end.hpp"

int main(int argc, char** argv) {
  using namespace ostrel;
  std::size_t workers = kit::worker_count_from_env();
  if (workers == 0) {
    std::fprintf(stderr, "Failed building the Runtime: %s must be a whole number from 1 to %u\n", kit::kWorkersEnv,
                 static_cast<unsigned>(kit::kMaxWorkers));
    return 101;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  main::set_process_args(std::move(args));

  std::string scene_error = platform::install_default();
  // Ctrl+C, SIGTERM, a closed terminal or console and the end of the session end the program the way its own end
  // does.
  platform::end_requests::install([] { program_end::finish(); }, program_end::kRequestLimit);
  // The scene file is outside text: its error may quote it.
  if (!scene_error.empty())
    std::fputs((log::console_line("[Tamrivo] desktop scene not loaded: " + scene_error) + "\n").c_str(), stderr);

  // The main thread is not a worker: it drives the top-level task (and what that task awaits directly), while
  // the workers run the tasks spawned onto the runtime. Whatever the top-level task left behind on this
  // thread ends with it.
  boost::asio::io_context main_thread(1);
  std::exception_ptr escaped;
  boost::asio::co_spawn(boost::asio::make_strand(main_thread), main::run(), [&](std::exception_ptr e) {
    escaped = e;
    main_thread.stop();
  });
  main_thread.run();
  // An internal error here ends the process; the hook has seen it on its way.
  if (escaped) std::rethrow_exception(escaped);
  // An answer that never reached standard output (a full disk, say) leaves the run failed, not silently done.
  const bool output_lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (output_lost) std::fputs("[Tamrivo] standard output could not be written\n", stderr);
  // Stopping the runtime waits for the blocking pool: a job still waiting on a child (the parser installer's
  // version check, a parse whose call gave up) ends first, without its child.
  program_end::finish();
  kit::runtime().shutdown();
  return output_lost ? 1 : main::EXIT_STATUS.load();
}
