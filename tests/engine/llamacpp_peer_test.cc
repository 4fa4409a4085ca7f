// The one-shot backend against the real llama.cpp programs and a tiny model
// with random weights: only the shape of a reply is checked, never its text.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/engine_testing.h"
#include "engine/llamacpp.h"
#include "engine/llamaserver.h"

namespace kelto::engine {
namespace {

using kelto::testing::RunKelto;
using testenv::ScopedEnv;

class LlamaPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = kelto::testing::PeerLlamaBin();
    model_ = kelto::testing::PeerTinyModel();
    ASSERT_FALSE(bin_.empty());
    ASSERT_FALSE(model_.empty());
  }
  // A folder on PATH holding only a link to the real `program`.
  std::string OnlyOnPath(const std::string& program) {
    std::string dir = home_.Join("path");
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    std::string link = base::JoinPath(dir, program);
    EXPECT_EQ(::symlink(base::JoinPath(bin_, program).c_str(), link.c_str()), 0);
    env_.Set("PATH", dir);
    return link;
  }

  kelto::testing::TempHome home_;
  std::string bin_, model_;
  // One thread keeps the tiny model quick on a busy machine; the home
  // folders keep every other llama.cpp off the search.
  ScopedEnv env_{{"LLAMA_ARG_THREADS", "1"},
                 {"KELTOVAN_LLAMA_CLI", std::nullopt},
                 {"HOME", home_.path()},
                 {"KELTOVAN_HOME", home_.Join("state")}};
};

// The new chat program alone refuses -no-cnv and answers a chat turn with
// its whole screen: the backend is unavailable and generates nothing.
TEST_F(LlamaPeerTest, ChatProgramAloneIsUnavailable) {
  std::string link = OnlyOnPath("llama-cli");
  LlamaCPP b;
  ASSERT_EQ(b.Binary(), link);
  Capability c = b.Probe();
  EXPECT_FALSE(c.available);
  EXPECT_EQ(c.detail, link +
                          " cannot run a non-interactive completion (its --help lists no -no-cnv); "
                          "install llama-completion (it ships with llama.cpp) beside it or set "
                          "KELTOVAN_LLAMA_CLI to llama-completion");

  Request plain{.model_path = model_, .prompt = "hello", .max_tokens = 4};
  Request chat = plain;
  chat.chat = true;
  Request schema = chat;
  schema.json_schema = R"({"type":"object"})";
  for (const Request& req : {plain, chat, schema}) {
    auto r = b.Generate(*base::Context::Background(), req);
    ASSERT_FALSE(r) << "an answer came back: " << r->text;
    EXPECT_EQ(r.error().message(), c.detail);
  }

  auto doctor =
      RunKelto({"doctor"}, {{"PATH", home_.Join("path")}, {"OLLAMA_HOST", "127.0.0.1:1"}});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("  llama.cpp        unavailable  " + c.detail + "\n"),
            std::string::npos)
      << doctor.out;
}

// llama-completion beside llama-cli runs plain prompts, chat turns and
// schema-constrained answers, with the statistics of its log.
TEST_F(LlamaPeerTest, CompletionProgramGenerates) {
  env_.Set("KELTOVAN_LLAMA_CLI", base::JoinPath(bin_, "llama-cli"));
  // A verbosity that hides the engine's information lines does not reach it:
  // the statistics below come from them.
  env_.Set("LLAMA_ARG_LOG_VERBOSITY", "0");
  LlamaCPP b;
  ASSERT_EQ(b.Binary(), base::JoinPath(bin_, "llama-completion"));
  Capability c = b.Probe();
  EXPECT_TRUE(c.available) << c.detail;
  EXPECT_EQ(c.devices, (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(c.version, "0.2.0-dev (build 10587, commit 3f545bec)");
  EXPECT_EQ(c.detail, "CPU-only build (no GPU backend compiled in)");

  Request plain{.model_path = model_, .prompt = "hello", .system = "be brief", .max_tokens = 6};
  std::string streamed;
  plain.stream = [&](std::string_view piece) { streamed += piece; };
  Request chat{
      .model_path = model_, .prompt = "hello", .system = "be brief", .max_tokens = 6, .chat = true};
  Request schema{.model_path = model_,
                 .prompt = "reply in JSON",
                 .max_tokens = 6,
                 .json_schema = R"({"type":"object"})"};
  for (const Request* req : {&plain, &chat, &schema}) {
    auto r = b.Generate(*base::Context::Background(), *req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->backend, "llama.cpp");
    EXPECT_GT(r->tokens_out, 0);
    EXPECT_GT(r->eval_tps, 0);
    EXPECT_GT(r->prompt_tps, 0);
    EXPECT_GT(r->total_ms, 0);
    EXPECT_GT(r->wall_time.count(), 0);
    EXPECT_EQ(r->text.find("[end of text]"), std::string::npos) << r->text;
    EXPECT_EQ(r->text.find("Exiting..."), std::string::npos) << r->text;
    EXPECT_EQ(r->text.find("Interrupted by user"), std::string::npos) << r->text;
    if (req == &plain) {
      EXPECT_EQ(base::TrimSpace(streamed), r->text);
    }
    if (req == &schema) {
      EXPECT_TRUE(r->text.starts_with("{")) << r->text;
    }
  }
}

// The server backend on the real llama-server: a streamed answer arrives in
// the engine's pieces, with the finish reason the token limit gives and the
// prompt's token count, as the whole answer does; a prompt longer than the
// context is refused with the reason callers answer as a client's error.
TEST_F(LlamaPeerTest, ServerStreamsItsPiecesAndCounts) {
  const std::string quiet = base::JoinPath(base::DirPath(model_), "tiny-chat-quiet.gguf");
  LlamaServer b;
  b.set_binary(base::JoinPath(bin_, "llama-server"));
  b.set_private(true);
  std::vector<std::string> pieces;
  Request streamed{.model_path = quiet,
                   .max_tokens = 6,
                   .context = 256,
                   .device = "cpu",
                   .chat = true,
                   .messages = {{.role = "user", .content = "hello"}}};
  streamed.stream = [&](std::string_view piece) { pieces.emplace_back(piece); };
  Request whole = streamed;
  whole.stream = nullptr;
  for (const Request* req : {&streamed, &whole}) {
    auto r = b.Generate(*base::Context::Background(), *req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->finish_reason, "length");
    EXPECT_EQ(r->tokens_out, 6);
    EXPECT_GT(r->prompt_tokens, 0);
    EXPECT_GT(r->eval_tps, 0);
    if (req == &streamed) {
      EXPECT_GT(pieces.size(), 1u);
      EXPECT_EQ(base::TrimSpace(base::Join(pieces, "")), r->text);
    }
  }

  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "hello world ";
  Request overlong = whole;
  overlong.messages = {{.role = "user", .content = long_text}};
  for (bool stream : {false, true}) {
    pieces.clear();
    if (stream) overlong.stream = [&](std::string_view piece) { pieces.emplace_back(piece); };
    auto r = b.Generate(*base::Context::Background(), overlong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), kReasonContextExceeded) << r.error().message();
    EXPECT_TRUE(base::Contains(r.error().message(), "exceeds the available context size"))
        << r.error().message();
    EXPECT_TRUE(pieces.empty());
  }
  b.Shutdown();
}

}  // namespace
}  // namespace kelto::engine
