// The run command's conversations and inputs, through the real kelto binary
// on the llama-server stand-in: named sessions across runs, --trim,
// checkpoints restored with --restore, two runs of one session at once, an
// attached --input file with its line check, and the --json document.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "run_cmd_testing.h"
#include "testing/testing.h"

namespace kelto::agent {
namespace {

using namespace std::chrono_literals;

class RunConversationTest : public RunCmdTest {
 protected:
  void SetUp() override {
    RunCmdTest::SetUp();
    unit_ = Unit("chatty", kelto::testing::PeerTinyModel());
    env_ = FakeEnv();
    env_["KELTO_FAKE_LOAD_MS"] = "10";
    env_["KELTO_FAKE_LOG"] = log_;
  }

  // The messages of every chat request the stand-in server received, in
  // order: each as "role: content".
  std::vector<std::vector<std::string>> ChatRequests() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& j : FakeLogEntries(log_)) {
      if (j.value("path", "") != "/v1/chat/completions") continue;
      std::vector<std::string> msgs;
      for (const auto& m : j["body"]["messages"])
        msgs.push_back(m.value("role", "") + ": " + m.value("content", ""));
      out.push_back(msgs);
    }
    return out;
  }

  // The prompt of every one-shot generation, in order.
  std::vector<std::string> OneShotPrompts() const {
    std::vector<std::string> out;
    for (const auto& j : FakeLogEntries(log_))
      if (j.contains("prompt")) out.push_back(j["prompt"]);
    return out;
  }

  std::optional<base::Json> SessionFile(const std::string& name) const {
    auto text = base::ReadFileLimited(base::JoinPath(home_, "sessions", name + ".json"), 1 << 20);
    if (!text) return std::nullopt;
    auto j = base::ParseJSON(*text);
    if (!j) return std::nullopt;
    return *j;
  }

  std::vector<std::string> SessionMessages(const std::string& name) const {
    std::vector<std::string> out;
    auto j = SessionFile(name);
    if (!j || !(*j)["messages"].is_array()) return out;
    for (const auto& m : (*j)["messages"])
      out.push_back(m.value("role", "") + ": " + m.value("content", ""));
    return out;
  }

  CmdResult Run(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), {"run", unit_});
    return RunKelto(args, env_, input);
  }

  std::string unit_;
  std::string log_ = tmp_.Join("server.jsonl");
  std::map<std::string, std::string> env_;
};

TEST_F(RunConversationTest, NamedSessionContinuesAndTrims) {
  auto first = Run({"-p", "my name is Ada", "--session", "work"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with("\u00b7 llama.cpp/server on CPU \u00b7 session work\n"))
      << first.out;
  EXPECT_FALSE(base::Contains(first.err, "resuming")) << first.err;

  auto second = Run({"-p", "what is my name?", "-s", "work"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(base::Contains(second.err, "resuming work with 2 message(s) of history\n"))
      << second.err;
  auto requests = ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], (std::vector<std::string>{"system: Be brief.", "user: my name is Ada",
                                                   "assistant: echo: my name is Ada",
                                                   "user: what is my name?"}));
  auto file = SessionFile("work");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["unit"], "chatty:1.0.0");
  EXPECT_EQ((*file)["backend"], "llama.cpp/server");
  EXPECT_EQ((*file)["turns"], 2);
  EXPECT_EQ(SessionMessages("work").size(), 4u);

  // Four messages of history, two kept: the newest question and its answer.
  auto third = Run({"-p", "and again?", "--session", "work", "--trim", "2"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(base::Contains(third.err,
                             "trimmed 2 message(s) from the start of the session to fit --trim 2\n"
                             "resuming work with 2 message(s) of history\n"))
      << third.err;
  requests = ChatRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2],
            (std::vector<std::string>{"system: Be brief.", "user: what is my name?",
                                      "assistant: echo: what is my name?", "user: and again?"}));
  EXPECT_EQ(SessionMessages("work").size(), 4u) << "the trimmed session is what is saved";

  // A trim whose kept messages would not start with a user message keeps
  // everything, silently.
  auto fourth = Run({"-p", "once more", "--session", "work", "--trim", "1"});
  ASSERT_EQ(fourth.status, 0) << fourth.err;
  EXPECT_FALSE(base::Contains(fourth.err, "trimmed")) << fourth.err;

  // Another unit takes the session over, with a warning.
  std::string other = Unit("other", kelto::testing::PeerTinyModel());
  auto taken = RunKelto({"run", other, "-p", "hello", "--session", "work"}, env_);
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(base::Contains(
      taken.err,
      "warning: session work was started by chatty:1.0.0, continuing it on other:1.0.0\n"))
      << taken.err;
  EXPECT_EQ((*SessionFile("work"))["unit"], "other:1.0.0");

  // Without --session nothing is kept.
  auto anon = Run({"-p", "passing by"});
  ASSERT_EQ(anon.status, 0) << anon.err;
  EXPECT_FALSE(base::Contains(anon.out, "session")) << anon.out;
  auto names = base::ReadDirNames(base::JoinPath(home_, "sessions"));
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_TRUE(n.starts_with("work.")) << n;
}

TEST_F(RunConversationTest, SessionRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{"--session", "work", "--backend", "llama.cpp"},
       {},
       "unknown backend \"llama.cpp\" for this unit; candidates: llama.cpp/server, ollama"},
      {{"--session", "bad name"},
       {},
       "session name \"bad name\" must be 1\u201364 characters of letters, digits, dot, dash or "
       "underscore \u2014 it is also a filename"},
      {{"--restore", tmp_.Join("none.state.klv")},
       {},
       "open " + tmp_.Join("none.state.klv") + ": no such file or directory"},
      {{"--session", "work"},
       {{"KELTOVAN_LLAMA_SERVER", tmp_.Join("no-server")}},
       "a session is a multi-turn conversation, which needs a backend that can carry one: no "
       "execution backend available:"},
      {{"--auto-model"},
       {},
       "--auto-model needs a model entry with candidates, but chatty:1.0.0 names " +
           kelto::testing::PeerTinyModel() + " directly \u2014 see docs/AUTOMODEL.md"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    for (const auto& [k, v] : c.env) env[k] = v;
    std::vector<std::string> args = {"run", unit_, "-p", "hi"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunKelto(args, env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::Contains(r.err, "kelto: " + c.error)) << r.err;
  }
  EXPECT_FALSE(SessionFile("work")) << "a refused run saves no session";
}

TEST_F(RunConversationTest, RestoreContinuesFromACheckpoint) {
  auto first = Run({"-p", "remember the blue door", "--session", "work"});
  ASSERT_EQ(first.status, 0) << first.err;
  env_["KELTO_STATE_KEY"] = "a state key for tests";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::string file = tmp_.Join(encrypted ? "enc.state.klv" : "plain.state.klv");
    std::vector<std::string> save = {"checkpoint", "save", "work", "-o", file};
    if (encrypted) save.push_back("--encrypt");
    auto saved = RunKelto(save, env_);
    ASSERT_EQ(saved.status, 0) << saved.err;

    // Without --session: continued, not saved.
    size_t before = ChatRequests().size();
    auto r = Run({"-p", "which door?", "--restore", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(base::Contains(r.err, "restored work: 2 message(s), 1 turn(s), saved ")) << r.err;
    EXPECT_TRUE(base::Contains(r.err, "resuming work with 2 message(s) of history")) << r.err;
    EXPECT_FALSE(base::Contains(r.out, "\u00b7 session")) << r.out;
    auto requests = ChatRequests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(
        requests.back(),
        (std::vector<std::string>{"system: Be brief.", "user: remember the blue door",
                                  "assistant: echo: remember the blue door", "user: which door?"}));
    EXPECT_EQ(SessionMessages("work").size(), 2u) << "--restore alone saves nothing";
  }
  // With --session the restored conversation is kept under that name.
  auto named = Run({"-p", "which door?", "--restore", tmp_.Join("enc.state.klv"), "-s", "copy"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(named.out.ends_with("\u00b7 session copy\n")) << named.out;
  EXPECT_EQ(SessionMessages("copy"),
            (std::vector<std::string>{"user: remember the blue door",
                                      "assistant: echo: remember the blue door",
                                      "user: which door?", "assistant: echo: which door?"}));
  // An encrypted checkpoint needs its key.
  env_["KELTO_STATE_KEY"] = "";
  auto keyless = Run({"-p", "x", "--restore", tmp_.Join("enc.state.klv")});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_TRUE(base::Contains(keyless.err, "KELTO_STATE_KEY")) << keyless.err;
}

TEST_F(RunConversationTest, ConcurrentRunsOfOneSession) {
  // The first run's answer is held until the test lets it go; the second
  // run starts while it is held.
  auto held_run = [&](const std::string& name) {
    auto env = env_;
    env["KELTO_FAKE_REPLIES"] =
        base::Json{
            {"replies", base::Json::array({base::Json{{"match", "slow"},
                                                      {"text", "a slow answer"},
                                                      {"hold_file", tmp_.Join(name + ".go")}}})}}
            .dump();
    return kelto::testing::StartKelto({"run", unit_, "-p", "slow question", "--session", name}, env,
                                      tmp_.Join(name + ".out"), tmp_.Join(name + ".err"));
  };
  auto release = [&](const std::string& name) { WriteTestFile(tmp_.Join(name + ".go"), ""); };
  auto wait_for_request = [&](size_t n) {
    return kelto::testing::WaitUntil([&] { return ChatRequests().size() >= n; });
  };

  // Let go while the second run waits for the session: it continues after
  // the first. The first run ends well within the second one's wait however
  // late the second reaches the session.
  auto a = held_run("shared");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(wait_for_request(1));
  // The first run holds the session's lock file open; any open of it from
  // now on is the second run trying it.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, base::JoinPath(home_, "sessions").c_str(), IN_OPEN), 0);
  auto tried_lock = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name) == "shared.lock") return true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return false;
  };
  auto b = kelto::testing::StartKelto({"run", unit_, "-p", "quick question", "--session", "shared"},
                                      env_, tmp_.Join("quick.out"), tmp_.Join("quick.err"));
  ASSERT_TRUE(b) << b.error().message();
  const bool contended = kelto::testing::WaitUntil(tried_lock);
  ::close(watch);
  EXPECT_TRUE(contended) << "the second run never reached the session while the first held it";
  release("shared");
  auto a_status = a->WaitFor(120s);
  ASSERT_TRUE(a_status);
  EXPECT_EQ(a_status->code, 0) << kelto::testing::ReadTestFile(tmp_.Join("shared.err"));
  auto b_status = b->WaitFor(120s);
  ASSERT_TRUE(b_status);
  EXPECT_EQ(b_status->code, 0) << kelto::testing::ReadTestFile(tmp_.Join("quick.err"));
  EXPECT_EQ(SessionMessages("shared"),
            (std::vector<std::string>{"user: slow question", "assistant: a slow answer",
                                      "user: quick question", "assistant: echo: quick question"}));

  // Held past the wait: the second run gives up and changes nothing.
  auto c = held_run("busy");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(wait_for_request(3));
  auto d = Run({"-p", "quick question", "--session", "busy"});
  release("busy");
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(base::Contains(d.err, "kelto: session busy is in use by another run\n")) << d.err;
  auto c_status = c->WaitFor(120s);
  ASSERT_TRUE(c_status);
  EXPECT_EQ(c_status->code, 0) << kelto::testing::ReadTestFile(tmp_.Join("busy.err"));
  EXPECT_EQ(SessionMessages("busy"),
            (std::vector<std::string>{"user: slow question", "assistant: a slow answer"}));
}

// A run killed outright leaves the unit it unpacked in the temporary
// folder; the next command that opens the home removes it.
TEST_F(RunConversationTest, UnpackedUnitOfAKilledRunIsSwept) {
  auto built = RunKelto({"build", unit_}, env_);
  ASSERT_EQ(built.status, 0) << built.err;
  auto env = env_;
  env["KELTO_FAKE_REPLIES"] =
      base::Json{{"replies", base::Json::array({base::Json{{"match", "slow"},
                                                           {"text", "a slow answer"},
                                                           {"hold_file", tmp_.Join("never")}}})}}
          .dump();
  auto run = kelto::testing::StartKelto({"run", "chatty:1.0.0", "-p", "slow question", "-s", "k"},
                                        env, tmp_.Join("killed.out"), tmp_.Join("killed.err"));
  ASSERT_TRUE(run) << run.error().message();
  auto unpacked = [&] {
    std::vector<std::string> out;
    for (const std::string& name : base::ReadDirNames(tmpdir_).value_or(std::vector<std::string>{}))
      if (name.starts_with("kelto-run-")) out.push_back(name);
    return out;
  };
  ASSERT_TRUE(kelto::testing::WaitUntil([&] { return !ChatRequests().empty(); }))
      << kelto::testing::ReadTestFile(tmp_.Join("killed.err"));
  ASSERT_EQ(unpacked().size(), 1u);
  run->Kill();
  ASSERT_TRUE(run->WaitFor(60s));
  EXPECT_EQ(unpacked().size(), 1u) << "a killed run cleans up nothing";
  auto logs = RunKelto({"logs"}, env_);
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(unpacked(), std::vector<std::string>{});
}

// A numbered input of ten lines with one credential in it.
std::string TenLines() {
  std::string data;
  for (int i = 1; i <= 10; ++i) data += "record " + std::to_string(i) + " reads fine\n";
  return data + "db password=hunter22 in use\n";
}

TEST_F(RunConversationTest, InputFromAFileAndFromStandardInput) {
  std::string file = tmp_.Join("events.log");
  WriteTestFile(file, TenLines());
  auto from_file = Run({"-p", "summarise", "--input", file});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_TRUE(
      from_file.err.starts_with("attached events.log: 11 line(s)\n"
                                "note: 1 credential-like value(s) were replaced with [REDACTED]\n"))
      << from_file.err;

  auto from_stdin = Run({"--input", "-", "--input-max-bytes", "60"}, TenLines());
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_TRUE(from_stdin.err.starts_with("attached stdin: 11 line(s)\nnote: ")) << from_stdin.err;
  EXPECT_TRUE(base::Contains(from_stdin.err, "note: only lines ")) << from_stdin.err;

  auto prompts = OneShotPrompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The block, then the prompt; the credential never reaches the model.
  const std::string& sent = prompts[0];
  EXPECT_TRUE(sent.starts_with("<input name=\"events.log\" total_lines=\"11\">\n")) << sent;
  EXPECT_TRUE(base::Contains(sent, "\n11: db password=[REDACTED] in use\n</input>\n\nsummarise"))
      << sent;
  EXPECT_FALSE(base::Contains(sent, "hunter22"));
  // Under the budget only the end of the input goes, and no prompt follows.
  const std::string& cut = prompts[1];
  EXPECT_TRUE(cut.starts_with("<input name=\"stdin\"")) << cut;
  EXPECT_FALSE(base::Contains(cut, "\n1: record 1 ")) << cut;
  EXPECT_TRUE(cut.ends_with("</input>")) << cut;

  std::string empty = tmp_.Join("empty.txt");
  WriteTestFile(empty, "");
  struct Case {
    std::string path;
    std::string error;
  } refusals[] = {
      {tmp_.path(), "--input " + tmp_.path() + " is not a regular file"},
      {empty, "--input " + empty + ": input is empty; there is nothing to send"},
      {tmp_.Join("gone.txt"),
       "--input: open " + tmp_.Join("gone.txt") + ": no such file or directory"},
  };
  for (const auto& c : refusals) {
    auto r = Run({"--input", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelto: " + c.error + "\n");
  }
}

// The keys of a JSON object in the order the text gives them.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(RunConversationTest, JsonDocumentAndLineCheck) {
  std::string file = tmp_.Join("events.log");
  WriteTestFile(file, TenLines());
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::vector<std::string>> mismatches;  // none: no line check
    std::string report;  // standard error's line-check lines without --json
  } cases[] = {
      {"no citations", "All <fine> & well.", std::nullopt, ""},
      {"all match", "Look at:\n3: record 3 reads fine\n- Line 5 \u2013 record 5 reads fine",
       std::vector<std::string>{}, "line check: all 2 line reference(s) match events.log\n"},
      {"mismatches", "See:\n3: record 4 reads fine\n12: record 12 reads fine\n",
       std::vector<std::string>{"line 3: the quoted text is on line 4",
                                "line 12 was not in the part of the input the model saw"},
       "line check: 2 of 2 line reference(s) do not match events.log:\n"
       "  line 3: the quoted text is on line 4\n"
       "  line 12 was not in the part of the input the model saw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json reply = base::Json::object();
    reply["text"] = c.answer;
    base::Json script = base::Json::object();
    script["replies"] = base::Json::array({reply});
    env_["KELTO_FAKE_REPLIES"] = script.dump();
    auto r = Run({"-p", "check", "--input", file, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(base::Contains(r.out, "tok/s")) << "no footer under --json";
    EXPECT_FALSE(base::Contains(r.out, "<")) << "< > & are escaped";
    EXPECT_FALSE(base::Contains(r.out, "&"));
    EXPECT_FALSE(base::Contains(r.err, "line check")) << r.err;
    auto j = base::ParseJSON(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ(r.out, base::ToJSON(*j, 2) + "\n") << "one document, two-space indent";
    std::vector<std::string> want = {
        "backend", "device", "eval_tokens_per_sec", "messages", "text", "tokens_out", "turns"};
    if (c.mismatches) want.insert(want.begin() + 3, "line_check");
    EXPECT_EQ(Keys(*j), want);
    EXPECT_EQ((*j)["text"],
              c.answer.ends_with("\n") ? c.answer.substr(0, c.answer.size() - 1) : c.answer);
    EXPECT_EQ((*j)["backend"], "llama.cpp");
    EXPECT_TRUE((*j)["turns"].is_number_integer());
    EXPECT_EQ(Keys((*j)["messages"][0]), (std::vector<std::string>{"content", "role"}));
    if (c.mismatches) {
      const base::Json& lc = (*j)["line_check"];
      EXPECT_EQ(Keys(lc), (std::vector<std::string>{"checked", "mismatches", "file"}));
      EXPECT_EQ(lc["file"], "events.log");
      EXPECT_EQ(lc["checked"], 2);
      EXPECT_EQ(lc["mismatches"].get<std::vector<std::string>>(), *c.mismatches);
    }

    auto plain = Run({"-p", "check", "--input", file});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.out.ends_with(" \u00b7 llama.cpp on CPU\n")) << plain.out;
    size_t at = plain.err.find("line check");
    EXPECT_EQ(at == std::string::npos ? "" : plain.err.substr(at), c.report);
  }
}

}  // namespace
}  // namespace kelto::agent
