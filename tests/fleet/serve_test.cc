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
                                  {{"match", "Count to four"}, {"text", "one two three four"}},
                                  {{"match", "Answer in JSON"}, {"text", "{\"a\": 1}"}},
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
    (void)StopInProcess();  // a test that stops it checks the outcome itself
  }

  // Serves in this process (Serve), a cycle every `interval`, with the
  // memory limit `memory_mb` (0: the machine's); waits until it listens.
  void StartInProcess(base::Duration interval, int64_t memory_mb = 0) {
    in_env_.emplace();
    for (const char* name :
         {"TMPDIR", "KELTO_FAKE_REPLIES", "KELTO_FAKE_LOG", "KELTO_FAKE_LOAD_MS"})
      in_env_->Set(name, env_[name]);
    auto enrollment = LoadEnrollment(Home());
    ASSERT_TRUE(enrollment);
    auto client = NewClient(enrollment->repository, enrollment->token);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    ServeOptions options{.addr = "127.0.0.1:0",
                         .interval = interval,
                         .timeout = std::chrono::minutes(2),
                         .control = &*client_,
                         .logf =
                             [this](std::string_view line) {
                               std::lock_guard<std::mutex> lock(mu_);
                               lines_.emplace_back(line);
                             },
                         .home = Home(),
                         .listening =
                             [this](const std::string& a) {
                               std::lock_guard<std::mutex> lock(mu_);
                               address_ = a;
                             }};
    if (memory_mb > 0) {
      const std::string dir = peers_.tmp.Join("cgroup");
      WriteTestFile(dir + "/self", "0::/fleet\n");
      WriteTestFile(dir + "/fs/fleet/memory.max", std::to_string(memory_mb << 20) + "\n");
      options.cgroup = CgroupFiles{.membership = dir + "/self", .root = dir + "/fs"};
    }
    in_ctx_ = base::Context::Background()->WithCancel();
    in_thread_ = std::thread([this, options] { served_ = Serve(*in_ctx_, options); });
    ASSERT_TRUE(kelto::testing::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return !address_.empty();
    }));
    port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  }

  // Stops serving in this process; gives what Serve returned.
  base::Status StopInProcess() {
    if (!in_thread_.joinable()) return served_;
    in_ctx_->Cancel();
    in_thread_.join();
    return served_;
  }

  // The log lines served in this process, so far.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t LinesWith(std::string_view text) {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // The engine starts the stand-in logged.
  size_t EngineStarts() {
    const std::string text =
        base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24).value_or("");
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\"argv\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // A chat request with the key.
  httplib::Result Ask(const std::string& content) {
    return Client().Post(
        "/v1/chat/completions", Auth(),
        base::ToJSON(base::Json{{"messages", {{{"role", "user"}, {"content", content}}}}}, -1),
        "application/json");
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

  std::optional<kelto::testing::ScopedEnv> in_env_;
  std::optional<fleet::Client> client_;
  base::ContextPtr in_ctx_;
  std::thread in_thread_;
  base::Status served_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string address_;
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
  // Stop texts end the answer before the first of them, whole or streamed.
  EXPECT_EQ((*doc)["stopped"], "one two");
  EXPECT_EQ((*doc)["stoppedFinish"], "stop");
  EXPECT_EQ((*doc)["stoppedStream"], "one two ");
  EXPECT_EQ((*doc)["stoppedStreamFinish"], "stop");
  EXPECT_EQ((*doc)["json"], "{\"a\": 1}");
  // What cannot be given is refused as OpenAI refuses it, naming the
  // parameter.
  for (const char* key : {"twoChoices", "logprobs"})
    EXPECT_EQ((*doc)[key]["status"], 400) << key << ": " << (*doc)[key];
  EXPECT_EQ(
      (*doc)["twoChoices"],
      (base::Json{
          {"status", 400}, {"type", "invalid_request_error"}, {"param", "n"}, {"code", nullptr}}));
  EXPECT_EQ((*doc)["logprobs"]["param"], "logprobs");

  // The release's own system prompt went first, the client's after it.
  const std::string log = ReadTestFile(peers_.tmp.Join("fake.log"));
  EXPECT_NE(log.find("Be brief.\\n\\nAnswer in one word."), std::string::npos) << log;
  // The engine was asked for the stop texts and for a JSON object.
  EXPECT_NE(log.find(R"("stop":["three","never"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("json_schema":{"name":"reply","schema":{"type":"object"}})"),
            std::string::npos)
      << log;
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
    std::string text;   // in the answer
    std::string param;  // the parameter a refusal names
  };
  auto with = [&](const std::string& members) {
    return R"({"messages":[{"role":"user","content":"hi"}],)" + members + "}";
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
       "messages[0].role \\\"wizard\\\" is not supported; use system, user or assistant",
       "messages"},
      {"no user message", Auth(), "/v1/chat/completions",
       R"({"messages":[{"role":"system","content":"hi"}]})", 400,
       "messages must hold a user message", "messages"},
      {"token limit", Auth(), "/v1/chat/completions", with(R"("max_tokens":0)"), 400,
       "max_tokens must be a whole number from 1 to 32768", "max_tokens"},
      {"three choices", Auth(), "/v1/chat/completions", with(R"("n":3)"), 400,
       "n must be 1: this endpoint answers with one choice", "n"},
      {"log probabilities", Auth(), "/v1/chat/completions", with(R"("logprobs":true)"), 400,
       "logprobs are not supported", "logprobs"},
      {"top log probabilities", Auth(), "/v1/chat/completions", with(R"("top_logprobs":3)"), 400,
       "top_logprobs are not supported", "top_logprobs"},
      {"five stop texts", Auth(), "/v1/chat/completions", with(R"("stop":["a","b","c","d","e"])"),
       400, "stop must be a text or a list of at most 4 texts", "stop"},
      {"grammar format", Auth(), "/v1/chat/completions",
       with(R"("response_format":{"type":"grammar"})"), 400,
       "response_format type \\\"grammar\\\" is not supported", "response_format"},
      {"schema without a schema", Auth(), "/v1/chat/completions",
       with(R"("response_format":{"type":"json_schema","json_schema":{"name":"x"}})"), 400,
       "response_format.json_schema.schema must be a JSON schema object", "response_format"},
      {"the client's tools", Auth(), "/v1/chat/completions",
       with(R"("tools":[{"type":"function","function":{"name":"f"}}])"), 400,
       "tools from the request are not supported", "tools"},
      {"a forced tool", Auth(), "/v1/chat/completions", with(R"("tool_choice":"required")"), 400,
       "tool_choice is not supported", "tool_choice"},
      {"audio", Auth(), "/v1/chat/completions", with(R"("modalities":["text","audio"])"), 400,
       "only text output is supported", "modalities"},
      {"unknown route", Auth(), "/v1/embeddings", chat, 404, "unknown_url"},
  };
  for (const Case& c : cases) {
    auto r = Client().Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << c.name << ": " << r->body;
    if (c.status != 400) continue;
    auto doc = base::ParseJSON(r->body);
    ASSERT_TRUE(doc) << c.name << ": " << r->body;
    EXPECT_EQ((*doc)["error"]["type"], "invalid_request_error") << c.name;
    EXPECT_EQ((*doc)["error"]["param"], c.param.empty() ? base::Json(nullptr) : base::Json(c.param))
        << c.name;
    EXPECT_EQ((*doc)["error"]["code"], nullptr) << c.name;
  }
  // What the release can honour, or what changes nothing, is taken: one
  // choice, no log probabilities, "auto" tools, text output.
  auto taken =
      Client().Post("/v1/chat/completions", Auth(),
                    with(R"("n":1,"logprobs":false,"tool_choice":"auto","modalities":["text"],)"
                         R"("response_format":{"type":"text"},"stop":null,"tools":[])"),
                    "application/json");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200) << taken->body;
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

// With memory for both, a new release is tested beside the one served,
// which goes on answering meanwhile; once it passes, it is served.
TEST_F(ServeTest, NewReleaseIsTestedBesideTheOneServed) {
  StartServe();
  Release("2.0.0", v2_weights_, "Question held");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24)
               .value_or("")
               .find("Question held") != std::string::npos;
  })) << ReadTestFile(peers_.tmp.Join("serve.err"));
  auto during = Ask("hi");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200) << during->body;
  EXPECT_NE(during->body.find("hello from one"), std::string::npos) << during->body;
  EXPECT_NE(kelto::testing::ProcessesWith(Hex(v1_weights_)), std::vector<pid_t>{});
  EXPECT_NE(ReadTestFile(peers_.tmp.Join("serve.err"))
                .find("testing a new release beside the one served"),
            std::string::npos);

  WriteTestFile(peers_.tmp.Join("go"), "");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = Client().Get("/v1/models", Auth());
    return r && r->status == 200 && r->body.find("support:2.0.0") != std::string::npos;
  })) << ReadTestFile(peers_.tmp.Join("serve.err"));
  auto after = Ask("hi");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(after->body.find("hello from two"), std::string::npos) << after->body;
  // The release it replaced is unloaded.
  EXPECT_TRUE(kelto::testing::WaitUntil(
      [&] { return kelto::testing::ProcessesWith(Hex(v1_weights_)).empty(); }));

  ASSERT_EQ(::kill(serve_.pid(), SIGTERM), 0);
  auto status = serve_.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text() << ReadTestFile(peers_.tmp.Join("serve.err"));
  EXPECT_EQ(kelto::testing::ProcessesWith(Home()), std::vector<pid_t>{});
}

// Without memory for both, the one served is unloaded for the test:
// requests get 503 with Retry-After meanwhile, and the new one is served
// once it passes.
TEST_F(ServeTest, NewReleaseThatDoesNotFitBesideIsTestedAlone) {
  StartInProcess(std::chrono::seconds(5), /*memory_mb=*/1);
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = Ask("hi");
    return r && r->status == 200;
  }));
  Release("2.0.0", v2_weights_, "Question held");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24)
               .value_or("")
               .find("Question held") != std::string::npos;
  }));
  auto during = Ask("hi");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 503) << during->body;
  EXPECT_NE(during->get_header_value("Retry-After"), "");
  EXPECT_EQ(kelto::testing::ProcessesWith(Hex(v1_weights_)), std::vector<pid_t>{});
  EXPECT_EQ(LinesWith("need 4 MB together, more than the 1 MB usable here"), 1u);

  WriteTestFile(peers_.tmp.Join("go"), "");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = Ask("hi");
    return r && r->status == 200 && r->body.find("hello from two") != std::string::npos;
  }));
  EXPECT_TRUE(StopInProcess());
}

// Stopped while a new release is tested, serving ends without taking its
// healthy runtime for a damaged one, and the test cut short goes to the
// service as nothing (it judged nothing).
TEST_F(ServeTest, StoppedDuringATestReportsNothing) {
  const int reported = peers_.service.Reported();
  StartInProcess(std::chrono::seconds(5), /*memory_mb=*/1);
  Release("2.0.0", v2_weights_, "Question held");
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24)
               .value_or("")
               .find("Question held") != std::string::npos;
  }));
  EXPECT_TRUE(StopInProcess());
  EXPECT_EQ(LinesWith("unavailable or corrupt"), 0u);
  EXPECT_EQ(LinesWith("cannot load"), 0u);
  EXPECT_EQ(LinesWith(R"("status":"cancelled")"), 1u);
  auto state = LoadState(Home());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->pending);
  EXPECT_EQ(peers_.service.Reported(), reported + 1) << "only the active release's report";
}

// A new release whose model cannot load fails every time it is tried:
// serving goes on undisturbed on the one engine it had, the release is
// tried again later and later, and the service hears of it once. A cycle
// comes every second; requests come every 20 ms for 30 s.
TEST_F(ServeTest, ReleaseThatCannotStartIsHeldBack) {
  const int reported = peers_.service.Reported();
  Release("2.0.0", "broken" + std::string(4090, '2'), "Question two");
  const size_t starts_before = EngineStarts();
  StartInProcess(std::chrono::seconds(1));
  std::map<int, int> statuses;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    auto r = Ask("hi");
    ++statuses[r ? r->status : -1];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(StopInProcess());
  ASSERT_EQ(statuses.size(), 1u) << statuses.rbegin()->first;
  EXPECT_EQ(statuses.begin()->first, 200);
  EXPECT_EQ(EngineStarts() - starts_before, 1 + LinesWith("failed here (evaluation)"))
      << "one engine for the release served, one per try of the new one";
  // Tried after 1 s, then 2, then 4, ...
  std::vector<std::string> waits;
  for (const std::string& line : Lines())
    if (auto at = line.find("failed here (evaluation); next try in "); at != std::string::npos)
      waits.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 3),
            (std::vector<std::string>{"1s", "2s", "4s"}));
  EXPECT_GT(LinesWith("is held back after failing here; next try in"), 0u);
  EXPECT_EQ(LinesWith("testing a new release beside the one served"), waits.size());
  EXPECT_EQ(peers_.service.Reported() - reported, 2) << "the active release's, then one failure";
}

// A new release that needs a secret this host lacks fails as it opens,
// before its test: even without memory for both, the one served is never
// unloaded for it.
TEST_F(ServeTest, ReleaseMissingASecretLeavesServingAlone) {
  const std::string dir = peers_.tmp.Join("unit-secret");
  WriteTestFile(dir + "/weights/m.gguf", v2_weights_);
  kelto::testing::WriteUnit(dir, "support", "2.0.0",
                            "models:\n  - source: " + dir + "/weights/m.gguf\n" +
                                "entrypoint:\n  system_prompt: Be brief.\n" +
                                "secrets:\n  - name: API_KEY\n    required: true\n" +
                                "installation:\n  targets:\n"
                                "    - {os: linux, arch: amd64, device: cpu}\n");
  WriteTestFile(dir + "/evals/suite.yaml",
                "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: a\ncases:\n"
                "  - name: c1\n    prompt: Question two\n    expect: {contains: [ok]}\n");
  ASSERT_NE(FleetPeers::ReleasedID(peers_.ReleaseDir(dir, "2.0.0", runtime_)), "");
  StartInProcess(std::chrono::seconds(1), /*memory_mb=*/1);
  std::map<int, int> statuses;
  int asked = 0;
  EXPECT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = Ask("hi");
    ++statuses[r ? r->status : -1];
    ++asked;
    return LinesWith("; next try in") >= 2;
  }));
  EXPECT_TRUE(StopInProcess());
  EXPECT_EQ(statuses, (std::map<int, int>{{200, asked}}));
  EXPECT_EQ(LinesWith("testing a new release"), 0u);
  EXPECT_GT(LinesWith("API_KEY"), 0u);
}

// A new release pinned to a runtime this host does not have fails at once:
// serving goes on undisturbed with one engine, and the service hears of the
// failure once.
TEST_F(ServeTest, ReleaseOnAMissingRuntimeLeavesServingAlone) {
  Release("2.0.0", v2_weights_, "Question two", testing::SomeRuntimeID());
  // The report of the active release, when it waits for the next check-in,
  // goes out too.
  auto state = LoadState(Home());
  ASSERT_TRUE(state);
  const int reported_before = peers_.service.Reported() + (state->pending ? 1 : 0);
  const size_t starts_before = EngineStarts();
  StartInProcess(std::chrono::seconds(1));
  // Asked again and again while the cycles run, however slow the machine,
  // until enough of them ran for a second report to go out, had there been
  // one.
  std::map<int, int> statuses;
  int asked = 0;
  EXPECT_TRUE(kelto::testing::WaitUntil([&] {
    auto r = Ask("hi");
    ++statuses[r ? r->status : -1];
    ++asked;
    return LinesWith("\"code\":\"runtime\"") >= 3;
  }));
  EXPECT_TRUE(StopInProcess());

  EXPECT_EQ(statuses, (std::map<int, int>{{200, asked}}));
  EXPECT_EQ(EngineStarts() - starts_before, 1u) << "the served engine was stopped";
  EXPECT_EQ(peers_.service.Reported() - reported_before, 1);
  EXPECT_EQ(LinesWith("testing a new release"), 0u);
}

// Stopped mid-answer, neither the command nor a client is shown the
// engine's private address: `fleet run` says it was interrupted, and a
// stream cut short by `fleet serve` stopping carries no address either.
TEST_F(ServeTest, InterruptionsNameNoEngineAddress) {
  // The engines' ports, as they were started.
  auto engine_ports = [&] {
    std::vector<std::string> ports;
    for (const std::string& line : base::Split(ReadTestFile(peers_.tmp.Join("fake.log")), "\n")) {
      auto j = base::ParseJSON(line);
      if (!j || !j->contains("argv")) continue;
      const auto& argv = (*j)["argv"];
      for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--port") ports.push_back(argv[i + 1].get<std::string>());
    }
    return ports;
  };

  // Ctrl-C of `fleet run` while its engine answers.
  auto env = env_;
  env["KELTOVAN_HOME"] = Home();
  const std::string run_err = peers_.tmp.Join("run.err");
  auto run = kelto::testing::StartKelto({"fleet", "run", "-p", "Question held"},
                                        kelto::testing::WithoutRegistryEnv(env),
                                        peers_.tmp.Join("run.out"), run_err);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(kelto::testing::WaitUntil([&] {
    return base::ReadFileLimited(peers_.tmp.Join("fake.log"), 1 << 24)
               .value_or("")
               .find("Question held") != std::string::npos;
  })) << ReadTestFile(run_err);
  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  auto ran = run->Wait();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 1);
  EXPECT_EQ(ReadTestFile(run_err), "kelto: interrupted\n");

  // SIGTERM of `fleet serve` while it streams an answer.
  StartServe();
  std::string streamed;
  std::mutex mu;
  std::thread client([&] {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = Auth();
    req.headers.emplace("Content-Type", "application/json");
    req.body = R"({"messages":[{"role":"user","content":"Stream slowly"}],"stream":true})";
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      std::lock_guard<std::mutex> lock(mu);
      streamed.append(data, n);
      return true;
    };
    (void)Client().send(req);
  });
  EXPECT_TRUE(kelto::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return streamed.find("\"content\":\"one") != std::string::npos;
  }));
  ASSERT_EQ(::kill(serve_.pid(), SIGTERM), 0);
  auto status = serve_.Wait();
  client.join();
  ASSERT_TRUE(status);
  const std::vector<std::string> ports = engine_ports();
  ASSERT_GE(ports.size(), 2u) << "the run's engine and the one serve started";
  const std::string err = ReadTestFile(peers_.tmp.Join("serve.err"));
  for (const std::string& text : {streamed, err, ReadTestFile(run_err)}) {
    for (const std::string& port : ports)
      EXPECT_EQ(text.find(":" + port), std::string::npos) << text;
    EXPECT_EQ(text.find("Post \""), std::string::npos) << text;
  }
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
