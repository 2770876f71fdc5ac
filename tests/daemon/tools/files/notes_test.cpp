#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/process.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/files/notes.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::notes {
namespace {

namespace fs = std::filesystem;
using tools::Json;
using tools::ToolError;

// 1'700'000'000 s
constexpr const char* kStartTs = "2023-11-14T22:13:20Z";

std::string notes_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void notes_put_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

tools::ToolSpec notes_spec() {
  tools::ToolSpec spec;
  spec.name = "notes";
  return spec;
}

class NotesTools : public testing::SimTest {
 protected:
  NotesTools() { kit::set_clock(clock); }
  ~NotesTools() override { kit::set_clock(nullptr); }

  template <class T>
  tools::ToolResult run(const Json& params) {
    auto tool = std::make_shared<T>(notes_spec());
    return call_tool(*tool, params);
  }
  static tools::ToolResult call_tool(tools::Tool& tool, const Json& params) {
    tools::ToolContext ctx;
    return kit::run_sync(tool.call(params, ctx));
  }
  tools::ToolResult add(const std::string& text) { return run<NotesAddTool>({{"text", text}}); }
  Json list(Json params = Json::object()) {
    auto r = run<NotesListTool>(params);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->data : Json();
  }
  fs::path file() const { return state_dir() / "notes.jsonl"; }
  void advance_s(int s) { clock->advance(std::chrono::seconds(s)); }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

TEST(NotesHash, SipHashMatchesReferenceVectors) {
  std::string key_bytes;
  for (int i = 0; i < 16; ++i) key_bytes += static_cast<char>(i);
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  // SipHash-2-4 with the paper's key 00..0f over 00..(n-1).
  EXPECT_EQ(siphash(k0, k1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(k0, k1, std::string(1, '\0'), 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash(k0, k1, key_bytes.substr(0, 15), 2, 4), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 with both keys 0, as other implementations give it.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += static_cast<char>(i);
  const std::pair<std::string, std::uint64_t> zero_key[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"hello world", 0xb1b1f2e707e4ac8aULL},
      {key_bytes.substr(0, 15), 0xf30eb725bb91c9eaULL},
      {sixty_four, 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& [bytes, want] : zero_key) EXPECT_EQ(siphash(0, 0, bytes, 1, 3), want) << bytes.size();
  EXPECT_EQ(legacy_id("2025-03-07T09:05:00Z", "buy milk"), "legacy-19fa7494352de9a8");
}

TEST(NotesText, ParseTsAndNearIdentical) {
  const std::pair<const char*, std::optional<std::int64_t>> stamps[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1'700'000'000'000},
      {"2024-02-29T12:00:00Z", 1'709'208'000'000},
      {"+970-01-01T00:00:00Z", -31'556'908'800'000},  // the year "+970" is 970
      {"2023-13-01T00:00:00Z", 1'704'067'200'000},  // month 13 runs on into the next year
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-1a-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [ts, want] : stamps) EXPECT_EQ(parse_ts(ts), want) << ts;
  EXPECT_EQ(format_ts(1'700'000'000'999), kStartTs);
  EXPECT_EQ(format_ts(-5), "1970-01-01T00:00:00Z");

  const std::string s16 = "abcdefghijklmnop";
  const struct {
    std::string a, b;
    bool same;
  } pairs[] = {
      {"Call mom", "  CALL MOM \n", true},
      {s16, s16 + "qrs", true},           // 16 * 5 >= 19 * 4
      {s16, s16 + "qrstuvwxy", false},    // 16 * 5 < 25 * 4
      {s16 + "qrs", s16, true},
      {"call mom", "call dad", false},
      {"", "", true},
  };
  for (const auto& p : pairs) EXPECT_EQ(near_identical(p.a, p.b), p.same) << p.a << " / " << p.b;
}

TEST_F(NotesTools, AddWritesTheCompactLineWithAVersion4Id) {
  auto r = add("  buy \"oat\" milk\t");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Note saved.");
  const std::string id = r->data["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(r->data, (Json{{"id", id}, {"ts", kStartTs}, {"text", "buy \"oat\" milk"}, {"deduped", false}}));
  EXPECT_EQ(notes_slurp(file()), R"({"id":")" + id + R"(","ts":"2023-11-14T22:13:20Z","text":"buy \"oat\" milk"})" "\n");
  advance_s(60);
  auto second = add("call the bank");
  ASSERT_TRUE(second);
  EXPECT_NE(second->data["id"], id);
}

TEST_F(NotesTools, DuplicatesWithinThirtySecondsOfTheLastNoteAreNotStored) {
  EXPECT_TRUE(list()["notes"].empty()) << "a missing file reads as no notes";
  ASSERT_TRUE(add("Call mom"));
  advance_s(10);
  auto again = add("  CALL MOM ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary, "Note saved (deduped near-identical entry from 10s ago).");
  EXPECT_EQ(again->data, (Json{{"ts", kStartTs}, {"text", "Call mom"}, {"deduped", true}, {"previous_seconds_ago", 10}}));
  advance_s(21);
  auto later = add("call mom");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data["deduped"], false);
  EXPECT_EQ(list()["total"], 2);

  // Under a second still counts as one; the prefix rule takes 80 % of the longer text.
  const std::string s16 = "abcdefghijklmnop";
  advance_s(100);
  ASSERT_TRUE(add(s16));
  clock->advance(std::chrono::milliseconds(400));
  auto prefix = add(s16 + "qrs");
  EXPECT_EQ(prefix->data["previous_seconds_ago"], 1);
  EXPECT_EQ(add(s16 + "qrstuvwxy")->data["deduped"], false);
  EXPECT_EQ(list()["total"], 4);
}

TEST_F(NotesTools, TextLimitsAndArgumentErrors) {
  EXPECT_TRUE(add(" " + std::string(4000, 'x') + " "));
  advance_s(60);
  EXPECT_EQ(add(std::string(4001, 'y')).error(), ToolError::bad_params("notes.add text too long (4001 bytes > 4000)"));
  EXPECT_EQ(add(" \n ").error(), ToolError::bad_params("notes.add text is empty"));
  EXPECT_EQ(run<NotesAddTool>({{"text", 3}}).error(), ToolError::bad_params("notes.add requires text"));
  EXPECT_EQ(run<NotesSearchTool>(Json::object()).error(), ToolError::bad_params("notes.search requires query"));
  EXPECT_EQ(run<NotesSearchTool>({{"query", "  "}}).error(), ToolError::bad_params("notes.search query is empty"));
  EXPECT_EQ(run<NotesEditTool>({{"id", " "}, {"text", "a"}}).error(), ToolError::bad_params("notes.edit requires id"));
  EXPECT_EQ(run<NotesEditTool>({{"id", "x"}, {"text", " "}}).error(),
            ToolError::bad_params("notes.edit requires non-empty text"));
  EXPECT_EQ(run<NotesEditTool>({{"id", "x"}, {"text", std::string(4001, 'z')}}).error(),
            ToolError::bad_params("notes.edit text too long (4001 bytes > 4000)"));
  EXPECT_EQ(run<NotesDeleteTool>({{"id", 7}}).error(), ToolError::bad_params("notes.delete requires id"));
}

TEST_F(NotesTools, HandWrittenNoteKeepsItsLegacyIdThroughReadsAndAnEdit) {
  notes_put_file(file(),
           "{\"ts\":\"2025-03-07T09:05:00Z\",\"text\":\"buy milk\",\"tag\":1}\r\n"
           "not json at all\n"
           "\n" +
           testing::deep_array(200'000) + "\n"
           "{\"id\":null,\"ts\":\"2025-03-07T09:06:00Z\",\"text\":\"second\"}\n"
           "{\"id\":5,\"ts\":\"2025-03-07T09:06:00Z\",\"text\":\"bad id\"}\n"
           "{\"ts\":\"2025-03-07T09:06:00Z\"}\n"
           "{\"ts\":\"2025-03-07T09:07:00Z\",\"text\":\"third\"} trailing");
  const std::string legacy = "legacy-19fa7494352de9a8";
  for (int i = 0; i < 2; ++i) {
    auto notes = list()["notes"];
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], (Json{{"id", legacy}, {"ts", "2025-03-07T09:05:00Z"}, {"text", "buy milk"}}));
    EXPECT_EQ(notes[1]["id"], legacy_id("2025-03-07T09:06:00Z", "second"));
  }
  auto edited = run<NotesEditTool>({{"id", " " + legacy + " "}, {"text", " buy oat milk "}});
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->summary, "Note edited.");
  EXPECT_EQ(edited->data, (Json{{"id", legacy}, {"text", "buy oat milk"}, {"previous_body", "buy milk"}}));
  const std::string second_id = legacy_id("2025-03-07T09:06:00Z", "second");
  EXPECT_EQ(notes_slurp(file()), "{\"id\":\"" + legacy + "\",\"ts\":\"" + kStartTs + "\",\"text\":\"buy oat milk\"}\n" +
                               "not json at all\n" + testing::deep_array(200'000) + "\n" +
                               "{\"id\":\"" + second_id + "\",\"ts\":\"2025-03-07T09:06:00Z\",\"text\":\"second\"}\n" +
                               "{\"id\":5,\"ts\":\"2025-03-07T09:06:00Z\",\"text\":\"bad id\"}\n"
                               "{\"ts\":\"2025-03-07T09:06:00Z\"}\n"
                               "{\"ts\":\"2025-03-07T09:07:00Z\",\"text\":\"third\"} trailing\n")
      << "the ids are written; the unreadable lines stay where they were, the blank one goes";
  EXPECT_FALSE(fs::exists(state_dir() / "notes.jsonl.tmp"));
  EXPECT_EQ(list()["notes"][0]["id"], legacy);
}

// A note saved by an 8-bit editor, a line cut short: the readers pass them over, every rewrite puts them back
// byte for byte where they stood, and the notes around them stay reachable.
TEST_F(NotesTools, LinesThatAreNoNotesSurviveEveryRewriteByteForByte) {
  const std::string latin1 = "{\"id\":\"l\",\"ts\":\"2025-03-07T09:05:00Z\",\"text\":\"caf\xE9 au lait\"}";
  const std::string cut = "{\"id\":\"k\",\"ts\":\"2025-03-07T09:05:00Z\",\"text\":\"half a";
  const std::string crlf_junk = "\xFF\xFE junk\r";
  auto line = [](const char* id, const char* ts, const char* text) {
    return fmt::format(R"({{"id":"{}","ts":"{}","text":"{}"}})", id, ts, text);
  };
  notes_put_file(file(), line("a", "2025-03-07T09:00:00Z", "first") + "\n" + latin1 + "\n" +
                             line("b", "2025-03-07T09:01:00Z", "second") + "\n" + cut + "\n" + crlf_junk + "\n" +
                             line("c", "2025-03-07T09:02:00Z", "third") + "\n");
  auto listed = run<NotesListTool>(Json::object());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->data["total"], 3);
  EXPECT_EQ(run<NotesSearchTool>({{"query", "second"}})->summary, "1 matching note.");

  auto edited = run<NotesEditTool>({{"id", "b"}, {"text", "second, edited"}});
  ASSERT_TRUE(edited && edited->ok) << (edited ? edited->error : edited.error().text());
  auto deleted = run<NotesDeleteTool>({{"id", "a"}});
  ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->error : deleted.error().text());
  EXPECT_EQ(notes_slurp(file()), latin1 + "\n" + line("b", kStartTs, "second, edited") + "\n" + cut + "\n" + crlf_junk +
                                     "\n" + line("c", "2025-03-07T09:02:00Z", "third") + "\n");
  auto left = list()["notes"];
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["text"], "second, edited");
  EXPECT_EQ(left[1]["text"], "third");

  // A last line without its LF: the next note starts a line of its own instead of joining it.
  notes_put_file(file(), line("a", "2025-03-07T09:00:00Z", "first") + "\n" + cut);
  auto added = add("after the cut");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(notes_slurp(file()).starts_with(line("a", "2025-03-07T09:00:00Z", "first") + "\n" + cut + "\n"));
  auto after = list()["notes"];
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["text"], "after the cut");
}

TEST_F(NotesTools, ListTakesTheLastMaxOldestFirst) {
  std::vector<Note> notes;
  for (int i = 0; i < 230; ++i) notes.push_back({fmt::format("id-{}", i), kStartTs, fmt::format("n{}", i)});
  ASSERT_TRUE(write_all(*notes_path(), notes));
  const struct {
    Json max;
    std::size_t count;
    std::string first;
  } cases[] = {{nullptr, 20, "id-210"}, {0, 0, ""}, {500, 200, "id-30"}, {"5", 20, "id-210"},
               {-3, 20, "id-210"},      {2.0, 20, "id-210"}, {3, 3, "id-227"}};
  for (const auto& c : cases) {
    auto r = run<NotesListTool>(c.max.is_null() ? Json::object() : Json{{"max", c.max}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, fmt::format("{} notes read.", c.count)) << c.max.dump();
    EXPECT_EQ(r->data["notes"].size(), c.count) << c.max.dump();
    EXPECT_EQ(r->data["total"], 230);
    if (c.count) {
      EXPECT_EQ(r->data["notes"][0]["id"], c.first) << c.max.dump();
      EXPECT_EQ(r->data["notes"].back()["id"], "id-229");
    }
  }
  ASSERT_TRUE(write_all(*notes_path(), {notes[0]}));
  EXPECT_EQ(run<NotesListTool>(Json::object())->summary, "1 note read.");
}

TEST_F(NotesTools, SearchIgnoresCaseAndStopsAtTwenty) {
  std::vector<Note> notes;
  for (int i = 0; i < 30; ++i) notes.push_back({fmt::format("id-{}", i), kStartTs, fmt::format("dentist {}", i)});
  notes.push_back({"dentist-id", "2023-11-14T22:13:21Z", "unrelated"});
  ASSERT_TRUE(write_all(*notes_path(), notes));
  auto r = run<NotesSearchTool>({{"query", " DENTIST "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "20 matching notes.");
  EXPECT_EQ(r->data["matches"].size(), 20u);
  EXPECT_EQ(r->data["matches"][0]["id"], "id-0");
  EXPECT_EQ(r->data["matches"][19]["id"], "id-19");
  EXPECT_EQ(r->data["total_scanned"], 31);
  EXPECT_EQ(run<NotesSearchTool>({{"query", "UNRELATED"}})->summary, "1 matching note.");
  EXPECT_EQ(run<NotesSearchTool>({{"query", "22:13"}})->summary, "0 matching notes.") << "time stamps are not searched";
}

TEST_F(NotesTools, UnknownIdsFailSoftlyAndLeaveTheFile) {
  ASSERT_TRUE(add("keep me"));
  const std::string before = notes_slurp(file());
  for (auto r : {run<NotesEditTool>({{"id", "nope"}, {"text", "x"}}), run<NotesDeleteTool>({{"id", "nope"}})}) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->summary, "");
    EXPECT_EQ(r->error, "note id nope not found");
    EXPECT_TRUE(r->data.is_null());
  }
  EXPECT_EQ(notes_slurp(file()), before);
}

TEST_F(NotesTools, DeleteRemovesEveryNoteWithTheIdAndClearRemovesTheFile) {
  ASSERT_TRUE(write_all(*notes_path(), {{"a", kStartTs, "first a"}, {"b", kStartTs, "b"}, {"a", kStartTs, "second a"}}));
  auto r = run<NotesDeleteTool>({{"id", "a"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "Note deleted.");
  EXPECT_EQ(r->data, (Json{{"id", "a"}, {"removed", 2}, {"deleted_body", "first a"}}));
  EXPECT_EQ(list()["total"], 1);

  auto cleared = run<NotesClearTool>(Json::object());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->summary, "Cleared 1 note.");
  EXPECT_EQ(cleared->data, (Json{{"removed", 1}}));
  EXPECT_FALSE(fs::exists(file()));
  auto none = run<NotesClearTool>(Json::object());
  EXPECT_EQ(none->summary, "Cleared 0 notes.");
  EXPECT_EQ(none->data, (Json{{"removed", 0}}));
}

TEST_F(NotesTools, FailuresBeforeTheRenameLeaveTheOldFile) {
  ASSERT_TRUE(add("old"));
  const std::string before = notes_slurp(file());
  fs::create_directories(state_dir() / "notes.jsonl.tmp");  // the temporary file cannot be created
  auto r = run<NotesEditTool>({{"id", list()["notes"][0]["id"]}, {"text", "new"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ToolError::external("create temp notes: Is a directory (os error 21)"));
  EXPECT_EQ(notes_slurp(file()), before);

  desktop->random->set_failing(true);
  fs::remove(file());
  EXPECT_EQ(add("anything").error().kind(), ToolError::Kind::External);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(NotesTools, WithoutAProfileThereIsNoNotesFile) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    testing::ScopedProfileEnv env(value);
    EXPECT_EQ(run<NotesListTool>(Json::object()).error(),
              ToolError::external("$USERPROFILE not set; can't resolve notes path"));
  }
}

// Every operation holds the notes lock from its read to its write, so rewrites never drop an add.
TEST_F(NotesTools, ConcurrentCallsLoseNothing) {
  ASSERT_TRUE(add("edited again and again"));
  const std::string first_id = list()["notes"][0]["id"];
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(add(fmt::format("thread {} note {} distinct", t, i)));
    });
  threads.emplace_back([this, &first_id] {
    for (int i = 0; i < kEach; ++i) {
      auto r = run<NotesEditTool>({{"id", first_id}, {"text", fmt::format("edit {}", i)}});
      EXPECT_TRUE(r && r->ok);
    }
  });
  for (auto& th : threads) th.join();
  auto all = list({{"max", 200}});
  EXPECT_EQ(all["total"], 1 + kThreads * kEach);
  EXPECT_EQ(all["notes"][0]["text"], fmt::format("edit {}", kEach - 1));
}

// The other program of EveryNoteSavedInOneProcessIsKeptBesideEditsInAnother: edits the profile's one note
// until told to stop.
constexpr const char* kEditorProfile = "OSTREL_NOTES_EDITOR_PROFILE";

TEST_F(NotesTools, EditorSide) {
  const char* profile = std::getenv(kEditorProfile);
  if (!profile) GTEST_SKIP() << "runs only as the child of EveryNoteSavedInOneProcessIsKeptBesideEditsInAnother";
  testing::ScopedEnv env("USERPROFILE", profile);
  const fs::path stop = fs::path(profile) / "stop";
  const std::string id = list()["notes"][0]["id"];
  for (int i = 0; i < 2000 && !fs::exists(stop); ++i) {
    auto r = run<NotesEditTool>({{"id", id}, {"text", fmt::format("edit {}", i)}});
    ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
    if (i == 0) {
      std::printf("editing\n");
      std::fflush(stdout);
    }
  }
}

// Two programs on one profile (a typed request beside the voice daemon): every note one of them saved is kept,
// however the other rewrites the file meanwhile.
TEST_F(NotesTools, EveryNoteSavedInOneProcessIsKeptBesideEditsInAnother) {
  ASSERT_TRUE(add("edited by the other program"));
  testing::ChildProcess editor({"/proc/self/exe", "--gtest_filter=NotesTools.EditorSide"},
                               {{kEditorProfile, profile_dir.path().string()}});
  ASSERT_TRUE(editor.wait_for_output("editing", 120'000)) << editor.out() << editor.err();
  constexpr int kAdds = 40;
  for (int i = 0; i < kAdds; ++i) {
    auto r = add(fmt::format("saved note number {} of many", i));
    ASSERT_TRUE(r && r->ok && r->summary == "Note saved.") << (r ? r->summary : r.error().text());
  }
  notes_put_file(profile_dir.path() / "stop", "");
  auto ended = editor.wait(120'000);
  EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  auto all = list({{"max", 200}});
  std::vector<std::string> kept;
  for (const auto& n : all["notes"]) kept.push_back(n["text"]);
  ASSERT_EQ(kept.size(), 1u + kAdds);
  EXPECT_TRUE(kept[0].starts_with("edit ")) << kept[0];
  for (int i = 0; i < kAdds; ++i) EXPECT_EQ(kept[1 + i], fmt::format("saved note number {} of many", i));
}

class NotesDispatch : public NotesTools {
 protected:
  NotesDispatch() {
    permissions::table().replace({});
    register_all(registry, nullptr);
  }
  ~NotesDispatch() override { permissions::table().replace({}); }
  realtime_cog::ToolEnvelope dispatch(std::string name, std::string args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, std::move(name), std::move(args)));
  }
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
};

TEST_F(NotesDispatch, ConfirmedNotesToolsRunOnlyAfterYes) {
  for (const char* name : {"notes.add", "notes.list", "notes.search", "clipboard.write", "clipboard.read"}) {
    ASSERT_NE(tools::get(*registry, name), nullptr) << name;
    EXPECT_FALSE(tools::get(*registry, name)->requires_confirmation()) << name;
  }
  for (const char* name : {"notes.edit", "notes.delete", "notes.clear"}) {
    ASSERT_NE(tools::get(*registry, name), nullptr) << name;
    EXPECT_TRUE(tools::get(*registry, name)->requires_confirmation()) << name;
  }
  auto added = dispatch("notes.add", R"({"text":"water the plants"})");
  ASSERT_TRUE(added.ok) << added.error;
  const std::string id = added.data->at("id");
  const std::string args = fmt::format(R"({{"id":"{}","confirmed":true}})", id);

  desktop->dialogs->script({platform::BoxAnswer::No});
  EXPECT_FALSE(dispatch("notes.delete", args).ok);
  EXPECT_EQ(list()["total"], 1);
  desktop->dialogs->script({platform::BoxAnswer::Yes});
  auto deleted = dispatch("notes.delete", args);
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(deleted.data->at("deleted_body"), "water the plants");
  EXPECT_EQ(list()["total"], 0);
  EXPECT_EQ(desktop->dialogs->shown().size(), 2u);
}

}  // namespace
}  // namespace ostrel::actuator::notes
