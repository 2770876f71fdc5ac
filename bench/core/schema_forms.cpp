// Converting every spec of a full registry (141 tools) to both provider forms, as each session setup does.
#include <benchmark/benchmark.h>

#include "bench/goal.hpp"
#include "core/tools/gemini_schema.hpp"
#include "core/tools/openai_schema.hpp"
#include "core/tools/registry.hpp"

namespace {

using namespace ostrel::tools;

class BenchTool : public Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json&, ToolContext&) override { co_return ToolOutput::success(""); }
};

std::shared_ptr<ToolRegistry> registry_of_141() {
  auto reg = ToolRegistry::make();
  for (int i = 0; i < 141; ++i) {
    Json params = {{"type", "object"},
                   {"properties",
                    {{"query", {{"type", "string"}, {"description", "What to look for on the screen."}}},
                     {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
                     {"mode", {{"type", "string"}, {"enum", {"fast", "accurate", "auto"}}}},
                     {"points", {{"type", "array"}, {"items", {{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}, {"y", {{"type", "number"}}}}}}}}}}},
                   {"required", {"query"}}};
    if (i % 10 == 0) params["anyOf"] = Json::array({Json{{"required", {"query"}}}, Json{{"required", {"mode"}}}});
    register_(*reg, std::make_shared<BenchTool>(ToolSpec{"group" + std::to_string(i % 14) + ".tool_" + std::to_string(i),
                                                         "Does one desktop action and reports what happened on screen.",
                                                         params, i % 12 == 0}));
  }
  return reg;
}

void BM_OpenAiForms(benchmark::State& state) {
  auto reg = registry_of_141();
  for (auto _ : state) {
    Json tools = Json::array();
    for (const auto& s : list_specs(*reg)) tools.push_back(openai_schema::function_tool(s));
    benchmark::DoNotOptimize(tools);
  }
}
BENCHMARK(BM_OpenAiForms)->Unit(benchmark::kMicrosecond);

void BM_GeminiForms(benchmark::State& state) {
  auto reg = registry_of_141();
  for (auto _ : state) {
    Json decls = Json::array();
    for (const auto& s : list_specs(*reg)) decls.push_back(gemini_schema::function_declaration(s));
    benchmark::DoNotOptimize(decls);
  }
}
BENCHMARK(BM_GeminiForms)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"OpenAI forms of the full registry", "BM_OpenAiForms", Better::Lower, 5, kMillis},
                            {"Gemini forms of the full registry", "BM_GeminiForms", Better::Lower, 5, kMillis},
                        });
}
