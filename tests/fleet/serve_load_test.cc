// Eight conversations at once, each filling two thirds of the unit's
// context, answered on the real llama.cpp with the tiny chat model by
// `kelto fleet serve` (whole and streamed) and by `kelto serve`'s warm
// pool (POST /api/run, which answers whole only): each fits alone, so
// each must fit beside the others.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fleet_testing.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using testing::FleetPeers;

// The unit's context, and a prompt that with the system prompt and the
// chat template comes to 159 of its tokens: with the 8 tokens answered,
// two thirds of it.
constexpr int kContext = 256;
constexpr int kAnswerTokens = 8;
constexpr int kConversations = 8;

std::string Prompt() {
  std::string p;
  for (int i = 0; i < 140; ++i) p += "apple ";
  return p;
}

class ServeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    bin_ = kelto::testing::PeerLlamaBin();
    ASSERT_NE(bin_, "");
    model_ = base::JoinPath(base::DirPath(kelto::testing::PeerTinyModel()), "tiny-chat-quiet.gguf");
    ASSERT_TRUE(base::MakeDirs(peers_.tmp.Join("tmp"), 0700));
    env_ = {{"TMPDIR", peers_.tmp.Join("tmp")}, {"LLAMA_ARG_THREADS", "1"}};
  }

  void TearDown() override {
    for (platform::Child* c : {&fleet_serve_, &serve_}) {
      if (!c->running()) continue;
      ::kill(c->pid(), SIGTERM);
      (void)c->Wait();
    }
  }

  std::string UnitBody() const {
    return "models:\n  - source: " + model_ + "\n    context: " + std::to_string(kContext) +
           "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be brief.\n" +
           "installation:\n  targets:\n    - {os: linux, arch: amd64, device: cpu}\n";
  }

  // `kelto fleet serve` of an enrolled host whose active release is the
  // unit; gives its address.
  std::string StartFleetServe() {
    auto joined = peers_.Kelto("h1", {"fleet", "join", peers_.Reference(), "--name", "h1"}, env_);
    EXPECT_EQ(joined.status, 0) << joined.err;
    const std::string archive = peers_.tmp.Join("llama.tar.gz");
    const std::string runtime = testing::PackRuntime(bin_, archive);
    EXPECT_EQ(testing::ImportRuntime(peers_.tmp.Join("h1"), archive), runtime);
    const std::string dir = peers_.tmp.Join("unit");
    kelto::testing::WriteUnit(dir, "support", "1.0.0", UnitBody());
    WriteTestFile(dir + "/evals/suite.yaml",
                  "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: shape\nmax_tokens: 8\n"
                  "cases:\n  - name: answers\n    prompt: Say hi\n"
                  "    expect: {max_words: 1000}\n");
    EXPECT_NE(FleetPeers::ReleasedID(peers_.ReleaseDir(dir, "1.0.0", runtime, env_)), "");
    auto synced = peers_.Kelto("h1", {"fleet", "sync"}, env_);
    EXPECT_NE(synced.out.find("\"activated\""), std::string::npos) << synced.out << synced.err;
    key_ = std::string(base::TrimSpace(peers_.Kelto("h1", {"fleet", "key"}, env_).out));

    auto env = env_;
    env["KELTOVAN_HOME"] = peers_.tmp.Join("h1");
    const std::string err = peers_.tmp.Join("fleet-serve.err");
    auto child = kelto::testing::StartKelto(
        {"fleet", "serve", "--addr", "127.0.0.1:0", "--interval", "1h"},
        kelto::testing::WithoutRegistryEnv(env), peers_.tmp.Join("fleet-serve.out"), err);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return "";
    fleet_serve_ = std::move(*child);
    std::string address;
    const std::string announce = "endpoint at http://";
    EXPECT_TRUE(kelto::testing::WaitUntil([&] {
      const std::string log = base::ReadFileLimited(err, 1 << 20).value_or("");
      const size_t at = log.find(announce);
      if (at == std::string::npos) return false;
      address = log.substr(at + announce.size(), log.find("/v1", at) - at - announce.size());
      return true;
    })) << ReadTestFile(err);
    return address;
  }

  // `kelto serve` with its warm pool; gives its address (its token in
  // token_).
  std::string StartServe() {
    auto port = platform::FreeLoopbackPort();
    EXPECT_TRUE(port);
    const std::string address = "127.0.0.1:" + std::to_string(port ? *port : 0);
    auto env = env_;
    env["KELTOVAN_HOME"] = peers_.tmp.Join("serve-home");
    env["KELTOVAN_LLAMA_SERVER"] = base::JoinPath(bin_, "llama-server");
    const std::string out = peers_.tmp.Join("serve.out");
    auto child = kelto::testing::StartKelto({"serve", "--addr", address}, env, out,
                                            peers_.tmp.Join("serve.err"));
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return "";
    serve_ = std::move(*child);
    EXPECT_TRUE(kelto::testing::WaitUntil([&] {
      const std::string text = base::ReadFileLimited(out, 1 << 20).value_or("");
      const size_t at = text.find("/#token=");
      if (at == std::string::npos || text.size() < at + 8 + 64) return false;
      token_ = text.substr(at + 8, 64);
      return true;
    })) << ReadTestFile(peers_.tmp.Join("serve.err"));
    return address;
  }

  FleetPeers peers_;
  std::string bin_, model_, key_, token_;
  std::map<std::string, std::string> env_;
  platform::Child fleet_serve_, serve_;
};

// What one conversation got: the status, and whether the answer was whole
// (a completion with its finish reason; a stream with its finish reason
// and its end, and no error event).
struct Answer {
  int status = -1;
  bool whole = false;
  std::string body;
};

Answer Ask(const std::string& address, const std::string& path, const std::string& token,
           const std::string& body, bool stream) {
  httplib::Client c(address);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(600, 0);
  auto r = c.Post(path, {{"Authorization", "Bearer " + token}}, body, "application/json");
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  if (r->status != 200) return a;
  if (stream) {
    a.whole = base::Contains(r->body, "\"finish_reason\":\"") &&
              r->body.ends_with("data: [DONE]\n\n") && !base::Contains(r->body, "\"error\"");
    return a;
  }
  auto doc = base::ParseJSON(r->body);
  if (!doc || !doc->is_object()) return a;
  if (path == "/api/run") {
    a.whole = doc->contains("text") && (*doc)["tokens_out"].get<int64_t>() > 0;
  } else {
    a.whole = (*doc)["choices"][0]["finish_reason"].is_string() &&
              (*doc)["choices"][0]["message"]["content"].is_string();
  }
  return a;
}

TEST_F(ServeLoadTest, ConversationsThatFitAloneFitTogether) {
  const std::string fleet_addr = StartFleetServe();
  ASSERT_NE(fleet_addr, "");
  const std::string serve_addr = StartServe();
  ASSERT_NE(serve_addr, "");
  const std::string unit = peers_.tmp.Join("unit");

  const base::Json chat = {
      {"messages", {{{"role", "user"}, {"content", Prompt()}}}},
      {"max_tokens", kAnswerTokens},
  };
  base::Json streamed = chat;
  streamed["stream"] = true;
  const base::Json run = {{"unit", unit}, {"prompt", Prompt()}, {"max_tokens", kAnswerTokens}};
  struct Case {
    const char* name;
    std::string address;
    std::string path;
    std::string token;
    std::string body;
    bool stream;
  } cases[] = {
      {"fleet serve, answers", fleet_addr, "/v1/chat/completions", key_, base::ToJSON(chat, -1),
       false},
      {"fleet serve, streams", fleet_addr, "/v1/chat/completions", key_, base::ToJSON(streamed, -1),
       true},
      {"serve, answers", serve_addr, "/api/run", token_, base::ToJSON(run, -1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine loaded by one conversation first, so that the eight meet
    // it warm and at once.
    Answer first = Ask(c.address, c.path, c.token, c.body, c.stream);
    ASSERT_EQ(first.status, 200) << first.body;
    std::vector<Answer> answers(kConversations);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConversations; ++i)
      threads.emplace_back(
          [&, i] { answers[i] = Ask(c.address, c.path, c.token, c.body, c.stream); });
    for (auto& t : threads) t.join();
    for (const Answer& a : answers) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_TRUE(a.whole) << a.body;
    }
  }
}

}  // namespace
}  // namespace kelto::fleet
