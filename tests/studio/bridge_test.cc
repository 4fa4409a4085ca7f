// The child-command plumbing: the event forwarding of runs, the error tail,
// bounded output, the names and bodies of document uploads, and questions
// to documents apps.

#include "studio/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "studio/docs_bridge.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Splits on line feeds and drops the single empty piece a trailing newline leaves, so "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = base::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(EventForwarder, ForwardsOnlyEventObjects) {
  base::StringSink body;
  // Each line that passes comes out alone and ends with a newline. Blank lines, non-JSON, arrays,
  // broken objects and an object whose `event` is a number are dropped. Surrounding spaces and the
  // carriage return are trimmed, and an object with no `event` key passes.
  EventForwarder f(body);
  // Written in awkward pieces: lines end inside and across writes.
  const std::string input =
      "\n   \nnot json\n[1,2]\n{broken\n  {\"event\":\"start\",\"order\":[\"a\"]}  \r\n"
      "{\"event\":7}\n{\"no_event\":true}\n{\"event\":\"done\",\"ok\":true}\n{\"event\":\"tail\"}";
  // The input goes in five-byte slices, so lines end inside a write and span several writes.
  for (size_t i = 0; i < input.size(); i += 5) ASSERT_TRUE(f.Write(input.substr(i, 5)));
  EXPECT_TRUE(f.done());
  // Close forwards the last line, which has no newline.
  ASSERT_TRUE(f.Close());
  EXPECT_THAT(Lines(body.data()),
              ElementsAre(R"({"event":"start","order":["a"]})", R"({"no_event":true})",
                          R"({"event":"done","ok":true})", R"({"event":"tail"})"));
}

TEST(EventForwarder, DrainsAnOverlongLine) {
  base::StringSink body;
  EventForwarder f(body);
  // A line longer than kMaxEventLine is discarded whole across all its 64 KiB writes, and the line
  // after it is still forwarded.
  std::string big = "{\"event\":\"x\",\"pad\":\"" + std::string(kMaxEventLine, 'a') + "\"}\n";
  ASSERT_TRUE(f.Write("{\"event\":\"a\"}\n"));
  for (size_t i = 0; i < big.size(); i += 65536) ASSERT_TRUE(f.Write(big.substr(i, 65536)));
  ASSERT_TRUE(f.Write("{\"event\":\"done\"}\n"));
  EXPECT_THAT(Lines(body.data()), ElementsAre(R"({"event":"a"})", R"({"event":"done"})"));
  EXPECT_TRUE(f.done());
}

TEST(EventForwarder, AFailedWriteIsTheForwardersError) {
  base::FunctionSink gone(
      [](std::string_view) -> base::Status { return base::Fail("client went away"); });
  EventForwarder f(gone);
  // An error from the body sink is returned by Write unchanged.
  auto st = f.Write("{\"event\":\"start\"}\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client went away");
}

TEST(TailWriter, KeepsTheLastTwelveLines) {
  TailWriter t;
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(t.Write("line " + std::to_string(i) + "\n"));
  // Blank and whitespace-only lines at the end do not push real lines out of the tail.
  ASSERT_TRUE(t.Write("\n\n  "));
  std::vector<std::string> lines = base::Split(t.Tail(), "\n");
  // Of 20 lines the last twelve remain, 9 to 20, joined with no trailing newline.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "line 9");
  EXPECT_EQ(lines.back(), "line 20");
  TailWriter big;
  ASSERT_TRUE(big.Write(std::string(100000, 'x')));
  // A single line with no newline is cut to kKeep bytes.
  EXPECT_EQ(big.Tail().size(), TailWriter::kKeep);
}

TEST(LimitedBuffer, RefusesPastItsLimit) {
  LimitedBuffer b(10);
  // Writing exactly the limit of 10 bytes succeeds; one more byte fails.
  ASSERT_TRUE(b.Write("0123456789"));
  auto st = b.Write("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the answer is too large");
}

TEST(Runs, TokenLimit) {
  // Zero and negative requests fall back to 256, and requests above 4096 are clamped to 4096.
  EXPECT_EQ(RunTokenLimit(0), 256);
  EXPECT_EQ(RunTokenLimit(-5), 256);
  EXPECT_EQ(RunTokenLimit(100), 100);
  EXPECT_EQ(RunTokenLimit(4096), 4096);
  EXPECT_EQ(RunTokenLimit(10000), 4096);
}

// A child standing in for `compose up --events`.
std::string StreamOf(const std::string& script, const base::Context& ctx) {
  Command cmd("/bin/sh", "", {"-c", script});
  auto child = cmd.Start();
  EXPECT_TRUE(child) << child.error().message();
  base::StringSink body;
  // StreamRun copies the child's event lines into body; the test returns whatever was written.
  if (child) StreamRun(ctx, std::move(*child), body);
  return body.data();
}

TEST(Runs, AChildEndingWithoutDoneGetsAClosingLine) {
  auto ctx = base::Context::Background();
  // A run that ends with its own `done` line passes through with nothing added.
  EXPECT_EQ(StreamOf("echo '{\"event\":\"start\"}'; echo '{\"event\":\"done\",\"ok\":true}'", *ctx),
            "{\"event\":\"start\"}\n{\"event\":\"done\",\"ok\":true}\n");
  std::string killed = StreamOf(
      "echo '{\"event\":\"start\"}'; for i in $(seq 1 15); do echo \"log $i\" >&2; done; "
      "kill -9 $$",
      *ctx);
  // The killed child leaves its `start` line and one closing line.
  std::vector<std::string> lines = Lines(killed);
  ASSERT_EQ(lines.size(), 2u) << killed;
  auto closing = base::ParseJSON(lines[1]);
  ASSERT_TRUE(closing);
  // The closing object's keys come out in sorted order, `error` first.
  EXPECT_EQ(lines[1].substr(0, 10), "{\"error\":\"");
  EXPECT_EQ((*closing)["event"], "done");
  EXPECT_EQ((*closing)["ok"], false);
  // The error is the stderr tail: of 15 lines only `log 4` to `log 15` remain, twelve lines.
  EXPECT_EQ((*closing)["error"],
            "log 4\nlog 5\nlog 6\nlog 7\nlog 8\nlog 9\nlog 10\nlog 11\n"
            "log 12\nlog 13\nlog 14\nlog 15");
  // Without standard error, why it ended.
  std::string quiet = StreamOf("exit 3", *ctx);
  // With no stderr, the error is the exit status.
  EXPECT_EQ(quiet, "{\"error\":\"exit status 3\",\"event\":\"done\",\"ok\":false}\n");
}

TEST(Runs, AnAbandonedRunInterruptsTheChildAndWritesNothingMore) {
  auto ctx = base::Context::Background()->WithCancel();
  Command cmd("/bin/sh", "",
              {"-c",
               "trap 'echo bye >&2; exit 0' INT; echo '{\"event\":\"start\"}'; "
               "while :; do sleep 0.05; done"});
  auto child = cmd.Start();
  ASSERT_TRUE(child);
  std::string seen;
  base::FunctionSink body([&](std::string_view piece) -> base::Status {
    seen.append(piece);
    // The run is cancelled from inside the sink after its first write.
    ctx->Cancel();
    return {};
  });
  auto start = std::chrono::steady_clock::now();
  StreamRun(*ctx, std::move(*child), body);
  // StreamRun must interrupt the looping child and return well within five seconds. The child's
  // INT trap lets it exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // After cancelling, nothing more reaches the body, neither the child's `bye` nor a closing line.
  EXPECT_EQ(seen, "{\"event\":\"start\"}\n");
}

TEST(ModelTests, TheThrowAwayUnit) {
  auto yaml = UnitYaml(TestUnit("/models/tiny.gguf"));
  ASSERT_TRUE(yaml);
  // The generated unit uses four-space indents, and a list item starts with a dash and three
  // spaces.
  EXPECT_EQ(*yaml,
            "apiVersion: keltovan-spec/v1\nname: model-test\nversion: 0.0.1\nmodels:\n"
            "    -   id: main\n        source: /models/tiny.gguf\n        context: 2048\n"
            "entrypoint:\n    type: chat\n    system_prompt: You answer as briefly as possible.\n");
}

TEST(Documents, Names) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"..\\a/b.md", "b.md"},
      {"C:\\Users\\me\\report.PDF", "report.PDF"},
      {"  .-.notes.txt ", "notes.txt"},
      {"a\x01:b\x7f.md", "ab.md"},
      {"dir/", "dir"},
      {"", ""},
      {"/", ""},
      {std::string(200, 'x') + ".pdf", std::string(116, 'x') + ".pdf"},
      // Whole characters go: "é" is two bytes.
      {std::string(59, 'x') + std::string(31, 'e') + "\xc3\xa9\xc3\xa9\xc3\xa9.md",
       std::string(59, 'x') + std::string(31, 'e') + "\xc3\xa9\xc3\xa9\xc3\xa9.md"},
      {std::string(117, 'y') + "\xc3\xa9.md", std::string(117, 'y') + ".md"},
      {"x." + std::string(130, 'p'), "." + std::string(130, 'p')},
  };
  for (const auto& c : cases) {
    // Only the last component after `/` or `\` is kept. Leading spaces, dots and dashes, trailing
    // spaces and control characters are removed. A long name is cut from the stem, whole UTF-8
    // characters at a time, keeping the extension: 200 x plus `.pdf` becomes 116 x plus `.pdf`,
    // and 117 y with é and `.md` loses the é. The name of 99 bytes is under the limit and stays
    // unchanged.
    std::string got = DocumentName(c.in);
    EXPECT_EQ(got, c.out) << c.in;
  }
  // The extension check ignores letter case, and a bare `pdf` with no dot is refused.
  EXPECT_TRUE(AcceptedDocumentName("a.Markdown"));
  EXPECT_TRUE(AcceptedDocumentName("a.TXT"));
  EXPECT_FALSE(AcceptedDocumentName("report.docx"));
  EXPECT_FALSE(AcceptedDocumentName("pdf"));
}

TEST(Documents, CollectionNamesAndIDs) {
  // The length limit counts characters, not bytes: 80 é are 160 bytes yet pass, and 81 characters
  // fail. A leading dash, angle brackets, tab, DEL and the empty name are refused.
  EXPECT_TRUE(ValidCollectionName(std::string(80, 'n')));
  EXPECT_TRUE(ValidCollectionName("Quarterly reports \xc3\xa9"));
  for (std::string bad :
       {std::string(81, 'n'), std::string("-x"), std::string("a<b"), std::string("a>b"),
        std::string("tab\there"), std::string("del\x7f"), std::string()}) {
    EXPECT_FALSE(ValidCollectionName(bad)) << bad;
  }
  // Eighty characters, more than eighty bytes.
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "\xc3\xa9";
  EXPECT_TRUE(ValidCollectionName(accents));
  EXPECT_FALSE(ValidCollectionName(accents + "x"));
  // An ID is `col_` followed by exactly 16 lowercase hex digits.
  EXPECT_TRUE(ValidCollectionID("col_0123456789abcdef"));
  EXPECT_FALSE(ValidCollectionID("col_0123456789ABCDEF"));
  EXPECT_FALSE(ValidCollectionID("col_0123456789abcde"));
}

// The bytes an upload writes.
std::string Written(const Upload& u) {
  auto dir = base::TempDir::Make("studio-test-upload-");
  EXPECT_TRUE(dir);
  const std::string path = base::JoinPath(dir->path(), "f");
  auto st = u.WriteTo(path);
  EXPECT_TRUE(st) << st.error().message();
  // The file is read back with a 1 GiB cap; `<unreadable>` marks a failed read.
  return base::ReadFileLimited(path, 1 << 30).value_or("<unreadable>");
}

TEST(Documents, Uploads) {
  const std::string col = "col_0123456789abcdef";
  const std::string plain = R"( {"collection":")" + col +
                            R"(", "fileName":"..\\a/b.md", "data":")" +
                            base::Base64Encode("# hi\n") + "\"} ";
  // Whitespace around the JSON body is allowed, the file name is cleaned like DocumentName, and
  // size() counts the decoded bytes.
  auto ok = ReadUpload(plain);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->collection, col);
  EXPECT_EQ(ok->name, "b.md");
  EXPECT_EQ(ok->size(), 5u);
  EXPECT_EQ(Written(*ok), "# hi\n");
  // Escapes and letter case of keys as any JSON reader takes them.
  const std::string escaped_body =
      R"({"Collection":")" + col + R"(","FILENAME":"\u00e9t\u00e9.txt","data":"aGk\/"})";
  auto escaped = ReadUpload(escaped_body);
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ(escaped->name, "\xc3\xa9t\xc3\xa9.txt");
  // Base64 `aGk/` decodes to the bytes `h`, `i`, 0x3F, which is "hi?".
  EXPECT_EQ(Written(*escaped), "hi?");

  const std::string too_big(kMaxDocumentBytes + 1, 'z');
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"collection":")" + col + R"(","fileName":"a.md","data":"",)" + R"("x":1})",
       "invalid request: unknown key \"x\""},
      {R"({"collection":")" + col + R"(","fileName":"a.md","data":"!!!!"})",
       "invalid request: data: illegal base64 data"},
      {R"({"collection":")" + col + R"(","fileName":"a.md","data":"AA==AAAA"})",
       "invalid request: data: illegal base64 data"},
      {R"({"collection":")" + col + R"(","fileName":"a.md","data":"AAA"})",
       "invalid request: data: illegal base64 data"},
      {R"({"collection":1})", "invalid request: expected a string"},
      {R"({"collection":")" + col + R"(")", "invalid request: unexpected end of JSON input"},
      {R"({"collection":"col_x","fileName":"a.md","data":"aGk="})", "not a collection ID"},
      {R"({"collection":")" + col + R"(","fileName":"report.docx","data":"aGk="})",
       "Quillory reads PDF, Markdown and text files (.pdf, .md, .markdown, .txt)"},
      {R"({"collection":")" + col + R"(","fileName":"a.md","data":""})",
       "a file must be 1 byte to 50 MB"},
      {R"({"collection":")" + col + R"(","fileName":"a.md","data":")" +
           base::Base64Encode(too_big) + "\"}",
       "a file must be 1 byte to 50 MB"},
  };
  for (const auto& c : cases) {
    auto r = ReadUpload(c.body);
    ASSERT_FALSE(r) << c.message;
    // Every refused upload has status 400. Base64 that is unpadded, has data after padding, or
    // uses characters outside the alphabet is refused. Sizes must lie from 1 byte to
    // kMaxDocumentBytes.
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.message);
  }
  const std::string exact_body = R"({"collection":")" + col + R"(","fileName":"a.md","data":")" +
                                 base::Base64Encode(std::string(kMaxDocumentBytes, 'z')) + "\"}";
  // A document of exactly kMaxDocumentBytes is accepted.
  auto exact = ReadUpload(exact_body);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxDocumentBytes);
}

// A question to a documents app on a collection, through the documents
// command on the stand-in engine: its JSON answer as the command gives it,
// and a refused ask as its error.
TEST(Documents, AskAnswersThroughTheDocumentsCommand) {
  testing::TempHome tmp;
  testing::ScopedEnv env(
      {{"KELTOVAN_LLAMA_CLI", base::JoinPath(testing::FakesDir(), "llama-cli")},
       {"OLLAMA_HOST", "http://127.0.0.1:9"},
       {"KELTO_FAKE_REPLIES",
        R"({"replies":[{"text":"{\"schemaVersion\":1,\"status\":\"answered\",)"
        R"(\"claims\":[{\"text\":\"The code is 4471.\",\"evidenceIds\":[\"E1\"],)"
        R"(\"quotes\":[{\"evidenceId\":\"E1\",\"text\":\"The lockout code is )"
        R"(4471.\"}]}],\"limitations\":[]}"}]})"},
       {"KELTOVAN_MODEL_DIRS", std::nullopt}});
  const DocsBridge bridge{testing::KeltoBin(), tmp.Join("home")};
  auto made = bridge.Create(*base::Context::Background(), "Manuals");
  ASSERT_TRUE(made) << made.error().message();
  const std::string guide = tmp.Join("in/guide.md");
  testing::WriteTestFile(guide, "# Lockout\n\nThe lockout code is 4471.\nEnter it twice.\n");
  // The file is added to the collection by its ID from Create.
  auto added = bridge.AddFiles(*base::Context::Background(), made->id, {guide});
  ASSERT_TRUE(added) << added.error().message();
  const std::string model = tmp.Join("model.gguf");
  testing::WriteTestFile(model, "GGUF");
  const std::string app = testing::WriteUnit(
      tmp.Join("answers"), "answers", "1.0.0",
      "capabilities: [documents]\nmodels:\n  - source: " + model +
          "\nentrypoint:\n  system_prompt: Answer for field staff.\nhardware:\n  prefer: [cpu]\n");

  auto answer =
      bridge.Ask(*base::Context::Background(), app, made->id, "What is the lockout code?");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["status"], "answered");
  ASSERT_EQ((*answer)["claims"].size(), 1u);
  EXPECT_EQ((*answer)["claims"][0]["text"], "The code is 4471.");
  // The answer's evidence E1 comes back as a citation naming the added file by its base name.
  EXPECT_EQ((*answer)["claims"][0]["citations"][0]["document"], "guide.md");

  const std::string plain = testing::WriteUnit(tmp.Join("plain"), "plain", "1.0.0",
                                               "models:\n  - source: " + model + "\n");
  // A unit without the documents capability is refused, and the command's message becomes the
  // error.
  auto refused = bridge.Ask(*base::Context::Background(), plain, made->id, "What is the code?");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "kelto: plain:1.0.0 is not a documents app: it must be a chat unit that declares the "
            "documents capability");
}

}  // namespace
}  // namespace kelto::studio
