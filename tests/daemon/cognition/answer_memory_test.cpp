// A huge answer's memory goes back to the system once the answer is out, rather than staying with the allocator
// for the rest of the process. A suite of its own: ctest runs it in a process of its own, so nothing another
// test holds is counted.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "platform/memory.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::realtime_cog {
namespace {

using nlohmann::json;

// Resident memory of this process, in bytes.
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::int64_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// A listing of 200,000 entries, built on the blocking pool as the file tools build theirs.
class HugeListingTool : public tools::Tool {
 public:
  HugeListingTool() : Tool(tools::ToolSpec{"test.huge_listing", "", json::object(), false}) {}
  boost::asio::awaitable<tools::ToolResult> call(const json&, tools::ToolContext&) override {
    auto job = kit::blocking([] {
      json entries = json::array();
      for (int i = 0; i < 200'000; ++i)
        entries.push_back(json{{"kind", "file"},
                               {"name", fmt::format("entry-{:06}.dat", i)},
                               {"path", fmt::format("/home/user/Documents/many/entry-{:06}.dat", i)},
                               {"size_bytes", i}});
      return tools::ToolResult(tools::ToolOutput::success("Listed 200000 items.", json{{"entries", std::move(entries)}}));
    });
    auto result = co_await std::move(job);
    co_return result;
  }
};

// The answer takes seconds under the sanitizers: the call's limit waits on a clock of the test's own.
class BigAnswerMemory : public testing::SimTest {
 protected:
  BigAnswerMemory() { kit::set_clock(std::make_shared<kit::ManualClock>()); }
  ~BigAnswerMemory() override { kit::set_clock(kit::system_clock()); }
};

TEST_F(BigAnswerMemory, AnAnswerOf200000EntriesGivesItsMemoryBack) {
  permissions::table().replace({});
  auto registry = tools::ToolRegistry::make();
  tools::register_(*registry, std::make_shared<HugeListingTool>());
  world_model::WorldModel world;

  platform::memory::give_back_freed();
  const std::int64_t before = resident_bytes();
  const auto env = kit::run_sync(dispatch_tool_call(registry, world, "test.huge_listing", "{}"));
  ASSERT_TRUE(env.ok) << env.error;
  ASSERT_TRUE(env.data);
  EXPECT_LT(env.data->dump().size(), 8192u) << "the answer is cut to the envelope's cap";
  const std::int64_t took = peak_resident_bytes() - before;
  EXPECT_GT(took, 200ll << 20) << "the answer took less memory than the test is about";

  // AddressSanitizer keeps an eighth of every byte the heap used as its shadow, mapped for good.
#if defined(__SANITIZE_ADDRESS__)
  const std::int64_t shadow = std::max<std::int64_t>(took, 0) / 8;
#else
  const std::int64_t shadow = 0;
#endif
  const std::int64_t allowed = (100ll << 20) + shadow;
  std::int64_t kept = 0;
  EXPECT_TRUE(testing::eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kept = resident_bytes() - before;
    return kept < allowed;
  })) << "resident memory stayed " << (kept >> 20) << " MB above what it was before the answer, of the "
      << (took >> 20) << " MB it took";
}

}  // namespace
}  // namespace ostrel::realtime_cog
