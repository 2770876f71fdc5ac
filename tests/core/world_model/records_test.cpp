#include <gtest/gtest.h>

#include "core/world_model/records.hpp"
#include "tests/support/deep_json.hpp"

namespace ostrel::world_model {
namespace {

TEST(RecordsJson, EmptySnapshotWritesSixKeysInOrder) {
  EXPECT_EQ(to_json_text(Snapshot{}),
            R"({"foreground":null,"file":null,"last_action":null,"candidates":null,"active_result_set":null,"tabs":[]})");
}

TEST(RecordsJson, FullSnapshotKeepsDeclaredOrderAndSortsHeldValues) {
  Snapshot s;
  s.foreground = ForegroundWindow{"chrome.exe", 42, ForegroundKind::Browser, 7};
  s.file = RecentFile{"a.txt", "C:\\a.txt", 8};
  s.last_action = LastAction{"app.open", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}},
                             {{"ok", true}, {"action", "x"}, {"summary", "s"}}, "open it", 9};
  s.candidates = Candidates{"apps", {nlohmann::json{{"b", 1}, {"a", 2}}, 5}, 10};
  s.active_result_set = ActiveResultSet{"web", "search", {ResultCard{1, "T", std::nullopt, "snip", std::nullopt}}};
  s.tabs = {TabInfo{"t1", "Title\tX \u2014 \u4e2d", "https://x.y/", true}};
  EXPECT_EQ(to_json_text(s),
            R"({"foreground":{"process_name":"chrome.exe","hwnd":42,"kind":"browser","set_at_ms":7},)"
            R"("file":{"name":"a.txt","path":"C:\\a.txt","set_at_ms":8},)"
            R"("last_action":{"intent":"app.open","params":{"a":{"b":3,"y":2},"z":1},)"
            R"("result":{"action":"x","ok":true,"summary":"s"},"transcript":"open it","set_at_ms":9},)"
            R"("candidates":{"kind":"apps","candidates":[{"a":2,"b":1},5],"set_at_ms":10},)"
            R"("active_result_set":{"kind":"web","source":"search","cards":[{"index":1,"title":"T","snippet":"snip"}]},)"
            "\"tabs\":[{\"tab_id\":\"t1\",\"title\":\"Title\\tX \u2014 \u4e2d\",\"url\":\"https://x.y/\",\"active\":true}]}");
  auto back = from_json_text<Snapshot>(to_json_text(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(RecordsJson, ForegroundWithoutHandleWritesNull) {
  ForegroundWindow fg{"notepad.exe", std::nullopt, ForegroundKind::App, 1};
  EXPECT_EQ(to_json(fg).dump(), R"({"process_name":"notepad.exe","hwnd":null,"kind":"app","set_at_ms":1})");
  auto no_key = from_json_text<ForegroundWindow>(R"({"process_name":"n","kind":"app","set_at_ms":1})");
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->hwnd);
}

TEST(RecordsJson, ResultCardWritesOnlyPresentOptionals) {
  EXPECT_EQ(to_json(ResultCard{3, "t", std::nullopt, std::nullopt, std::nullopt}).dump(), R"({"index":3,"title":"t"})");
  EXPECT_EQ(to_json(ResultCard{3, "t", "u", "s", "p"}).dump(),
            R"({"index":3,"title":"t","url":"u","snippet":"s","path":"p"})");
}

TEST(RecordsJson, ControlCharactersUseStandardEscapes) {
  Snapshot s;
  s.tabs = {TabInfo{"\x01", "a\"b\\c\b\f\n\r", "", false}};
  auto text = to_json_text(s);
  EXPECT_NE(text.find(R"("tab_id":"\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("title":"a\"b\\c\b\f\n\r")"), std::string::npos) << text;
}

// Accepted inputs: every form a stored payload may take.
TEST(RecordsJson, ReaderAcceptsOrderFreeArrayAndExtraKeyForms) {
  Snapshot ordered;
  ordered.foreground = ForegroundWindow{"a.exe", 5, ForegroundKind::Browser, 9};
  ordered.tabs = {TabInfo{"1", "t", "u", false}};
  const char* forms[] = {
      R"({"tabs":[{"active":false,"url":"u","title":"t","tab_id":"1"}],"active_result_set":null,"candidates":null,)"
      R"("last_action":null,"file":null,"foreground":{"set_at_ms":9,"kind":"browser","hwnd":5,"process_name":"a.exe"}})",
      R"({"extra":{"deep":{"x":[1,{"y":2}]}},"foreground":{"process_name":"a.exe","hwnd":5,"kind":{"browser":null},)"
      R"("set_at_ms":9},"tabs":[["1","t","u",false]]})",
      R"([["a.exe",5,"browser",9],null,null,null,null,[{"tab_id":"1","title":"t","url":"u","active":false}]])",
  };
  for (const char* f : forms) {
    auto r = from_json_text<Snapshot>(f);
    ASSERT_TRUE(r) << f << " -> " << r.error().message;
    EXPECT_EQ(*r, ordered) << f;
  }
}

TEST(RecordsJson, ReaderDefaultsForMissingPartsAndTrailingArrayValues) {
  auto empty = from_json_text<Snapshot>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Snapshot{});
  auto five_nulls = from_json_text<Snapshot>("[null,null,null,null,null]");
  ASSERT_TRUE(five_nulls);
  EXPECT_EQ(*five_nulls, Snapshot{});
  auto card = from_json_text<ResultCard>(R"([7,"x"])");
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, (ResultCard{7, "x", std::nullopt, std::nullopt, std::nullopt}));
  auto file = from_json_text<RecentFile>(R"(["n","p",5])");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (RecentFile{"n", "p", 5}));
  auto null_params = from_json_text<LastAction>(R"({"intent":"i","params":null,"result":{},"transcript":"","set_at_ms":0})");
  ASSERT_TRUE(null_params);
  EXPECT_TRUE(null_params->params.is_null());
  auto max_index = from_json_text<ResultCard>(R"({"index":4294967295,"title":""})");
  ASSERT_TRUE(max_index);
  EXPECT_EQ(max_index->index, 4294967295u);
}

struct Rejected {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* error;
};

template <class T>
std::string error_of(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("<accepted>") : r.error().message;
}

TEST(RecordsJson, ReaderRejectsWithNamedExpectation) {
  const Rejected cases[] = {
      {"null tabs", error_of<Snapshot>, R"({"tabs":null})", "invalid type: null, expected a sequence"},
      {"missing transcript", error_of<LastAction>, R"({"intent":"i","params":1,"result":2,"set_at_ms":0})",
       "missing field `transcript`"},
      {"duplicate key", error_of<TabInfo>, R"({"tab_id":"a","tab_id":"b","title":"","url":"","active":true})",
       "duplicate field `tab_id`"},
      {"capital kind", error_of<ForegroundWindow>, R"({"process_name":"p","hwnd":null,"kind":"App","set_at_ms":1})",
       "unknown variant `App`, expected `app` or `browser`"},
      {"short array", error_of<RecentFile>, R"(["a","b"])", "invalid length 2, expected struct RecentFile with 3 elements"},
      {"hwnd needs its place", error_of<ForegroundWindow>, R"(["p"])",
       "invalid length 1, expected struct ForegroundWindow with 4 elements"},
      {"long array", error_of<RecentFile>, R"(["a","b",1,2])", "trailing characters"},
      {"wrong kind for record", error_of<Snapshot>, "5", "invalid type: integer `5`, expected struct Snapshot"},
      {"nested wrong kind", error_of<Snapshot>, R"({"file":"x"})", "invalid type: string \"x\", expected struct RecentFile"},
      {"index too large", error_of<ResultCard>, R"({"index":4294967296,"title":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {"index negative", error_of<ResultCard>, R"({"index":-1,"title":""})", "invalid value: integer `-1`, expected u32"},
      {"fractional time", error_of<RecentFile>, R"({"name":"","path":"","set_at_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"active not a flag", error_of<TabInfo>, R"({"tab_id":"","title":"","url":"","active":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.name;
}

TEST(RecordsJson, ADeeplyNestedRowIsRefused) {
  const std::string row = R"({"last_action":{"intent":"i","params":)" + testing::deep_object(200'000) +
                          R"(,"result":null,"transcript":"","set_at_ms":0}})";
  EXPECT_EQ(error_of<Snapshot>(row), "nesting deeper than 256 levels");
}

TEST(RecordsJson, ReaderRefusesTrailingText) {
  EXPECT_FALSE(from_json_text<Snapshot>("{} x"));
  EXPECT_FALSE(from_json_text<Snapshot>(""));
  EXPECT_TRUE(from_json_text<Snapshot>(" {} \n"));
}

}  // namespace
}  // namespace ostrel::world_model
