#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "tests/support/deep_json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::status_cache {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class StatusCache : public testing::StatusTest {
 protected:
  fs::path file(File f) { return cache_dir() / std::string(file_name(f)); }
};

TEST_F(StatusCache, EachFileKeepsItsOwnWindowToTheMillisecond) {
  constexpr std::uint64_t now = 1'000'000;
  struct Case {
    File f;
    std::int64_t age;  // negative: stamped ahead of now
    std::optional<std::uint64_t> fresh;
  };
  const Case cases[] = {
      {File::SysStatus, 0, 0},          {File::SysStatus, 3'000, 3'000},    {File::SysStatus, 3'001, {}},
      {File::NetworkSnapshot, 30'000, 30'000}, {File::NetworkSnapshot, 30'001, {}},
      {File::MediaSessions, 2'000, 2'000}, {File::MediaSessions, 2'001, {}},
      {File::CpuSample, 0, {}},         {File::CpuSample, 1, 1},            {File::CpuSample, 30'000, 30'000},
      {File::CpuSample, 30'001, {}},    {File::ProcessSample, 49, {}},      {File::ProcessSample, 50, 50},
      {File::ProcessSample, 30'000, 30'000}, {File::ProcessSample, 30'001, {}},
      // A small skew ahead counts as age 0; a stamp more than a window ahead is a clock set back: a miss.
      {File::SysStatus, -2'000, 0},     {File::SysStatus, -3'000, 0},       {File::SysStatus, -3'001, {}},
      {File::NetworkSnapshot, -3'600'000, {}}, {File::CpuSample, -5, {}},   {File::ProcessSample, -5, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fresh_age(c.f, now, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age)), c.fresh)
        << file_name(c.f) << " age " << c.age;
}

TEST_F(StatusCache, RecordsAreCompactWithTheirKeysInOrderAndReplacedThroughTheTemporaryName) {
  nlohmann::ordered_json payload;
  payload["z"] = 1;
  payload["a"] = "é";
  ASSERT_TRUE(write_record(File::SysStatus, 1234, "snapshot", payload));
  EXPECT_EQ(read_file(file(File::SysStatus)), R"({"version":1,"fetched_unix_ms":1234,"snapshot":{"z":1,"a":"é"}})");
  EXPECT_FALSE(fs::exists(cache_dir() / "sys_status.json.tmp"));
  auto back = read_record(File::SysStatus, "snapshot");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fetched_unix_ms, 1234u);
  EXPECT_EQ(back->payload, (nlohmann::json{{"z", 1}, {"a", "é"}}));

  // The cache folder deleted between two writes is made again.
  fs::remove_all(cache_dir());
  ASSERT_TRUE(write_record(File::MediaSessions, 9, "sessions", nlohmann::ordered_json::array()));
  EXPECT_EQ(read_file(file(File::MediaSessions)), R"({"version":1,"fetched_unix_ms":9,"sessions":[]})");

  // A rename that cannot replace the target leaves the temporary file under its own name.
  fs::create_directories(file(File::NetworkSnapshot) / "blocker");
  auto failed = write_record(File::NetworkSnapshot, 1, "snapshot", payload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, WriteFailure::Stage::Rename);
  EXPECT_EQ(read_file(cache_dir() / "network_snapshot.json.tmp"),
            R"({"version":1,"fetched_unix_ms":1,"snapshot":{"z":1,"a":"é"}})");
  EXPECT_FALSE(read_record(File::NetworkSnapshot, "snapshot"));
}

// The rights of a file or folder (0 when it is missing).
unsigned rights(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(StatusCache, EveryFileAndFolderIsTheOwnersAlone) {
  // The usual mask would leave what is made without explicit rights readable by everyone.
  const mode_t old_mask = ::umask(022);
  for (File f : {File::SysStatus, File::NetworkSnapshot, File::MediaSessions, File::CpuSample, File::ProcessSample}) {
    ASSERT_TRUE(write_bytes(f, "{}")) << file_name(f);
    EXPECT_EQ(rights(file(f)), 0600u) << file_name(f);
    // A file that exists with wider rights is replaced by an owner-only one.
    fs::permissions(file(f), fs::perms::all);
    ASSERT_TRUE(write_bytes(f, "{}"));
    EXPECT_EQ(rights(file(f)), 0600u) << file_name(f) << " rewritten";
  }
  ::umask(old_mask);
  EXPECT_EQ(rights(state_dir()), 0700u);
  EXPECT_EQ(rights(cache_dir()), 0700u);
}

TEST_F(StatusCache, ReadingIsStrict) {
  struct Case {
    const char* what;
    std::string bytes;
    bool readable;
  };
  const Case cases[] = {
      {"plain", R"({"version":1,"fetched_unix_ms":5,"snapshot":{}})", true},
      {"white space after", "{\"version\":1,\"fetched_unix_ms\":5,\"snapshot\":{}}  \r\n\t", true},
      {"an extra key", R"({"version":1,"extra":[1],"fetched_unix_ms":5,"snapshot":{}})", true},
      {"text after", R"({"version":1,"fetched_unix_ms":5,"snapshot":{}}x)", false},
      {"a second value", R"({"version":1,"fetched_unix_ms":5,"snapshot":{}}{})", false},
      {"version twice", R"({"version":1,"version":1,"fetched_unix_ms":5,"snapshot":{}})", false},
      {"a key twice in the payload", R"({"version":1,"fetched_unix_ms":5,"snapshot":{"a":1,"a":2}})", false},
      {"no stamp", R"({"version":1,"snapshot":{}})", false},
      {"no version", R"({"fetched_unix_ms":5,"snapshot":{}})", false},
      {"nested too deep", R"({"version":1,"fetched_unix_ms":5,"snapshot":)" + testing::deep_object(200'000) + "}", false},
      {"no payload", R"({"version":1,"fetched_unix_ms":5})", false},
      {"another version", R"({"version":2,"fetched_unix_ms":5,"snapshot":{}})", false},
      {"version as text", R"({"version":"1","fetched_unix_ms":5,"snapshot":{}})", false},
      {"negative stamp", R"({"version":1,"fetched_unix_ms":-5,"snapshot":{}})", false},
      {"fractional stamp", R"({"version":1,"fetched_unix_ms":5.5,"snapshot":{}})", false},
      {"payload a number", R"({"version":1,"fetched_unix_ms":5,"snapshot":3})", false},
      {"an array", R"([1,2,3])", false},
      {"cut short", R"({"version":1,"fetched_unix_ms":5,"snap)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_file(file(File::SysStatus), c.bytes);
    EXPECT_EQ(read_record(File::SysStatus, "snapshot").has_value(), c.readable) << c.what;
  }
}

TEST_F(StatusCache, CpuSampleIsThirtyTwoLittleEndianBytes) {
  const CpuSample s{0x0102030405060708ull, 2, 3, 0x1122334455667788ull};
  const std::string bytes = encode_cpu_sample(s);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(24, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  EXPECT_EQ(decode_cpu_sample(bytes), s);
  EXPECT_FALSE(decode_cpu_sample(bytes.substr(0, 31)));
  EXPECT_FALSE(decode_cpu_sample(bytes + "x"));
}

TEST_F(StatusCache, ProcessSampleLayoutAndValidity) {
  ProcessSample s;
  s.unix_ms = 0x0A0B0C0D;
  s.cpu[0x01020304] = 0x99;
  const std::string bytes = encode_process_sample(s);
  EXPECT_EQ(bytes, std::string("\x01\0\0\0" "\x01\0\0\0" "\x0D\x0C\x0B\x0A\0\0\0\0"
                               "\x04\x03\x02\x01" "\0\0\0\0" "\x99\0\0\0\0\0\0\0", 32));
  auto back = decode_process_sample(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->unix_ms, s.unix_ms);
  EXPECT_EQ(back->cpu, s.cpu);

  // Three entries claimed in 48 bytes, another version, and too short: no sample.
  std::string three = bytes;
  three[4] = 3;
  three.resize(48);
  EXPECT_FALSE(decode_process_sample(three));
  std::string v2 = bytes;
  v2[0] = 2;
  EXPECT_FALSE(decode_process_sample(v2));
  EXPECT_FALSE(decode_process_sample(bytes.substr(0, 15)));
  // A repeated id: the later entry wins, and the reserved word is ignored.
  std::string twice = std::string("\x01\0\0\0" "\x02\0\0\0" "\0\0\0\0\0\0\0\0", 16) +
                      std::string("\x07\0\0\0" "\xFF\xFF\0\0" "\x01\0\0\0\0\0\0\0", 16) +
                      std::string("\x07\0\0\0" "\0\0\0\0" "\x02\0\0\0\0\0\0\0", 16);
  auto later = decode_process_sample(twice);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->cpu, (std::unordered_map<std::uint32_t, std::uint64_t>{{7, 2}}));
}

TEST_F(StatusCache, NothingIsReadOrWrittenWithoutAProfile) {
  write_file(file(File::SysStatus), R"({"version":1,"fetched_unix_ms":5,"snapshot":{}})");
  for (const char* unset : {static_cast<const char*>(nullptr), "", "relative/profile"}) {
    testing::ScopedProfileEnv env(unset);
    EXPECT_FALSE(folder());
    EXPECT_FALSE(read_record(File::SysStatus, "snapshot"));
    EXPECT_FALSE(read_bytes(File::SysStatus));
    auto w = write_bytes(File::CpuSample, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().stage, WriteFailure::Stage::NoProfile);
  }
  EXPECT_FALSE(fs::exists(file(File::CpuSample)));
}

TEST_F(StatusCache, WritersInOneProcessTakeTurnsOnTheTemporaryFile) {
  // Both share the temporary name: without turns one could rename the other's half-written bytes.
  const std::string a(20'000, 'a'), b(30'000, 'b');
  std::atomic<int> torn{0};
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 100; ++i) {
      (void)write_bytes(File::ProcessSample, bytes);
      auto seen = read_bytes(File::ProcessSample);
      if (seen && *seen != a && *seen != b) ++torn;
    }
  };
  std::thread one(writer, std::cref(a)), two(writer, std::cref(b));
  one.join();
  two.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace ostrel::actuator::status_cache
