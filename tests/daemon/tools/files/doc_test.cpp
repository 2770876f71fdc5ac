#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"
#include "core/tools/registry.hpp"
#include "platform/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/files/doc.hpp"
#include "daemon/tools/files/liteparse_install.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/program_end.hpp"
#include "tests/support/process.hpp"

namespace ostrel::actuator::doc {
namespace {

using testing::read_file;
using testing::write_file;
using tools::Json;

// Answers from a script; writes the text into the cache file as the parser would.
class ScriptedRunner : public LiteparseRunner {
 public:
  std::expected<Parsed, LiteparseError> answer = Parsed{0, "parsed text"};
  int runs = 0;
  fs::path last_input;
  kit::Task<std::expected<Parsed, LiteparseError>> run(fs::path, fs::path input, fs::path output,
                                                       std::optional<std::string>, std::string, bool) override {
    ++runs;
    last_input = input;
    if (answer) write_file(output, answer->text);
    co_return answer;
  }
};

// Two pages of text, written as a PDF reader expects.
std::string two_page_pdf() {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"};
  const char* texts[] = {"Hello first page", "Second page words"};
  for (int i = 0; i < 2; ++i) {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(4 + 2 * i) +
                   " 0 R /Resources << /Font << /F1 7 0 R >> >> >>");
    std::string s = std::string("BT /F1 24 Tf 72 700 Td (") + texts[i] + ") Tj ET";
    objs.push_back("<< /Length " + std::to_string(s.size()) + " >>\nstream\n" + s + "\nendstream");
  }
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF";
  return out;
}

// A zip archive of stored (uncompressed) entries: the container of the Office formats.
std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0x21, 2);
    le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, static_cast<std::uint32_t>(name.size()), 2);
    le(out, 0, 2);
    out += name + data;
    le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0x21, 2), le(central, crc, 4), le(central, size, 4), le(central, size, 4);
    le(central, static_cast<std::uint32_t>(name.size()), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
    central += name;
  }
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, static_cast<std::uint32_t>(entries.size()), 2);
  le(out, static_cast<std::uint32_t>(entries.size()), 2), le(out, static_cast<std::uint32_t>(central.size()), 4);
  le(out, central_at, 4), le(out, 0, 2);
  return out;
}

// The smallest Office files of each kind that carry one line of text: the package parts, a relation to the main
// part, and that part.
std::string office_file(std::string_view main_type, std::string_view main_path,
                        std::vector<std::pair<std::string, std::string>> parts) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  std::string types = head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
                             "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  types += fmt::format("<Override PartName=\"/{}\" ContentType=\"{}\"/></Types>", main_path, main_type);
  parts.insert(parts.begin(),
               {{"[Content_Types].xml", types},
                {"_rels/.rels", head + fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\""
                                                   "http://schemas.openxmlformats.org/officeDocument/2006/"
                                                   "relationships/officeDocument\" Target=\"{}\"/></Relationships>",
                                                   rels_ns, main_path)}});
  for (auto& [name, data] : parts)
    if (!data.starts_with("<?xml")) data = head + data;
  return zip_stored(parts);
}

std::string docx_with(std::string_view line) {
  return office_file("application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
                     "word/document.xml",
                     {{"word/document.xml",
                       fmt::format("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                                   "main\"><w:body><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:body></w:document>",
                                   line)}});
}

std::string xlsx_with(std::string_view label, int number) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return office_file(
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", "xl/workbook.xml",
      {{"xl/workbook.xml",
        fmt::format("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"{}\">"
                    "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                    rel)},
       {"xl/_rels/workbook.xml.rels",
        fmt::format("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"{}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                    "</Relationships>",
                    rel)},
       {"xl/worksheets/sheet1.xml",
        fmt::format("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
                    "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>{}</t></is></c><c r=\"B1\"><v>{}</v></c></row>"
                    "</sheetData></worksheet>",
                    label, number)}});
}

std::string pptx_with(std::string_view line) {
  const std::string p = "http://schemas.openxmlformats.org/presentationml/2006/main";
  const std::string a = "http://schemas.openxmlformats.org/drawingml/2006/main";
  const std::string r = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return office_file(
      "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", "ppt/presentation.xml",
      {{"ppt/presentation.xml",
        fmt::format("<p:presentation xmlns:p=\"{}\" xmlns:r=\"{}\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/>"
                    "</p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
                    "</p:presentation>",
                    p, r)},
       {"ppt/_rels/presentation.xml.rels",
        fmt::format("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"{}/slide\" Target=\"slides/slide1.xml\"/></Relationships>",
                    r)},
       {"ppt/slides/slide1.xml",
        fmt::format("<p:sld xmlns:p=\"{}\" xmlns:a=\"{}\" xmlns:r=\"{}\"><p:cSld><p:spTree><p:nvGrpSpPr>"
                    "<p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/><p:sp><p:nvSpPr>"
                    "<p:cNvPr id=\"2\" name=\"T\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>"
                    "<a:off x=\"914400\" y=\"914400\"/><a:ext cx=\"7315200\" cy=\"1828800\"/></a:xfrm>"
                    "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:p><a:r>"
                    "<a:rPr lang=\"en-US\" sz=\"2800\"/><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree>"
                    "</p:cSld></p:sld>",
                    p, a, r, line)}});
}

std::string small_png() {
  image_file::Rgba white;
  white.width = 40;
  white.height = 20;
  white.px.assign(40 * 20 * 4, 255);
  auto png = image_file::encode_png(white);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

class DocParseTest : public testing::SimTest {
 protected:
  DocParseTest() : cache_env("OSTREL_CACHE_DIR", nullptr), public_env("PUBLIC", public_dir.path().c_str()) {
    liteparse_install::reset_status_for_tests();
    runner = std::make_shared<ScriptedRunner>();
  }
  ~DocParseTest() override { liteparse_install::reset_status_for_tests(); }
  void installed(fs::path lit = "/opt/lit") {
    state_env = std::make_unique<testing::ScopedEnv>("OSTREL_STATE_DIR", (profile_dir.path() / "st").c_str());
    ASSERT_TRUE(liteparse_install::write_status(liteparse_install::Installed{std::move(lit), "1.5.3"}));
  }
  tools::ToolResult parse(Json params, std::shared_ptr<LiteparseRunner> with = nullptr) {
    tools::ToolSpec spec;
    spec.name = "doc.parse";
    auto tool = std::make_shared<DocParseTool>(std::move(spec), with ? with : runner);
    return kit::run_sync([](std::shared_ptr<DocParseTool> t, Json p) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      co_return co_await t->call(p, ctx);
    }(tool, std::move(params)));
  }
  std::string refusal(const tools::ToolResult& r) { return r ? r->error : r.error().message(); }
  // The production doc.parse in a registry of its own, for calls through the dispatcher.
  std::shared_ptr<tools::ToolRegistry> dispatching_registry() {
    permissions::table().replace({});
    auto registry = tools::ToolRegistry::make();
    tools::ToolSpec spec;
    spec.name = "doc.parse";
    tools::register_(*registry, make_doc_parse(std::move(spec)));
    return registry;
  }
  fs::path docs() const { return profile_dir.path() / "Documents"; }

  testing::ScopedEnv cache_env;
  testing::TempDir public_dir;
  testing::ScopedEnv public_env;
  std::unique_ptr<testing::ScopedEnv> state_env;
  std::shared_ptr<ScriptedRunner> runner;
};

TEST_F(DocParseTest, KeysPagesAndCacheFolder) {
  const fs::path p = "/home/u/a.pdf";
  const auto base = cache_key(p, 1000, std::nullopt, "text");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, cache_key(p, 1000, std::nullopt, "text"));
  EXPECT_EQ(base, cache_key(p, 1000, std::string(), "text"));
  for (const auto& other : {cache_key("/home/u/b.pdf", 1000, std::nullopt, "text"), cache_key(p, 1001, std::nullopt, "text"),
                            cache_key(p, 1000, std::string("1-2"), "text"), cache_key(p, 1000, std::nullopt, "json")})
    EXPECT_NE(base, other);
  // SHA-256 of "/x:" + sixteen zero bytes + "::text".
  EXPECT_EQ(cache_key("/x", 0, std::nullopt, "text"), "30eabb1ca68f231d08de521024c4778deaa7f7e81ca9a42bbb50b3990132fcb2");

  struct Case {
    std::string text;
    std::uint32_t pages;
  } cases[] = {{"Page 1\nx\r\nPage 2\r\nPages\nPage", 2}, {"", 0}, {"page 1\n Page 2", 0}, {"Page 1", 1}};
  for (const auto& c : cases) EXPECT_EQ(count_pages(c.text), c.pages) << c.text;

  EXPECT_EQ(*parsed_cache_dir(), profile_dir.path() / ".ostrel" / "cache" / "parsed");
  {
    testing::ScopedEnv set("OSTREL_CACHE_DIR", "/tmp/c");
    EXPECT_EQ(*parsed_cache_dir(), fs::path("/tmp/c/parsed"));
  }
  testing::ScopedProfileEnv unset(nullptr);
  EXPECT_EQ(parsed_cache_dir().error().message(), "home dir not set");
}

TEST_F(DocParseTest, RunnerCommand) {
  const auto plain = ProductionRunner::command("/b/lit", "/in.pdf", "/c/k.txt", std::string("2-4"), "text", true);
  EXPECT_EQ(*plain, (std::vector<std::string>{"/b/lit", "parse", "/in.pdf", "--format", "text", "-o", "/c/k.txt",
                                              "--target-pages", "2-4"}));
  const auto no_ocr = ProductionRunner::command("/b/lit", "/in.pdf", "/c/k.json", std::nullopt, "json", false);
  EXPECT_EQ(no_ocr->back(), "--no-ocr");
  const auto settings =
      ProductionRunner::command("/b/lit", "/in.png", "/c/k.txt", std::nullopt, "text", true, fs::path("/c/k.ocr.json"));
  EXPECT_EQ(*settings, (std::vector<std::string>{"/b/lit", "parse", "/in.png", "--format", "text", "-o", "/c/k.txt",
                                                 "--config", "/c/k.ocr.json"}));
  // A shim with the package's script beside it runs node with the script.
  testing::TempDir shim;
  write_file(shim.path() / "node_modules" / "@llamaindex" / "liteparse" / "dist" / "src" / "index.js", "");
  auto node = platform::child::find_program("node", platform::child::startup_search_path());
  auto via_node = ProductionRunner::command(shim.path() / "lit.CMD", "/in.pdf", "/o", std::nullopt, "text", true);
  if (node) {
    ASSERT_TRUE(via_node);
    EXPECT_EQ((*via_node)[0], node->string());
    EXPECT_EQ((*via_node)[2], "parse");
  }
  EXPECT_EQ((*ProductionRunner::command(shim.path() / "lit.exe", "/in", "/o", std::nullopt, "text", true))[0],
            (shim.path() / "lit.exe").string());
}

TEST_F(DocParseTest, RefusalsAndSoftFailures) {
  write_file(docs() / "a.doc", "x");
  write_file(docs() / "noext", "x");
  write_file(docs() / "r.PDF", "x");
  const std::string outside = "/etc/hostname";
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "doc.parse requires `path`"},
      {Json{{"path", 3}}, "doc.parse requires `path`"},
      {Json{{"path", "  "}}, "path is required"},
      {Json{{"path", "~/Documents/r.PDF"}, {"format", "TEXT"}}, "unknown format TEXT (expected \"text\" or \"json\")"},
      {Json{{"path", outside}}, "path is outside your user folders, which Ostrel won't read: " + outside},
      {Json{{"path", (docs() / ".." / ".." / "x.pdf").string()}},
       "path is outside your user folders, which Ostrel won't read: " + (docs() / ".." / ".." / "x.pdf").string()},
      {Json{{"path", (profile_dir.path() / ".ostrel" / "new.pdf").string()}},
       "that path is Ostrel's private config and can't be parsed"},
      // Refused for another reason than where it lies: that reason.
      {Json{{"path", (docs() / std::string(33000, 'a')).string() + ".pdf"}},
       fmt::format("path is too long: {} UTF-16 units, above the system's limit of 32767",
                   (docs() / std::string(33000, 'a')).string().size() + 4)},
      {Json{{"path", (docs() / "missing.pdf").string()}}, "file not found: " + (docs() / "missing.pdf").string()},
      {Json{{"path", (docs() / "a.doc").string()}}, "unsupported extension: .doc"},
      {Json{{"path", (docs() / "noext").string()}}, "unsupported extension: ."},
      {Json{{"path", " ~/Documents/r.PDF "}}, "liteparse is still installing \u2014 try again in a moment"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(parse(c.params)), c.error) << c.params.dump();
  auto unsupported = parse(Json{{"path", (docs() / "a.doc").string()}});
  EXPECT_EQ(unsupported->data["failure_kind"], "UnsupportedExtension");
  EXPECT_EQ(unsupported->data["ext"], "doc");
  EXPECT_EQ(unsupported->data["supported"].size(), 12u);
  EXPECT_EQ(parse(Json{{"path", (docs() / "missing.pdf").string()}})->data["failure_kind"], "FileNotFound");

  // A public file passes the folder check.
  write_file(public_dir.path() / "p.png", "x");
  EXPECT_EQ(refusal(parse(Json{{"path", (public_dir.path() / "p.png").string()}})),
            "liteparse is still installing \u2014 try again in a moment");

  state_env = std::make_unique<testing::ScopedEnv>("OSTREL_STATE_DIR", (profile_dir.path() / "st").c_str());
  ASSERT_TRUE(liteparse_install::write_status(liteparse_install::Failed{liteparse_install::NpmFailed{1, "boom"}}));
  auto failed = parse(Json{{"path", "~/Documents/r.PDF"}});
  EXPECT_EQ(failed->error, "liteparse install not ready: npm_failed");
  EXPECT_EQ(failed->data, (Json{{"failure_kind", "LiteparseNotReady"},
                                {"reason", "npm_failed"},
                                {"details", {{"kind", "npm_failed"}, {"code", 1}, {"stderr_tail", "boom"}}}}));
  EXPECT_EQ(runner->runs, 0);
}

// What is in the parse cache's folder, its hidden work files included.
std::vector<std::string> cache_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A document larger than the parser can take is refused with its size and the limit before anything is copied: a
// sparse file of gigabytes would otherwise become a real copy.
TEST_F(DocParseTest, ADocumentAboveTheLimitIsRefusedAndNeverCopied) {
  installed();
  const auto big = docs() / "big.pdf";
  write_file(big, "%PDF");
  fs::resize_file(big, std::uintmax_t{5} << 30);
  auto r = parse(Json{{"path", big.string()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->error, "big.pdf is 5368709120 bytes, above the 1 GiB limit of doc.parse");
  EXPECT_EQ(r->data, (Json{{"failure_kind", "TooLarge"}, {"size_bytes", 5368709120u}, {"limit_bytes", 1073741824u}}));
  EXPECT_EQ(runner->runs, 0);
  EXPECT_EQ(cache_entries(profile_dir.path() / ".ostrel" / "cache" / "parsed"), std::vector<std::string>{});
}

// The program's end, whichever way it comes, kills a parse still running and removes the copy of the document and
// what the parser was writing, at once: the run's own clean-up may never come.
TEST_F(DocParseTest, TheProgramsEndLeavesNoParserAndNoCopy) {
  testing::TempDir bin;
  const auto lit = bin.path() / "lit";
  write_file(lit, "#!/bin/sh\n: > \"$6\"\necho $$ > '" + (bin.path() / "child").string() + "'\nexec sleep 600\n");
  fs::permissions(lit, fs::perms::owner_all);
  installed(lit);
  write_file(docs() / "r.pdf", "x");
  const auto cache = profile_dir.path() / ".ostrel" / "cache" / "parsed";
  auto call = std::async(std::launch::async, [&] {
    return parse(Json{{"path", (docs() / "r.pdf").string()}}, std::make_shared<ProductionRunner>());
  });
  ASSERT_TRUE(testing::eventually([&] { return !read_file(bin.path() / "child").empty(); }));
  EXPECT_EQ(cache_entries(cache).size(), 2u) << "the copy and the parser's output";
  program_end::finish(std::chrono::milliseconds(0));
  EXPECT_EQ(cache_entries(cache), std::vector<std::string>{});
  const auto child = read_file(bin.path() / "child");
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(child.substr(0, child.find('\n'))); }));
  EXPECT_EQ(refusal(call.get()), "lit io: parser run abandoned");
  program_end::reset_for_tests();
}

TEST_F(DocParseTest, RunnerOutcomesBoundaryAndCache) {
  installed();
  write_file(docs() / "r.pdf", "x");
  const Json params{{"path", (docs() / "r.pdf").string()}};

  runner->answer = std::unexpected(LiteparseError::timeout(60001));
  auto timed = parse(params);
  EXPECT_EQ(timed->error, "liteparse timed out after 60001ms");
  EXPECT_EQ(timed->data, (Json{{"failure_kind", "Timeout"}, {"elapsed_ms", 60001}, {"limit_ms", 60000}}));
  runner->answer = std::unexpected(LiteparseError::exit(-9, "tail"));
  EXPECT_EQ(parse(params)->data,
            (Json{{"failure_kind", "LiteparseExitNonZero"}, {"exit_code", -9}, {"stderr_tail", "tail"}}));
  runner->answer = std::unexpected(LiteparseError::io("read cache: gone"));
  EXPECT_EQ(parse(params).error().text(), "external error: lit io: read cache: gone");
  // Nothing written: without OCR the way to the text is named, with it there is none.
  runner->answer = std::unexpected(LiteparseError::empty());
  auto no_layer = parse(params);
  ASSERT_TRUE(no_layer) << no_layer.error().text();
  EXPECT_EQ(no_layer->error, "r.pdf has no text layer (a picture or a scanned page); call doc.parse again with "
                             "\"ocr\": true to read the text in it");
  EXPECT_EQ(no_layer->data, (Json{{"failure_kind", "NoTextLayer"}}));
  auto no_text = parse(Json{{"path", (docs() / "r.pdf").string()}, {"ocr", true}});
  EXPECT_EQ(no_text->error, "no text found in r.pdf, not even by OCR");
  EXPECT_EQ(no_text->data, (Json{{"failure_kind", "NoText"}}));
  // An office document without text is no picture: it may be empty.
  write_file(docs() / "Empty.DOCX", "x");
  auto empty_doc = parse(Json{{"path", (docs() / "Empty.DOCX").string()}});
  EXPECT_EQ(empty_doc->error, "Empty.DOCX holds no text (an empty document, or only pictures); call doc.parse again "
                              "with \"ocr\": true to read text in pictures");
  EXPECT_EQ(empty_doc->data, (Json{{"failure_kind", "NoTextLayer"}}));

  runner->answer = Parsed{0, std::string(12000, 'a')};
  auto whole = parse(params);
  ASSERT_TRUE(whole && whole->ok);
  EXPECT_EQ(whole->summary, "Parsed r.pdf.");
  EXPECT_EQ(whole->data["text"].get<std::string>().size(), 12000u);
  EXPECT_FALSE(whole->data.contains("cache_hit"));
  const fs::path cache = whole->data["cache_path"].get<std::string>();
  EXPECT_EQ(cache.extension(), ".txt");
  // Only ocr differs: answered from the cache.
  auto again = parse(Json{{"path", (docs() / "r.pdf").string()}, {"ocr", true}});
  EXPECT_EQ(again->data["cache_hit"], true);
  EXPECT_EQ(runner->runs, 7);

  runner->answer = Parsed{0, std::string(11999, 'b') + "\u00e9\u00e9"};
  auto preview = parse(Json{{"path", (docs() / "r.pdf").string()}, {"pages", "1-2"}});
  EXPECT_EQ(preview->data["char_count"], 12001);
  EXPECT_EQ(preview->data["preview"].get<std::string>(), std::string(1500, 'b'));
  EXPECT_EQ(preview->data["hint"], "Content truncated. Call doc.parse again with `pages` to read specific pages.");
  EXPECT_FALSE(preview->data.contains("text"));

  runner->answer = Parsed{0, "{\"pages\":[]}"};
  auto json = parse(Json{{"path", (docs() / "r.pdf").string()}, {"format", "json"}});
  EXPECT_EQ(fs::path(json->data["cache_path"].get<std::string>()).extension(), ".json");
  EXPECT_EQ(json->data["page_count"], 0);
}

TEST_F(DocParseTest, RealParserReadsATwoPagePdfThenFromTheCache) {
  auto lit = platform::child::find_program("lit", platform::child::startup_search_path());
  if (!lit) GTEST_SKIP() << "the setup's lit is not on PATH";
  installed(*lit);
  write_file(docs() / "Report.PDF", two_page_pdf());
  auto tool_params = Json{{"path", "~/Documents/../Documents/Report.PDF"}};
  auto first = parse(tool_params, std::make_shared<ProductionRunner>());
  ASSERT_TRUE(first && first->ok) << refusal(first);
  const std::string text = first->data["text"];
  EXPECT_NE(text.find("Hello first page"), std::string::npos) << text;
  EXPECT_NE(text.find("Second page words"), std::string::npos) << text;
  // The parser's text output carries no "Page " lines.
  EXPECT_EQ(first->data["page_count"], 0);
  const fs::path cache = first->data["cache_path"].get<std::string>();
  EXPECT_EQ(read_file(cache), text);
  // Nothing but the entry is left in the cache folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);

  auto second = parse(tool_params, std::make_shared<ProductionRunner>());
  EXPECT_EQ(second->data["cache_hit"], true);
  EXPECT_EQ(second->data["text"], text);
}

TEST_F(DocParseTest, FailedRealRunsLeaveNoEntry) {
  testing::TempDir bin;
  const auto lit = bin.path() / "lit";
  write_file(lit, "#!/bin/sh\necho partial > \"$6\"; echo 'bad input' >&2; exit 2\n");
  fs::permissions(lit, fs::perms::owner_all);
  installed(lit);
  write_file(docs() / "r.pdf", "x");
  auto r = parse(Json{{"path", (docs() / "r.pdf").string()}}, std::make_shared<ProductionRunner>());
  EXPECT_EQ(r->error, "liteparse failed (exit 2)");
  EXPECT_EQ(r->data["stderr_tail"], "bad input\n");
  auto dir = profile_dir.path() / ".ostrel" / "cache" / "parsed";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

// Office files go through LibreOffice and pictures through ImageMagick: both must be there for the parser.
TEST_F(DocParseTest, RealParserReadsOfficeFilesAndPictures) {
  auto lit = platform::child::find_program("lit", platform::child::startup_search_path());
  if (!lit) GTEST_SKIP() << "the setup's lit is not on PATH";
  installed(*lit);
  // LibreOffice keeps its profile under HOME; a profile of the test's own keeps other runs from taking the job.
  testing::ScopedEnv home("HOME", profile_dir.path().c_str());
  // A picture holds no text without recognition, which would fetch its data from the net: its page, 40 pixels
  // wide at the converter's 150 dpi, shows that the picture was converted.
  const struct {
    const char* name;
    std::string bytes;
    const char* format;
    std::vector<std::string> words;
  } cases[] = {
      {"Notes.docx", docx_with("Quarterly words in Word"), "text", {"Quarterly words in Word"}},
      {"Sales.xlsx", xlsx_with("Regional", 4217), "text", {"Regional", "4217"}},
      {"Deck.pptx", pptx_with("Slide deck headline"), "text", {"Slide deck headline"}},
      {"Blank.png", small_png(), "json", {"\"page\": 1", "\"width\": 19.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(docs() / c.name, c.bytes);
    auto r = parse(Json{{"path", (docs() / c.name).string()}, {"format", c.format}},
                   std::make_shared<ProductionRunner>());
    ASSERT_TRUE(r && r->ok) << refusal(r) << (r ? r->data.dump() : "");
    const std::string text = r->data["text"];
    for (const auto& w : c.words) EXPECT_NE(text.find(w), std::string::npos) << text;
  }
}

// A picture has no text without recognition; with it, the system's language data is read, nothing fetched.
TEST_F(DocParseTest, RealParserReadsAPictureOnlyThroughOcr) {
  auto lit = platform::child::find_program("lit", platform::child::startup_search_path());
  if (!lit) GTEST_SKIP() << "the setup's lit is not on PATH";
  auto convert = platform::child::find_program("convert", platform::child::startup_search_path());
  ASSERT_TRUE(convert) << "the parser turns pictures into pages with ImageMagick";
  ASSERT_TRUE(ocr_data_folder()) << "the setup installs the English recognition data (tesseract-ocr-eng)";
  installed(*lit);
  platform::child::Request draw;
  draw.program = *convert;
  draw.args = {"-size", "420x100", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "36", "-fill", "black", "-annotate", "+20+62",
               "Invoice 4711 paid", (docs() / "Scan.png").string()};
  fs::create_directories(docs());
  auto drawn = platform::child::run(draw, nullptr);
  ASSERT_TRUE(drawn && drawn->code == 0) << (drawn ? drawn->err : drawn.error().text);

  auto plain = parse(Json{{"path", "~/Documents/Scan.png"}}, std::make_shared<ProductionRunner>());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->data, (Json{{"failure_kind", "NoTextLayer"}})) << plain->error;

  auto read = parse(Json{{"path", "~/Documents/Scan.png"}, {"ocr", true}}, std::make_shared<ProductionRunner>());
  ASSERT_TRUE(read && read->ok) << refusal(read) << (read ? read->data.dump() : "");
  EXPECT_NE(read->data["text"].get<std::string>().find("Invoice 4711 paid"), std::string::npos) << read->data.dump();
  // The run's settings file went with it.
  const fs::path cache = read->data["cache_path"].get<std::string>();
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);
}

// A document the parser cannot read: what it said reaches the model's text, and its whole output the data that
// the model and the trace get.
TEST_F(DocParseTest, RealParserSaysWhatWentWrong) {
  auto lit = platform::child::find_program("lit", platform::child::startup_search_path());
  if (!lit) GTEST_SKIP() << "the setup's lit is not on PATH";
  installed(*lit);
  testing::ScopedEnv home("HOME", profile_dir.path().c_str());
  auto registry = dispatching_registry();
  world_model::WorldModel world;
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty.pdf", "", "The PDF file is empty"},
      {"cut.pdf", two_page_pdf().substr(0, 20), "Invalid PDF structure"},
      {"empty.png", "", "improper image header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(docs() / c.name, c.bytes);
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "doc.parse",
                                                              Json{{"path", (docs() / c.name).string()}}.dump()));
    EXPECT_FALSE(env.ok);
    EXPECT_TRUE(env.error.starts_with("liteparse failed (exit 1): ")) << env.error;
    EXPECT_NE(env.error.find(c.reason), std::string::npos) << env.error;
    ASSERT_TRUE(env.data) << "the failure's data reaches the model";
    EXPECT_EQ(env.data->at("failure_kind"), "LiteparseExitNonZero");
    EXPECT_NE(env.data->at("stderr_tail").get<std::string>().find(c.reason), std::string::npos);
    EXPECT_EQ(realtime_cog::envelope_to_json(env)["data"], *env.data);
  }
}

// The parser names a program it cannot find; the error passes the name on, the rest of its output stays in
// the tail.
TEST_F(DocParseTest, ErrorNamesTheProgramTheParserLacks) {
  const struct {
    std::string err;
    std::string error;
  } cases[] = {
      {"Error: Conversion failed: LibreOffice is not installed. Please install LibreOffice to convert office "
       "documents.",
       "liteparse failed (exit 1): LibreOffice is not installed"},
      {"Processing file: a.png\n\nError: Conversion failed: ImageMagick is not installed. Please install it.\n"
       "    at LiteParse.parse (parser.js:94:23)",
       "liteparse failed (exit 1): ImageMagick is not installed"},
      {"Error: Conversion failed: Ghostscript is required to convert SVG files but is not installed. On Ubuntu: ...",
       "liteparse failed (exit 1): Ghostscript is not installed"},
      // Without a program's name the parser's own message is passed on, without the terminal's sequences.
      {"Error: \x1b[31m is not installed", "liteparse failed (exit 1): is not installed"},
      {"Error: corrupt zip", "liteparse failed (exit 1): corrupt zip"},
      {"Processing file: a.pdf\n\nError: This PDF is password-protected. Remove the password and try again.\n"
       "Error\n    at BaseExceptionClosure (file:///lib/pdf.mjs:6764:29)",
       "liteparse failed (exit 1): This PDF is password-protected. Remove the password and try again."},
      {"Error:\nError: \x1b[1mInvalid PDF structure.\x1b[0m\x07", "liteparse failed (exit 1): Invalid PDF structure."},
      {"Error: " + std::string(300, 'w'), "liteparse failed (exit 1): " + std::string(200, 'w') + "\u2026"},
      {"warning: slow disk\n    at x (y.js:1:1)", "liteparse failed (exit 1)"},
      // A long trace after the message: the message stays, and the trace's end fills the rest.
      {"Processing file: a.png\nError: Conversion failed: ImageMagick is not installed. Please install it.\n" +
           [] {
             std::string trace;
             for (int i = 0; i < 40; ++i) trace += fmt::format("    at step{:02} (file:///lib/parser.js:{}:7)\n", i, i);
             return trace;
           }() + "Node.js v20",
       "liteparse failed (exit 1): ImageMagick is not installed"},
  };
  testing::TempDir bin;
  const auto lit = bin.path() / "lit";
  installed(lit);
  write_file(docs() / "r.docx", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    write_file(bin.path() / "err.txt", c.err);
    write_file(lit, "#!/bin/sh\ncat '" + (bin.path() / "err.txt").string() + "' >&2; exit 1\n");
    fs::permissions(lit, fs::perms::owner_all);
    auto r = parse(Json{{"path", (docs() / "r.docx").string()}}, std::make_shared<ProductionRunner>());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(r->data["failure_kind"], "LiteparseExitNonZero");
    const std::string tail = r->data["stderr_tail"];
    EXPECT_LE(tail.size(), 500u);
    if (c.err.size() > 500) {
      EXPECT_TRUE(tail.starts_with("Error: Conversion failed: ImageMagick is not installed.")) << tail;
      EXPECT_TRUE(tail.ends_with("(file:///lib/parser.js:39:7)\nNode.js v20")) << tail;
    }
  }
}

// Lines of a file the stand-in parsers append to, none when it is not there.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A slow stand-in parser: notes its id and the id of a helper it starts (with outputs of its own), writes part of
// its output, and writes the rest once `release` exists.
void write_slow_parser(const fs::path& lit, const fs::path& dir) {
  const auto at = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  write_file(lit, "#!/bin/sh\necho $$ >> " + at("runs") + "\nsleep 600 >/dev/null 2>&1 &\necho $! >> " +
                      at("helpers") + "\nprintf partial > \"$6\"\nwhile [ ! -e " + at("release") +
                      " ]; do sleep 0.05; done\nprintf 'Page 1\\nslow words\\n' > \"$6\"\n");
  fs::permissions(lit, fs::perms::owner_all);
}

// A call cut off mid-parse, by its time limit or by the user's stop, ends its parser with what the parser started,
// and nothing of the run stays in the cache: the next call for the same file parses afresh.
TEST_F(DocParseTest, ACutCallEndsItsParserAndKeepsNothing) {
  testing::TempDir bin;
  write_slow_parser(bin.path() / "lit", bin.path());
  installed(bin.path() / "lit");
  write_file(docs() / "slow.pdf", "x");
  const auto cache = profile_dir.path() / ".ostrel" / "cache" / "parsed";
  auto clock = std::make_shared<kit::ManualClock>();
  testing::ScopedClock on(clock);
  auto registry = dispatching_registry();
  world_model::WorldModel world;
  const std::string args = Json{{"path", (docs() / "slow.pdf").string()}}.dump();
  auto dispatch = [&](std::shared_ptr<kit::StopSwitch> stop) {
    return std::async(std::launch::async, [&, stop] {
      return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "doc.parse", args, stop));
    });
  };

  const struct {
    const char* how;
    bool by_stop;
    const char* error;
  } cases[] = {{"its time limit", false, "tool doc.parse timed out after 30s"},
               {"the user's stop", true, "tool doc.parse stopped by the user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(bin.path() / "runs");
    fs::remove(bin.path() / "helpers");
    auto stop = std::make_shared<kit::StopSwitch>();
    auto call = dispatch(stop);
    ASSERT_TRUE(testing::eventually([&] {
      return lines_of(bin.path() / "helpers").size() == 1 && clock->sleepers() == 1 && cache_entries(cache).size() == 2;
    })) << "the parser is running";
    if (c.by_stop) {
      stop->stop();
    } else {
      clock->advance(std::chrono::milliseconds(realtime_cog::kTimeLimitCeilingMs));
    }
    EXPECT_TRUE(call.get().error.starts_with(c.error));
    const auto parser = lines_of(bin.path() / "runs").at(0);
    const auto helper = lines_of(bin.path() / "helpers").at(0);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(parser); })) << "the parser runs on";
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(helper); })) << "its helper runs on";
    EXPECT_TRUE(testing::eventually([&] { return cache_entries(cache).empty(); }))
        << "left in the cache: " << fmt::format("{}", fmt::join(cache_entries(cache), ", "));
  }

  fs::remove(bin.path() / "runs");
  write_file(bin.path() / "release", "");
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "doc.parse", args));
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ(env.data->at("text"), "Page 1\nslow words\n");
  EXPECT_FALSE(env.data->contains("cache_hit"));
  EXPECT_EQ(lines_of(bin.path() / "runs").size(), 1u) << "parsed afresh";
  // A run that ends well leaves nothing it started either.
  const auto helper = lines_of(bin.path() / "helpers").back();
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(helper); }));
}

// Two calls for the same file share one parse; the one cut off leaves it running for the other, which gets its
// text.
TEST_F(DocParseTest, AParseGoesOnForTheCallStillWaitingForIt) {
  testing::TempDir bin;
  write_slow_parser(bin.path() / "lit", bin.path());
  installed(bin.path() / "lit");
  const auto doc = docs() / "slow.pdf";
  write_file(doc, "x");
  const auto entry = *parsed_cache_dir() / (cache_key(doc, file_mtime_nanos(doc), std::nullopt, "text") + ".txt");
  auto registry = dispatching_registry();
  world_model::WorldModel world;
  const std::string args = Json{{"path", doc.string()}}.dump();
  auto dispatch = [&](std::shared_ptr<kit::StopSwitch> stop) {
    return std::async(std::launch::async, [&, stop] {
      return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "doc.parse", args, stop));
    });
  };
  auto stop = std::make_shared<kit::StopSwitch>();
  auto cut = dispatch(stop);
  ASSERT_TRUE(testing::eventually([&] { return lines_of(bin.path() / "helpers").size() == 1; }));
  auto kept = dispatch(nullptr);
  ASSERT_TRUE(testing::eventually([&] { return calls_waiting_for_tests(entry) == 2; }));
  stop->stop();
  EXPECT_TRUE(cut.get().error.starts_with("tool doc.parse stopped by the user"));
  EXPECT_EQ(calls_waiting_for_tests(entry), 1);
  write_file(bin.path() / "release", "");
  auto env = kept.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ(env.data->at("text"), "Page 1\nslow words\n");
  EXPECT_EQ(lines_of(bin.path() / "runs").size(), 1u) << "the parse went on";
  EXPECT_EQ(read_file(entry), "Page 1\nslow words\n");
}

// A parser that ends with its whole output while a helper it started still holds its outputs is answered once it
// has ended, not at the call's limit, and the helper goes with it.
TEST_F(DocParseTest, AHelperHoldingTheParsersOutputsNeitherHoldsTheAnswerNorStays) {
  testing::TempDir bin;
  const auto lit = bin.path() / "lit";
  write_file(lit, "#!/bin/sh\nprintf 'Page 1\\nwhole text\\n' > \"$6\"\necho parsed\nsleep 600 &\necho $! > '" +
                      (bin.path() / "helper").string() + "'\nexit 0\n");
  fs::permissions(lit, fs::perms::owner_all);
  installed(lit);
  write_file(docs() / "r.pdf", "x");
  auto registry = dispatching_registry();
  world_model::WorldModel world;
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "doc.parse",
                                                            Json{{"path", (docs() / "r.pdf").string()}}.dump()));
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ(env.data->at("text"), "Page 1\nwhole text\n");
  const auto helper = text::trim(read_file(bin.path() / "helper"));
  ASSERT_FALSE(helper.empty());
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(helper); })) << "the helper runs on";
}

// The parser writes with the usual rights; the entry is closed to others before it takes its name, so that it
// is private also when the call that started the run is gone before the run ends.
TEST_F(DocParseTest, RealRunsEntryIsItsOwnersAloneWhenItTakesItsName) {
  testing::TempDir bin;
  const auto lit = bin.path() / "lit";
  write_file(lit, "#!/bin/sh\necho 'Page 1' > \"$6\"\n");
  fs::permissions(lit, fs::perms::owner_all);
  write_file(docs() / "r.pdf", "x");
  const auto output = bin.path() / "entry.txt";
  const mode_t old_mask = ::umask(022);
  auto ran = kit::run_sync(ProductionRunner().run(lit, docs() / "r.pdf", output, std::nullopt, "text", false));
  ::umask(old_mask);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(read_file(output), "Page 1\n");
  EXPECT_EQ(fmt::format("{:o}", static_cast<unsigned>(fs::status(output).permissions() & fs::perms::all)), "600");
}

}  // namespace
}  // namespace ostrel::actuator::doc
