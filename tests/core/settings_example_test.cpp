// The settings files the project shows its users load as they stand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/agent/brain.hpp"
#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/voice/voice.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/source_tree.hpp"

namespace ostrel::settings {
namespace {

namespace fs = std::filesystem;

using testing::read_source;
using testing::toml_block_after;

class SettingsExamples : public testing::SimTest {
 protected:
  SettingsExamples() { log::set_filter("ostrel::settings=debug"); }
  fs::path settings_path() const { return state_dir() / "settings.toml"; }
  log::Capture logs;
};

TEST_F(SettingsExamples, TheReadmesFileAndTheShippedExampleAreUsedWithoutAWarning) {
  struct Case {
    std::string name, text, gemini_key;
  };
  const Case cases[] = {
      {"README", toml_block_after(read_source("README.md"), "## Settings"), "..."},
      {"docs/settings.example.toml", read_source("docs/settings.example.toml"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    fs::create_directories(state_dir());
    std::ofstream(settings_path(), std::ios::binary | std::ios::trunc) << c.text;
    logs.clear();
    auto s = load();
    EXPECT_EQ(s->not_used, "");
    EXPECT_EQ(s->gemini_api_key, c.gemini_key);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"DEBUG ostrel::settings: loaded settings from " + settings_path().string()});
  }
}

// What the README says of the speech session's own key: it is used instead of the top-level one, which must
// still be in the file (empty will do); without that line the file is set aside.
TEST_F(SettingsExamples, TheSpeechTablesKeyIsUsedInsteadWhileTheTopLevelLineStays) {
  const std::string file = toml_block_after(read_source("README.md"), "## Settings");
  ASSERT_NE(file.find("gemini_api_key = \"...\"\n"), std::string::npos);
  const std::string table = "\n[voice.gemini_live]\napi_key = \"AIza-table-key\"\n";
  struct Case {
    std::string top_level_line;  // in place of the README's
    std::string not_used;        // empty: the file is used
  } cases[] = {
      {"gemini_api_key = \"\"\n", ""},
      {"gemini_api_key = \"AIza-top-key\"\n", ""},
      {"", "missing field `gemini_api_key`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top_level_line);
    std::string text = file;
    text.replace(text.find("gemini_api_key = \"...\"\n"), 23, c.top_level_line);
    fs::create_directories(state_dir());
    std::ofstream(settings_path(), std::ios::binary | std::ios::trunc) << text << table;
    auto s = load();
    if (!c.not_used.empty()) {
      EXPECT_NE(s->not_used.find(c.not_used), std::string::npos) << s->not_used;
      continue;
    }
    EXPECT_EQ(s->not_used, "");
    auto agent = voice::build_voice_agent(s, true);
    ASSERT_TRUE(agent) << agent.error().text();
    auto* gemini = dynamic_cast<voice::GeminiLiveAgent*>(agent->get());
    ASSERT_NE(gemini, nullptr);
    EXPECT_EQ(gemini->api_key, "AIza-table-key");
  }
}

// The README's task section gives the table that makes the task brain a Gemini one: with the README's file and
// its one Gemini key, a task asks the Gemini service for a Gemini model, with that key.
TEST_F(SettingsExamples, TheReadmesGeminiTaskBrainAsksGeminiForAGeminiModel) {
  const std::string readme = read_source("README.md");
  std::string file = toml_block_after(readme, "## Settings");
  const std::string agent_table = toml_block_after(readme, "## A background task");
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(agent_table.starts_with("[agent]\n")) << agent_table;
  file.replace(file.find("gemini_api_key = \"...\""), 22, "gemini_api_key = \"AIza-readers-key\"");
  fs::create_directories(state_dir());
  std::ofstream(settings_path(), std::ios::binary | std::ios::trunc) << file << "\n" << agent_table;
  auto s = load();
  ASSERT_EQ(logs.lines(),
            std::vector<std::string>{"DEBUG ostrel::settings: loaded settings from " + settings_path().string()});
  const std::string model = s->agent.brain_model;
  EXPECT_TRUE(model.starts_with("gemini-")) << model;

  testing::ModelServer gemini;
  gemini.gemini(model, testing::ModelServer::gemini_reply(R"({"strategy":"look first","success_criteria":"seen"})"));
  auto brain = agent::brain::from_settings(*s, agent::brain::Endpoints{gemini.base_url()});
  ASSERT_TRUE(brain) << brain.error().text();
  auto plan = kit::run_sync((*brain)->plan("write a note", "", {}));
  ASSERT_TRUE(plan) << plan.error().text();
  auto asked = gemini.wait_request(0);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->target, testing::ModelServer::gemini_path(model));
  EXPECT_EQ(asked->header("x-goog-api-key"), "AIza-readers-key");
}

}  // namespace
}  // namespace ostrel::settings
