/*
 * Tests the Ollama backend against a fake Ollama server spawned for each test on a free port,
 * along with OLLAMA_HOST resolution, the ExtractJSONString helper, the ONNX Runtime backend's
 * probe and refusal, and the order of the backend lists. The fixture learns the port from a file
 * the fake writes, points OLLAMA_HOST at it, and reads back the logged requests to check the paths
 * and JSON bodies sent. Canned replies, chosen by words in the prompt, produce a tool call, a
 * fixed token count and a runner error.
 */
#include "engine/ollama.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "engine/backends.h"
#include "engine/engine_testing.h"
#include "engine/llamacpp.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::engine {
namespace {

using base::Json;
using testenv::Fake;
using testenv::ReadLog;
using testenv::ScopedEnv;

TEST(OllamaHostTest, FromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    const char* want;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      {"127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"https://ollama.example:443", "https://ollama.example:443"},
      {"http://gpu-box:11500", "http://gpu-box:11500"},
      // A bare host without a port gets Ollama's own.
      {"gpu-box", "http://gpu-box:11434"},
      {"[::1]", "http://[::1]:11434"},
      // A full address keeps the port its scheme implies.
      {"https://ollama.example", "https://ollama.example"},
      {"http://gpu-box", "http://gpu-box"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"OLLAMA_HOST", c.env}};
    EXPECT_EQ(Ollama::Host(), c.want) << c.env.value_or("(unset)");
  }
}

// Returns the string value for the key, tolerating a space after the colon; an absent key or a
// truncated value gives "".
TEST(ExtractJSONStringTest, PlainSearch) {
  EXPECT_EQ(ExtractJSONString(R"({"version":"0.5.7"})", "version"), "0.5.7");
  EXPECT_EQ(ExtractJSONString(R"({"version": "0.1"} )", "version"), "0.1");
  EXPECT_EQ(ExtractJSONString(R"({"other":"x"})", "version"), "");
  EXPECT_EQ(ExtractJSONString(R"({"version":)", "version"), "");
}

// A running Ollama stand-in on a free port.
class OllamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port_file = dir_.Join("port");
    platform::SpawnOptions opts;
    opts.argv = {Fake("ollama"), "serve"};
    opts.env = base::Environ();
    // Port 0 lets the fake pick a free port, which it reports through the port file.
    opts.env->push_back("OLLAMA_HOST=127.0.0.1:0");
    opts.env->push_back("KELTO_FAKE_PORT_FILE=" + port_file);
    opts.env->push_back("KELTO_FAKE_LOG=" + dir_.Join("calls.log"));
    opts.env->push_back("KELTO_FAKE_OLLAMA_MODELS=llama3.2:3b,qwen2.5");
    opts.env->push_back(
        R"(KELTO_FAKE_REPLIES={"replies":[)"
        R"({"match":"weather","text":"","tool_calls":[{"name":"get_weather","arguments":{"city":"Paris"}}]},)"
        R"({"match":"count","text":"one two three four five six seven eight","tokens":100},)"
        R"({"match":"broken","error":"model runner has unexpectedly stopped"}]})");
    opts.err = platform::Stdio::kNull;
    opts.out = platform::Stdio::kNull;
    auto child = platform::Spawn(opts);
    ASSERT_TRUE(child) << child.error().message();
    server_ = std::move(*child);
    // WaitUntil's result is ignored; a failed read just below reports that the fake never started.
    kelto::testing::WaitUntil([&] { return base::Exists(port_file); });
    auto port = base::ReadRegularFile(port_file, 64 << 20);
    ASSERT_TRUE(port) << "the Ollama stand-in did not start";
    // Trimmed because the port file may end with whitespace such as a newline.
    host_ = "127.0.0.1:" + std::string(base::TrimSpace(*port));
    // Set after start-up, so each Ollama constructed in a test body talks to this fake.
    env_.Set("OLLAMA_HOST", host_);
  }
  void TearDown() override {
    // The fake is killed and then reaped, so it does not outlive the test.
    server_.Kill();
    (void)server_.Wait();
  }
  std::vector<Json> Requests() { return ReadLog(dir_.Join("calls.log")); }

  kelto::testing::TempHome dir_;
  platform::Child server_;
  std::string host_;
  // The variable starts unset for the fixture's scope and is restored when env_ is destroyed.
  ScopedEnv env_{{"OLLAMA_HOST", std::nullopt}};
};

TEST_F(OllamaTest, Probe) {
  Capability c = Ollama().Probe();
  EXPECT_TRUE(c.available);
  EXPECT_EQ(c.version, "0.5.7");
  EXPECT_EQ(c.devices, (std::vector<std::string>{"gpu", "cpu"}));
  EXPECT_TRUE(c.supports_tools);
  EXPECT_FALSE(c.accepts_model_path);
  EXPECT_EQ(c.detail,
            "server reachable; runs ollama: models warm, picks its own device; native tool calls");

  // Nothing answers on port 1, so the probe reports no server at that address.
  env_.Set("OLLAMA_HOST", "127.0.0.1:1");
  c = Ollama().Probe();
  EXPECT_FALSE(c.available);
  EXPECT_EQ(c.detail, "no Ollama server at http://127.0.0.1:1");
}

TEST_F(OllamaTest, GenerateFormSpeedsAndStreaming) {
  std::string streamed;
  Request req{.prompt = "count to eight",
              .system = "be terse",
              .temperature = 0.2,
              .device = "auto",
              .model_ref = "ollama:llama3.2:3b"};
  req.stream = [&](std::string_view s) { streamed += s; };
  // The "ollama:" prefix is stripped from the model name, and "stream" is still false in the body
  // even with a callback set; the callback still receives the whole text. num_predict falls back
  // to 256.
  auto r = Ollama().Generate(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "one two three four five six seven eight");
  EXPECT_EQ(streamed, r->text);
  EXPECT_EQ(r->backend, "ollama");
  EXPECT_EQ(r->device, "auto");
  EXPECT_EQ(r->tokens_out, 100);
  EXPECT_DOUBLE_EQ(r->eval_tps, 100);  // 100 tokens in 1 s
  // 400 is the prompt rate the test expects from the fake's timings for this reply.
  EXPECT_DOUBLE_EQ(r->prompt_tps, 400);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/generate");
  EXPECT_EQ(reqs[0]["body"], *base::ParseJSON(R"({"model":"llama3.2:3b","prompt":"count to eight",)"
                                              R"("stream":false,"options":{"temperature":0.2,)"
                                              R"("num_predict":256},"system":"be terse"})"));
}

TEST_F(OllamaTest, ChatFormWithToolsAndSchema) {
  Request req{.max_tokens = 64,
              .context = 8192,
              .model_ref = "ollama:qwen2.5",
              .messages = {{.role = "user", .content = "weather in Paris?"}},
              .tools = {{.name = "get_weather"}},
              .json_schema = R"({"type":"object"})"};
  // Messages send the request to /api/chat, the context becomes options.num_ctx, and the schema
  // becomes format.
  auto r = Ollama().Generate(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].Summary(), R"(get_weather({"city":"Paris"}))");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/chat");
  EXPECT_EQ(reqs[0]["body"],
            *base::ParseJSON(
                R"({"model":"qwen2.5","messages":[{"role":"user","content":"weather in Paris?"}],)"
                R"("stream":false,"options":{"temperature":0.0,"num_predict":64,"num_ctx":8192},)"
                R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":)"
                R"({"type":"object","properties":{}}}}],"format":{"type":"object"}})"));
}

TEST_F(OllamaTest, Errors) {
  struct Case {
    std::string model_ref, prompt, want;
  } cases[] = {
      {"ollama:", "x",
       "ollama backend addresses models by name; this unit's model is not an ollama: source"},
      {"hf:org/repo/file.gguf", "x",
       "ollama backend addresses models by name; this unit's model is not an ollama: source"},
      {"ollama:missing", "x", "ollama: model \"missing\" not found, try pulling it first"},
      {"ollama:qwen2.5", "broken", "ollama: model runner has unexpectedly stopped"},
  };
  for (const auto& c : cases) {
    auto r = Ollama().Generate(*base::Context::Background(),
                               Request{.prompt = c.prompt, .model_ref = c.model_ref});
    ASSERT_FALSE(r) << c.model_ref;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ONNXRuntimeTest, ProbeAndRefusal) {
  kelto::testing::TempHome dir;
  std::string lib = dir.Join("libonnxruntime.so");
  kelto::testing::WriteTestFile(lib, "");
  ScopedEnv env{{"KELTOVAN_ONNXRUNTIME_LIB", lib}};
  // The library path comes from KELTOVAN_ONNXRUNTIME_LIB, and the probe reports that path as its
  // version.
  EXPECT_EQ(FindONNXRuntime(), lib);
  Capability c = ONNXRuntime().Probe();
  EXPECT_TRUE(c.available);
  EXPECT_TRUE(c.accepts_model_path);
  EXPECT_FALSE(c.supports_tools);
  EXPECT_EQ(c.version, lib);
  // Hosts here have no NPU.
  EXPECT_EQ(c.devices, (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(c.detail, "no NPU detected; CPU execution provider only");

  auto r = ONNXRuntime().Generate(*base::Context::Background(), Request{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("onnxruntime generation is not wired up yet: it requires "));
  EXPECT_TRUE(r.error().message().ends_with(
      "GGUF units run on llama.cpp. Track NPU support in docs/NPU.md"));

  env.Set("KELTOVAN_ONNXRUNTIME_LIB", dir.Join("missing.so"));
  // The second check runs only if no library is found once the variable points at a missing file.
  if (FindONNXRuntime().empty()) {
    EXPECT_EQ(ONNXRuntime().Probe().detail,
              "onnxruntime shared library not found (needed for NPU execution)");
  }
}

TEST(ProbeAllTest, Order) {
  ScopedEnv env{{"OLLAMA_HOST", "127.0.0.1:1"},
                {"KELTOVAN_LLAMA_CLI", Fake("llama-cli")},
                {"KELTOVAN_LLAMA_SERVER", Fake("llama-server")}};
  auto caps = ProbeAll();
  // ProbeAll reports all four backends in a fixed order; ollama is unavailable because port 1 has
  // no server.
  ASSERT_EQ(caps.size(), 4u);
  EXPECT_EQ(caps[0].backend, "llama.cpp");
  EXPECT_EQ(caps[1].backend, "llama.cpp/server");
  EXPECT_EQ(caps[2].backend, "ollama");
  EXPECT_EQ(caps[3].backend, "onnxruntime");
  EXPECT_TRUE(caps[0].available);
  EXPECT_TRUE(caps[1].available);
  EXPECT_FALSE(caps[2].available);

  auto all = All();
  auto tools = ToolCapable();
  auto conv = Conversational();
  auto names = [](const Backends& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b->Name());
    return out;
  };
  // All lists the one-shot llama.cpp, ollama and onnxruntime, while both the tool-capable and the
  // conversational lists hold llama.cpp/server and ollama.
  EXPECT_EQ(names(all), (std::vector<std::string>{"llama.cpp", "ollama", "onnxruntime"}));
  EXPECT_EQ(names(tools), (std::vector<std::string>{"llama.cpp/server", "ollama"}));
  EXPECT_EQ(names(conv), (std::vector<std::string>{"llama.cpp/server", "ollama"}));
  // Both lists that contain llama.cpp/server are shut down before the test ends.
  ShutdownAll(tools);
  ShutdownAll(conv);
}

}  // namespace
}  // namespace kelto::engine
