// The shared-state bus: where the log lives, what a line holds, sealed
// records under KELTO_STATE_KEY, and a log that stays readable whatever
// happens to a write.

#include "workflow/bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "testing/testing.h"

namespace kelto::workflow {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;

Message SampleMessage(std::string content = "hello") {
  Message m;
  m.id = "msg_0123456789ab";
  m.from = "a";
  m.to = "b";
  m.timestamp = *base::ParseRFC3339("2026-12-15T10:00:00.5Z");
  m.payload.content = std::move(content);
  m.payload.metadata.tokens_used = 4;
  m.routing_context = {.condition = "always", .condition_matched = true};
  return m;
}

std::unique_ptr<Bus> MustOpen(const std::string& path, std::string_view encryption = "") {
  auto bus = OpenBus("file", path, encryption, "");
  EXPECT_TRUE(bus) << bus.error().message();
  return bus ? std::move(*bus) : nullptr;
}

std::vector<std::string> LogLines(const std::string& path) {
  auto text = base::ReadFileLimited(path, 64 << 20);
  EXPECT_TRUE(text) << path;
  std::vector<std::string> lines = base::Split(text ? *text : "", "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

class BusTest : public ::testing::Test {
 protected:
  TempHome tmp_;
  ScopedEnv key_{{{"KELTO_STATE_KEY", std::nullopt}}};
};

TEST_F(BusTest, WhereTheLogLives) {
  const std::string w = tmp_.Join("w");
  auto bus = OpenBus("file", "", "", w);
  ASSERT_TRUE(bus) << bus.error().message();
  EXPECT_TRUE(base::Stat(w + "/.kelto/state.jsonl"));
  // An absolute path whatever the base folder; a relative one joined and cleaned.
  const std::string abs = tmp_.Join("elsewhere/log.jsonl");
  ASSERT_TRUE(OpenBus("file", abs, "", w));
  EXPECT_TRUE(base::Stat(abs));
  ASSERT_TRUE(OpenBus("file", "logs/../s.jsonl", "", w));
  EXPECT_TRUE(base::Stat(w + "/s.jsonl"));
  for (std::string_view memory : {"", "memory"}) {
    auto m = OpenBus(memory, "/nonexistent/x", "aes256-gcm", "");
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Publish(SampleMessage()));
    EXPECT_EQ((*m)->Messages()->size(), 1u);
  }
  auto other = OpenBus("redis", "", "", w);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported shared_state.backend \"redis\"");
}

TEST_F(BusTest, PlainLinesAreCompactJSONInOrder) {
  const std::string path = tmp_.Join("s/state.jsonl");
  auto bus = MustOpen(path);
  Message m = SampleMessage();
  ASSERT_TRUE(bus->Publish(m));
  m.payload.metadata = {
      .tokens_used = 0, .tokens_per_sec = 7.5, .runtime = "llama.cpp", .device = "cpu"};
  m.routing_context.transform_applied = true;
  ASSERT_TRUE(bus->Publish(m));
  std::vector<std::string> lines = LogLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":"msg_0123456789ab","from":"a","to":"b","timestamp":"2026-12-15T10:00:00.5Z",)"
            R"("payload":{"content":"hello","metadata":{"tokens_used":4}},)"
            R"("routing_context":{"condition":"always","condition_matched":true,)"
            R"("transform_applied":false}})");
  EXPECT_EQ(lines[1],
            R"({"id":"msg_0123456789ab","from":"a","to":"b","timestamp":"2026-12-15T10:00:00.5Z",)"
            R"("payload":{"content":"hello","metadata":{"tokens_used":0,"tokens_per_sec":7.5,)"
            R"("runtime":"llama.cpp","device":"cpu"}},)"
            R"("routing_context":{"condition":"always","condition_matched":true,)"
            R"("transform_applied":true}})");
  // jq reads every line and writes it back the same: compact, keys in order.
  auto jq = kelto::testing::RunProgram({"jq", "-c", ".", path});
  ASSERT_EQ(jq.status, 0) << "jq is needed: " << jq.err;
  EXPECT_EQ(jq.out, lines[0] + "\n" + lines[1] + "\n");
  // A second run appends to the same log.
  ASSERT_TRUE(bus->Close());
  auto again = MustOpen(path);
  ASSERT_TRUE(again->Publish(SampleMessage("<b> & more")));
  auto all = again->Messages();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], SampleMessage());
  EXPECT_EQ((*all)[2].payload.content, "<b> & more");
  EXPECT_TRUE(base::Contains(LogLines(path)[2], R"("\u003cb\u003e \u0026 more")"));
}

TEST_F(BusTest, ReadingStopsAtTheFirstBadLine) {
  const std::string path = tmp_.Join("state.jsonl");
  // A log that does not exist has no messages.
  auto reader = LogReader::Open(path, false);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Read(false)->empty());

  const std::string good = EncodeMessage(SampleMessage());
  kelto::testing::WriteTestFile(path, good + "\n   \n{\"id\": 3\n" + good + "\n");
  auto bus = MustOpen(path);
  auto got = bus->Messages();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith(path + " line 3: "));

  // Undeclared keys are ignored.
  kelto::testing::WriteTestFile(path, good.substr(0, good.size() - 1) + ",\"extra\":1}\n");
  ASSERT_TRUE(bus->Messages());
  EXPECT_EQ(bus->Messages()->size(), 1u);
}

// A reader that reports damage passes over a damaged line and reads on,
// in a log where some line reads; an append after a record cut off starts
// on a line of its own.
TEST_F(BusTest, DamageIsReportedAndPassedOver) {
  const std::string path = tmp_.Join("state.jsonl");
  const std::string one = EncodeMessage(SampleMessage("one"));
  kelto::testing::WriteTestFile(path, one + "\n" + one.substr(0, 30));
  ASSERT_TRUE(MustOpen(path)->Publish(SampleMessage("two")));
  EXPECT_EQ(LogLines(path), (std::vector<std::string>{one, one.substr(0, 30),
                                                      EncodeMessage(SampleMessage("two"))}));

  const auto read = [&](bool sealed, std::vector<std::string>* damaged) {
    auto reader = LogReader::Open(path, sealed);
    EXPECT_TRUE(reader) << reader.error().message();
    reader->ReportDamage([damaged](const base::Error& e) { damaged->push_back(e.message()); });
    std::vector<std::string> contents;
    auto got = reader->Read(/*whole_lines_only=*/false);
    if (!got) return std::vector<std::string>{"error: " + got.error().message()};
    for (const Message& m : *got) contents.push_back(m.payload.content);
    return contents;
  };
  std::vector<std::string> damaged;
  EXPECT_THAT(read(false, &damaged), ::testing::ElementsAre("one", "two"));
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_THAT(damaged[0], ::testing::StartsWith(path + " line 2: invalid JSON: "));
  // Damage before the first record that reads is reported all the same.
  kelto::testing::WriteTestFile(path, "{\"id\n\n" + one + "\n");
  damaged.clear();
  EXPECT_THAT(read(false, &damaged), ::testing::ElementsAre("one"));
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_THAT(damaged[0], ::testing::StartsWith(path + " line 1: "));
  // A log none of whose lines reads fails at its first line: here, plain
  // records read as sealed ones.
  ScopedEnv key("KELTO_STATE_KEY", "k1");
  damaged.clear();
  EXPECT_THAT(read(true, &damaged),
              ::testing::ElementsAre("error: " + path +
                                     " line 1: record is not base64 \u2014 was this state "
                                     "file written unencrypted?"));
  EXPECT_TRUE(damaged.empty());
}

TEST_F(BusTest, SealedRecords) {
  const std::string path = tmp_.Join("sealed.jsonl");
  {
    ScopedEnv key("KELTO_STATE_KEY", "correct horse");
    auto first = MustOpen(path, "aes256-gcm");
    ASSERT_TRUE(first->Publish(SampleMessage()));
    ASSERT_TRUE(first->Publish(SampleMessage()));
    ASSERT_TRUE(first->Close());
    auto second = MustOpen(path, "aes256-gcm");  // a second run, the same key
    ASSERT_TRUE(second->Publish(SampleMessage("run two")));
    auto all = second->Messages();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0], SampleMessage());
    EXPECT_EQ((*all)[1], SampleMessage());
    EXPECT_EQ((*all)[2].payload.content, "run two");
  }
  std::vector<std::string> lines = LogLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0], lines[1]) << "every record has its own nonce";
  EXPECT_FALSE(base::Contains(lines[0], "hello"));

  // Another program opens them with the documented construction.
  const std::string script = R"(
const crypto = require('crypto'), fs = require('fs');
const keys = {};
for (const line of fs.readFileSync(process.argv[1], 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const raw = Buffer.from(line, 'base64');
  const salt = raw.subarray(0, 16), nonce = raw.subarray(16, 28);
  const body = raw.subarray(28, raw.length - 16), tag = raw.subarray(raw.length - 16);
  const k = keys[salt.toString('hex')] ??= crypto.pbkdf2Sync(process.env.KELTO_STATE_KEY, salt, 600000, 32, 'sha256');
  const d = crypto.createDecipheriv('aes-256-gcm', k, nonce); d.setAuthTag(tag);
  console.log(Buffer.concat([d.update(body), d.final()]).toString('utf8'));
})";
  auto node = kelto::testing::RunProgram({"node", "-e", script, path},
                                         {{"KELTO_STATE_KEY", "correct horse"}});
  ASSERT_EQ(node.status, 0) << "node is needed: " << node.err;
  const std::string one = EncodeMessage(SampleMessage());
  EXPECT_EQ(node.out, one + "\n" + one + "\n" + EncodeMessage(SampleMessage("run two")) + "\n");

  const struct {
    std::optional<std::string> key;
    std::string sealed;  // encryption of the reading bus
    std::string cause;
  } cases[] = {
      {"correct horse ", "aes256-gcm",
       "decrypt failed \u2014 KELTO_STATE_KEY does not match the key this state was written "
       "with"},
      {"another", "aes256-gcm",
       "decrypt failed \u2014 KELTO_STATE_KEY does not match the key this state was written "
       "with"},
      {std::nullopt, "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    ScopedEnv key({{"KELTO_STATE_KEY", c.key}});
    auto bus = MustOpen(path, c.sealed);
    auto got = bus->Messages();
    ASSERT_FALSE(got) << c.cause;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(path + " line 1: " + c.cause));
  }
  // A plain log read with a key.
  const std::string plain = tmp_.Join("plain.jsonl");
  ASSERT_TRUE(MustOpen(plain)->Publish(SampleMessage()));
  ScopedEnv key("KELTO_STATE_KEY", "correct horse");
  auto got = MustOpen(plain, "aes256-gcm")->Messages();
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      plain + " line 1: record is not base64 \u2014 was this state file written unencrypted?");
  kelto::testing::WriteTestFile(plain, "AAAA\n");
  got = MustOpen(plain, "aes256-gcm")->Messages();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), plain + " line 1: record is too short to be encrypted");
}

TEST_F(BusTest, ABlankKeyCreatesNothing) {
  for (std::optional<std::string> blank :
       {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    ScopedEnv key({{"KELTO_STATE_KEY", blank}});
    const std::string dir = tmp_.Join("none");
    auto bus = OpenBus("file", "", "aes256-gcm", dir);
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().message(),
              "shared_state.encryption is aes256-gcm but KELTO_STATE_KEY is not set \u2014 export "
              "a key, or drop the encryption field");
    EXPECT_FALSE(base::Stat(dir));
  }
}

TEST_F(BusTest, AFollowerReadsOnlyWhatWasAppended) {
  const std::string path = tmp_.Join("state.jsonl");
  const std::string one = EncodeMessage(SampleMessage("one")) + "\n";
  const std::string two = EncodeMessage(SampleMessage("two")) + "\n";
  auto reader = LogReader::Open(path, false);
  ASSERT_TRUE(reader);
  const auto contents = [&] {
    std::vector<std::string> out;
    auto got = reader->Read(/*whole_lines_only=*/true);
    EXPECT_TRUE(got) << got.error().message();
    if (got)
      for (const Message& m : *got) out.push_back(m.payload.content);
    return out;
  };
  using ::testing::ElementsAre;
  // Half a line waits for the rest.
  kelto::testing::WriteTestFile(path, one + two.substr(0, 10));
  EXPECT_THAT(contents(), ElementsAre("one"));
  EXPECT_EQ(reader->offset(), one.size());
  ASSERT_TRUE(base::AppendFile(path, two.substr(10), 0600));
  EXPECT_THAT(contents(), ElementsAre("two"));
  EXPECT_THAT(contents(), ElementsAre());
  // Only the half line was read twice.
  EXPECT_EQ(reader->bytes_read(), one.size() + 10 + two.size());
  // A log that got shorter was replaced: read again from its start.
  kelto::testing::WriteTestFile(path, two);
  EXPECT_THAT(contents(), ElementsAre("two"));
  // An error of the receiver leaves the offset where it was.
  ASSERT_TRUE(base::AppendFile(path, one, 0600));
  auto refused = reader->ReadEach(true, [](Message&&) { return base::Fail("full"); });
  EXPECT_FALSE(refused);
  EXPECT_THAT(contents(), ElementsAre("one"));
}

TEST_F(BusTest, OversizedRecordsAreRefusedWhole) {
  const std::string path = tmp_.Join("state.jsonl");
  auto bus = MustOpen(path);
  ASSERT_TRUE(bus->Publish(SampleMessage()));
  auto refused = bus->Publish(SampleMessage(std::string(kMaxLogLine, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(bus->Messages()->size(), 1u);
}

TEST_F(BusTest, AWriteCutShortLeavesAReadableLog) {
  const std::string path = tmp_.Join("state.jsonl");
  ASSERT_TRUE(MustOpen(path)->Publish(SampleMessage()));
  const auto before = base::Stat(path)->size;
  // In a child whose files may not grow past a few more bytes, a record
  // that does not fit fails and leaves nothing of itself.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {static_cast<rlim_t>(before + 100), static_cast<rlim_t>(before + 100)};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto bus = OpenBus("file", path, "", "");
    if (!bus) _exit(3);
    auto st = (*bus)->Publish(SampleMessage(std::string(4096, 'y')));
    _exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(base::Stat(path)->size, before);
  auto bus = MustOpen(path);
  auto all = bus->Messages();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 1u);
  ASSERT_TRUE(bus->Publish(SampleMessage()));
  EXPECT_EQ(bus->Messages()->size(), 2u);
}

}  // namespace
}  // namespace kelto::workflow
