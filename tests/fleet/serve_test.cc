// `kelto fleet serve` through the real binary: the active release answering
// the official OpenAI client (Node), hostile requests, 503 with Retry-After
// while a new release is tested with the old one unloaded, and a clean stop.

#include "fleet/serve.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/client.h"
#include "fleet/state.h"
#include "fleet_testing.h"
#include "platform/process.h"
#include "testing/slow_clients.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using testing::FleetPeers;
using testing::Hex;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    ASSERT_TRUE(base::MakeDirs(peers_.tmp.Join("tmp"), 0700));
    env_ = {{"TMPDIR", peers_.tmp.Join("tmp")},
            {"KELTO_FAKE_REPLIES", peers_.tmp.Join("replies.json")},
            {"KELTO_FAKE_LOG", peers_.tmp.Join("fake.log")},
            {"KELTO_FAKE_LOAD_MS", "50"}};
    auto joined = Fleet({"join", peers_.Reference(), "--name", "h1"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    const std::string archive = peers_.tmp.Join("stand-in.tar.gz");
    runtime_ = testing::PackRuntime(testing::StandInLlamaBin(peers_.tmp.path()), archive);
    ASSERT_EQ(testing::ImportRuntime(Home(), archive), runtime_);
    // Each release answers with its own words; the suite's case of the
    // second release waits for a file first.
    v1_weights_ = std::string(4096, '1');
    v2_weights_ = std::string(4096, '2');
    WriteTestFile(
        peers_.tmp.Join("replies.json"),
        base::ToJSON(base::Json{{"replies",
                                 {{{"match", "Stream slowly"},
                                   {"text", "one two three four five six seven eight"},
                                   {"delay_ms", 150}},
                                  {{"match", "Question held"},
                                   {"hold_file", peers_.tmp.Join("go")},
                                   {"text", "ok"}},
                                  {{"match", "Question"}, {"text", "ok"}},
                                  {{"model", Hex(v1_weights_)}, {"text", "hello from one"}},
                                  {{"model", Hex(v2_weights_)}, {"text", "hello from two"}}}}},
                     -1));
    Release("1.0.0", v1_weights_, "Question one");
    auto synced = Fleet({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    ASSERT_NE(synced.out.find("\"activated\""), std::string::npos) << synced.out;
    key_ = std::string(base::TrimSpace(Fleet({"key"}).out));
  }

  void TearDown() override {
    if (serve_.running()) {
      ::kill(serve_.pid(), SIGTERM);
      (void)serve_.Wait();
    }
  }

  kelto::testing::CmdResult Fleet(std::vector<std::string> args) {
    args.insert(args.begin(), "fleet");
    return peers_.Kelto("h1", args, env_);
  }

  std::string Home() const { return peers_.tmp.Join("h1"); }

  void Release(const std::string& version, const std::string& weights, const std::string& prompt,
               const std::string& runtime = "") {
    auto r = peers_.PublishRelease(version, weights, prompt, runtime.empty() ? runtime_ : runtime);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Starts `kelto fleet serve` on a port the kernel picks; waits until it
  // answers.
  void StartServe() {
    auto env = env_;
    env["KELTOVAN_HOME"] = Home();
    const std::string err = peers_.tmp.Join("serve.err");
    auto child = kelto::testing::StartKelto(
        {"fleet", "serve", "--addr", "127.0.0.1:0", "--interval", "5s"},
        kelto::testing::WithoutRegistryEnv(env), peers_.tmp.Join("serve.out"), err);
    ASSERT_TRUE(child) << child.error().message();
    serve_ = std::move(*child);
    const std::string announce = "endpoint at http://127.0.0.1:";
    ASSERT_TRUE(kelto::testing::WaitUntil([&] {
      const std::string log = base::ReadFileLimited(err, 1 << 20).value_or("");
      const size_t at = log.find(announce);
      if (at == std::string::npos) return false;
      port_ = std::atoi(log.c_str() + at + announce.size());
      return port_ > 0;
    })) << ReadTestFile(err);
    ASSERT_TRUE(kelto::testing::WaitUntil([&] {
      auto r = Client().Get("/v1/models", Auth());
      return r && r->status == 200;
    })) << ReadTestFile(err);
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers Auth(const std::string& key = "") {
    return {{"Authorization", "Bearer " + (key.empty() ? key_ : key)}};
  }

  FleetPeers peers_;
  std::map<std::string, std::string> env_;
  std::string runtime_, key_, v1_weights_, v2_weights_;
  platform::Child serve_;
  int port_ = 0;
};

TEST_F(ServeTest, AnswersTheOpenAIClient) {
  StartServe();
  platform::SpawnOptions opts;
  opts.argv = {"node", std::string(KELTO_TEST_DATA) + "/openai_client.mjs",
               std::string(KELTO_SOURCE_DIR) + "/tests/node",
               "http://127.0.0.1:" + std::to_string(port_) + "/v1", key_};
  auto out = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(out) << "node is needed for this test: " << out.error().message();
  ASSERT_TRUE(out->status.Success())
      << out->out << out->err << "\n(needs the test packages: cd tests/node && npm ci)";
  auto doc = base::ParseJSON(out->out);
  ASSERT_TRUE(doc) << out->out;
  EXPECT_EQ((*doc)["models"], base::Json::array({"support:1.0.0"}));
  EXPECT_EQ((*doc)["plain"], "hello from one");
  EXPECT_EQ((*doc)["finish"], "stop");
  EXPECT_GT((*doc)["promptTokens"].get<int64_t>(), 0);
  EXPECT_EQ((*doc)["cutFinish"], "length");
  // The engine's pieces (150 ms apart) came as it made them, the first long
  // before the last; the answer filled its 8 tokens.
  EXPECT_EQ((*doc)["streamed"], "one two three four five six seven eight");
  EXPECT_EQ((*doc)["pieces"], 8);
  EXPECT_EQ((*doc)["streamFinish"], "length");
  EXPECT_GT((*doc)["streamPromptTokens"].get<int64_t>(), 0);
  EXPECT_GE((*doc)["endMs"].get<double>() - (*doc)["firstPieceMs"].get<double>(), 600) << *doc;
  EXPECT_EQ((*doc)["overlong"], (base::Json{{"status", 400},
                                            {"type", "invalid_request_error"},
                                            {"code", "context_length_exceeded"}}));

  // The release's own system prompt went first, the client's after it.
  const std::string log = ReadTestFile(peers_.tmp.Join("fake.log"));
  EXPECT_NE(log.find("Be brief.\\n\\nAnswer in one word."), std::string::npos) << log;
  EXPECT_EQ(ReadTestFile(peers_.tmp.Join("serve.err")).find(key_), std::string::npos)
      << "the key was logged";
}

TEST_F(ServeTest, HostileRequests) {
  StartServe();
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    std::string body;
    int status;
    std::string text;  // in the answer
  };
  httplib::Headers evil = Auth();
  evil.emplace("Host", "evil.test:" + std::to_string(port_));
  const Case cases[] = {
      {"wrong key", Auth("kfs_wrong"), "/v1/chat/completions", chat, 401, "invalid_api_key"},
      {"no key", {}, "/v1/chat/completions", chat, 401, "invalid_api_key"},
      {"foreign Host", evil, "/v1/chat/completions", chat, 403, "unexpected Host header"},
      {"over 1 MiB", Auth(), "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":")" + std::string(1 << 20, 'x') + "\"}]}", 413,
       "request_too_large"},
      {"malformed JSON", Auth(), "/v1/chat/completions", "{\"messages\": [", 400,
       "the request body must be a JSON object"},
      {"unknown role", Auth(), "/v1/chat/completions",
       R"({"messages":[{"role":"wizard","content":"hi"}]})", 400,
       "messages[0].role \\\"wizard\\\" is not supported; use system, user or assistant"},
      {"no user message", Auth(), "/v1/chat/completions",
       R"({"messages":[{"role":"system","content":"hi"}]})", 400,
       "messages must hold a user message"},
      {"token limit", Auth(), "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":0})", 400,
       "max_tokens must be a whole number from 1 to 32768"},
      {"unknown route", Auth(), "/v1/embeddings", chat, 404, "unknown_url"},
  };
  for (const Case& c : cases) {
    auto r = Client().Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << c.name << ": " << r->body;
  }
  auto get = Client().Get("/v1/chat/completions", Auth());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  auto post = Client().Post("/v1/models", Auth(), "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  EXPECT_NE(post->body.find("\"type\":\"invalid_request_error\""), std::string::npos) << post->body;
  // The key's scheme is a name of any letter case.
  for (const char* scheme : {"bearer ", "BEARER ", "Bearer  "}) {
    auto models = Client().Get("/v1/models", {{"Authorization", scheme + key_}});
    ASSERT_TRUE(models) << scheme;
    EXPECT_EQ(models->status, 200) << scheme;
  }
  auto basic = Client().Get("/v1/models", {{"Authorization", "Basic " + key_}});
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 401);
  // HEAD is answered as GET, without the body.
  auto head = Client().Head("/v1/models", Auth());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(head->body, "");
}

// Clients that send their heads, or bodies without the key, a byte every
// 2 s hold no thread a request with the key needs, and are sent away by the
// deadline.
TEST_F(ServeTest, SlowClientsDoNotStallRequestsWithTheKey) {
  StartServe();
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
  kelto::testing::ExpectTokenedRequestsOutrunSlowClients(
      port_, kelto::testing::SlowHeadsAndBodies(port_, "/v1/models", "/v1/chat/completions", chat),
      [&] { return kelto::testing::GetWithBearer(port_, "/v1/models", key_); });
}

TEST_F(ServeTest, NewReleaseIsTestedWithTheOldOneUnloaded) {
  StartServe();
  Release("2.0.0", v2_weights_, "Question held");
  // Once the new release's test has begun, requests wait for it.
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24)
               .value_or("")
               .find("Question held") != std::string::npos;
  })) << ReadTestFile(peers_.tmp.Join("serve.err"));
  auto during =
      Client().Post("/v1/chat/completions", Auth(),
                    R"({"messages":[{"role":"user","content":"hi"}]})", "application/json");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 503) << during->body;
  EXPECT_NE(during->get_header_value("Retry-After"), "");
  // The old release's engine is gone meanwhile.
  EXPECT_EQ(kelto::testing::ProcessesWith(Hex(v1_weights_)), std::vector<pid_t>{});

  WriteTestFile(peers_.tmp.Join("go"), "");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = Client().Get("/v1/models", Auth());
    return r && r->status == 200 && r->body.find("support:2.0.0") != std::string::npos;
  })) << ReadTestFile(peers_.tmp.Join("serve.err"));
  auto after =
      Client().Post("/v1/chat/completions", Auth(),
                    R"({"messages":[{"role":"user","content":"hi"}]})", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(after->body.find("hello from two"), std::string::npos) << after->body;

  ASSERT_EQ(::kill(serve_.pid(), SIGTERM), 0);
  auto status = serve_.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text() << ReadTestFile(peers_.tmp.Join("serve.err"));
  EXPECT_EQ(kelto::testing::ProcessesWith(Home()), std::vector<pid_t>{});
}

// A new release pinned to a runtime this host does not have fails at once,
// every cycle: serving goes on undisturbed with one engine, and the service
// hears of the failure once. Served in this process, so that a cycle comes
// every second.
TEST_F(ServeTest, ReleaseOnAMissingRuntimeLeavesServingAlone) {
  Release("2.0.0", v2_weights_, "Question two", testing::SomeRuntimeID());
  kelto::testing::ScopedEnv env{{"TMPDIR", env_["TMPDIR"]},
                                {"KELTO_FAKE_REPLIES", env_["KELTO_FAKE_REPLIES"]},
                                {"KELTO_FAKE_LOG", env_["KELTO_FAKE_LOG"]},
                                {"KELTO_FAKE_LOAD_MS", env_["KELTO_FAKE_LOAD_MS"]}};
  auto enrollment = LoadEnrollment(Home());
  ASSERT_TRUE(enrollment);
  auto client = NewClient(enrollment->repository, enrollment->token);
  ASSERT_TRUE(client);
  const std::string log = peers_.tmp.Join("fake.log");
  auto starts = [&] {
    const std::string text = base::ReadFileLimited(log, 1 << 24).value_or("");
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\"argv\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t starts_before = starts();
  // The report of the active release, when it waits for the next check-in,
  // goes out too.
  auto state = LoadState(Home());
  ASSERT_TRUE(state);
  const int reported_before = peers_.service.Reported() + (state->pending ? 1 : 0);

  std::mutex mu;
  std::vector<std::string> lines;
  std::string address;
  auto ctx = base::Context::Background()->WithCancel();
  ServeOptions options{.addr = "127.0.0.1:0",
                       .interval = std::chrono::seconds(1),
                       .timeout = std::chrono::minutes(1),
                       .control = &*client,
                       .logf =
                           [&](std::string_view line) {
                             std::lock_guard<std::mutex> lock(mu);
                             lines.emplace_back(line);
                           },
                       .home = Home(),
                       .listening =
                           [&](const std::string& a) {
                             std::lock_guard<std::mutex> lock(mu);
                             address = a;
                           }};
  base::Status served;
  std::thread serving([&] { served = Serve(*ctx, options); });
  auto cycles = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("\"code\":\"runtime\"") != std::string::npos;
    });
  };
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !address.empty();
  }));
  const int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  // Asked again and again while the cycles run, however slow the machine,
  // until enough of them ran for a second report to go out, had there been
  // one.
  std::map<int, int> statuses;
  int asked = 0;
  EXPECT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = c.Post("/v1/chat/completions", Auth(),
                    R"({"messages":[{"role":"user","content":"hi"}]})", "application/json");
    ++statuses[r ? r->status : -1];
    ++asked;
    return cycles() >= 3;
  }));
  ctx->Cancel();
  serving.join();
  EXPECT_TRUE(served) << served.error().message();

  EXPECT_EQ(statuses, (std::map<int, int>{{200, asked}}));
  EXPECT_EQ(starts() - starts_before, 1u) << "the served engine was stopped";
  EXPECT_EQ(peers_.service.Reported() - reported_before, 1);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("testing a new release") != std::string::npos;
                          }),
            0);
}

TEST_F(ServeTest, RefusesToListenBeyondLoopback) {
  auto r = Fleet({"serve", "--addr", "0.0.0.0:7720"});
  EXPECT_EQ(r.err,
            "kelto: refusing to listen on \"0.0.0.0:7720\": this server is for this machine only "
            "and binds to a loopback address (for example 127.0.0.1:7717)\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kelto::fleet
