/*
 * Tests for the one-shot llama.cpp backend, LlamaCPP, and the free functions it uses to read
 * llama.cpp's output. The first tests feed fixed text to those functions: reply extraction,
 * statistics, error lines, device listings and program lookup. The LlamaCPPTest fixture points
 * KELTOVAN_LLAMA_CLI at the llama-cli that Fake() names. KELTO_FAKE_REPLIES steers that program's
 * reply, exit status and lost output, and each call's argv, prompt and pid go to the
 * KELTO_FAKE_LOG file, which ReadLog reads back. The backend tests then check arguments,
 * streaming, failure texts, retries, the remembered --help check, cancellation and probing.
 */
#include "engine/llamacpp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "engine/engine_testing.h"
#include "hardware/hardware.h"
#include "platform/cpus.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::engine {
namespace {

using testenv::Fake;
using testenv::ReadLog;
using testenv::ScopedEnv;
using testenv::Strings;

// CleanGenerated trims surrounding white space and drops every "[end of text]" marker, repeated
// ones included, so a reply made only of the marker becomes empty.
TEST(LlamaTextTest, CleanGenerated) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Paris is the capital. [end of text]\n", "Paris is the capital."},
      {"answer [end of text] [end of text]", "answer"},
      {"\n\nplain\n", "plain"},
      {"[end of text]", ""},
  };
  // Streaming the input after the comparison names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(CleanGenerated(c.in), c.want) << c.in;
}

// ReplyBeforeInterrupt returns the reply that precedes an "Interrupted by user" line, or nullopt
// when no such line ends the output. In a conversation the closing "> " prompt line goes too: "Hi
// there.\n\n> \nInterrupted by user\n" gives "Hi there.\n". A quoted "> hi" line inside the reply
// stays. Without conversation, "a\n> " is kept as reply text.
TEST(LlamaTextTest, ReplyBeforeInterrupt) {
  struct Case {
    const char* out;
    bool conversation;
    std::optional<std::string_view> want;
  } cases[] = {
      {"Hi there.\n\n> \nInterrupted by user\n", true, "Hi there.\n"},
      {"Quote:\n> hi\n> \nInterrupted by user\n", true, "Quote:\n> hi"},
      {"Hi there.\n\nInterrupted by user\n", false, "Hi there.\n"},
      {"a\n> \nInterrupted by user\n", false, "a\n> "},
      {"\nInterrupted by user\n", false, ""},
      {"Hi there. [end of text]\n\n\n", true, std::nullopt},
      {"Hi there.\n> Interrupted by user", true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplyBeforeInterrupt(c.out, c.conversation), c.want) << c.out;
}

// ReplyBeforeEndOfInput does the same for an "EOF by user" marker. In a conversation the "> "
// before it goes, so "Hi there.\n> EOF by user\n" gives "Hi there.". Output that only waits at a
// "> " prompt, with no marker, gives nullopt.
TEST(LlamaTextTest, ReplyBeforeEndOfInput) {
  struct Case {
    const char* out;
    bool conversation;
    std::optional<std::string_view> want;
  } cases[] = {
      {"Hi there.\n\n> EOF by user\n\n\n", true, "Hi there.\n"},
      {"Hi there.\n> EOF by user\n", true, "Hi there."},
      {"Hi there.\nEOF by user", false, "Hi there.\n"},
      {"Hi there.\n\n> ", true, std::nullopt},
      {"Hi there. [end of text]\n\n\n", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplyBeforeEndOfInput(c.out, c.conversation), c.want) << c.out;
}

// Tail keeps the last n lines, turns "\r\n" into "\n" and drops the trailing newline:
// "1\n2\n3\n4\n" with 2 gives "3\n4".
TEST(LlamaTextTest, Tail) {
  EXPECT_EQ(Tail("a\nb\r\nc", 20), "a\nb\nc");
  EXPECT_EQ(Tail("1\n2\n3\n4\n", 2), "3\n4");
  EXPECT_EQ(Tail("", 5), "");
}

TEST(LlamaTextTest, Statistics) {
  struct Case {
    const char* log;
    Result want;
  } cases[] = {
      {"llama_perf_context_print:        eval time =    1234.56 ms /    99 runs   (   12.47 ms "
       "per token,    80.19 tokens per second)\n",
       {.tokens_out = 99, .eval_tps = 80.19}},
      {"llama_perf_context_print: prompt eval time =      45.32 ms /    12 tokens (    3.78 ms "
       "per token,   264.78 tokens per second)\n",
       {.prompt_tps = 264.78}},
      {"0.00.081.293 I common_perf_print:        load time =     321.00 ms\n"
       "0.00.081.294 I common_perf_print:        eval time =       2.43 ms /    15 runs   (    "
       "0.16 ms per token,  6183.02 tokens per second)\n"
       "0.00.081.295 I common_perf_print:       total time =     400.50 ms /    20 tokens\n",
       {.tokens_out = 15, .eval_tps = 6183.02, .load_ms = 321, .total_ms = 400.5}},
      // The name must start a line or follow white space; the speed stands
      // on the same line as its count.
      {"xcommon_perf_print: eval time = 1.00 ms / 3 runs (1 tokens per second)\n"
       "common_perf_print:\teval time =\n 2.00 ms /\n 4 runs (0.5 ms, 8.5 tokens per second)\n",
       {.tokens_out = 4, .eval_tps = 8.5}},
      {"common_perf_print: eval time = 1.00 ms / 3 runs\n(9 tokens per second)\n", {}},
      {"nothing to see\n", {}},
  };
  // Every field is compared, so a value parsed into a field the case expects to stay zero fails as
  // well.
  for (const auto& c : cases) {
    Result r;
    ParseLlamaStats(c.log, &r);
    EXPECT_EQ(r.tokens_out, c.want.tokens_out) << c.log;
    EXPECT_DOUBLE_EQ(r.eval_tps, c.want.eval_tps) << c.log;
    EXPECT_DOUBLE_EQ(r.prompt_tps, c.want.prompt_tps) << c.log;
    EXPECT_DOUBLE_EQ(r.load_ms, c.want.load_ms) << c.log;
    EXPECT_DOUBLE_EQ(r.total_ms, c.want.total_ms) << c.log;
  }
}

// EngineErrorLine returns the text after " E " on the first error entry, with trailing white space
// and "\r" trimmed. The entry must open its line with a four-part timestamp. An empty first entry
// is passed over, so "x" wins. Warnings (W), a timestamp that is not at the start of its line, and
// a three-part timestamp all give "".
TEST(LlamaTextTest, ErrorLine) {
  struct Case {
    const char* log;
    const char* want;
  } cases[] = {
      {"0.00.081.293 I load: ok\n0.00.455.555 E common_sampler_init: bad grammar  \r\n"
       "0.00.455.556 E second\n",
       "common_sampler_init: bad grammar"},
      {"0.00.455.555 E \n0.00.455.556 E x\n", "x"},
      {"0.00.455.555 E   \n", " "},
      {"x 0.00.455.555 E not at the start\n", ""},
      {"0.00.455 E three parts\n", ""},
      {"0.00.455.555 W llama_context: n_ctx_seq (4096) > n_ctx_train\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineErrorLine(c.log), c.want) << c.log;
}

// ParseDeviceListing lowercases each entry under "Available devices:" and replaces the name's
// colon with a space. Here the CUDA0 entry counts as one GPU and the CPU entry as none.
TEST(LlamaTextTest, DeviceListing) {
  auto gpu = ParseDeviceListing(
      "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)\n"
      "  CPU: AMD Ryzen 9\n\n");
  EXPECT_EQ(gpu.gpus, 1);
  EXPECT_EQ(gpu.devices,
            (std::vector<std::string>{"cuda0 nvidia geforce rtx 4090 (24564 mib, 23000 mib free)",
                                      "cpu amd ryzen 9"}));
  EXPECT_EQ(ParseDeviceListing("Available devices:\n  CPU: AMD Ryzen 9\n").gpus, 0);
}

// OneShotBinary swaps a llama-cli path for the llama-completion beside it when that file exists.
// Other names, such as llama-cli-vulkan, are kept, and an empty path stays empty.
TEST(LlamaLookupTest, OneShotBinaryPrefersCompletionBeside) {
  auto dir = *base::TempDir::Make("kelto-llama-");
  for (const char* name : {"llama-cli", "llama-completion", "llama-cli-vulkan"}) {
    ASSERT_TRUE(base::WriteFile(base::JoinPath(dir.path(), name), "", 0755));
  }
  EXPECT_EQ(OneShotBinary(dir.path() + "/llama-cli"), dir.path() + "/llama-completion");
  EXPECT_EQ(OneShotBinary(dir.path() + "/llama-cli-vulkan"), dir.path() + "/llama-cli-vulkan");
  EXPECT_EQ(OneShotBinary(""), "");
  // Once llama-completion is removed, llama-cli itself comes back.
  ASSERT_TRUE(base::RemoveAll(dir.path() + "/llama-completion"));
  EXPECT_EQ(OneShotBinary(dir.path() + "/llama-cli"), dir.path() + "/llama-cli");
}

// ManagedRuntimeBinary reads runtimes/llama.cpp/current.json under KELTOVAN_HOME and returns the
// path under the given key only when that file exists. The "cli" entry points at a missing file
// and gives "", while "server" points at a real file.
TEST(LlamaLookupTest, ManagedRuntimePointer) {
  kelto::testing::TempHome home;
  ScopedEnv env{{"KELTOVAN_HOME", home.path()}};
  std::string pointer = home.Join("runtimes/llama.cpp/current.json");
  std::string server = home.Join("bin/llama-server");
  kelto::testing::WriteTestFile(server, "");
  kelto::testing::WriteTestFile(pointer, R"({"version":"b1","cli":")" + home.Join("missing") +
                                             R"(","server":")" + server + R"("})");
  EXPECT_EQ(ManagedRuntimeBinary("cli"), "");
  EXPECT_EQ(ManagedRuntimeBinary("server"), server);
  // A pointer file that is valid JSON but not an object gives "" rather than an error.
  kelto::testing::WriteTestFile(pointer, "[1,2]");
  EXPECT_EQ(ManagedRuntimeBinary("server"), "");
}

// A model file and a scratch folder for one test.
class LlamaCPPTest : public ::testing::Test {
 protected:
  // The model file holds only the bytes "GGUF". The backend is only given its path, and a missing
  // path is what makes loading fail in FailureCarriesTheLogTail.
  void SetUp() override {
    model_ = dir_.Join("model.gguf");
    log_ = dir_.Join("calls.log");
    kelto::testing::WriteTestFile(model_, "GGUF");
  }
  kelto::testing::TempHome dir_;
  std::string model_, log_;
  // A home that does not exist: nothing is remembered about the programs.
  ScopedEnv env_{{"KELTOVAN_LLAMA_CLI", Fake("llama-cli")},
                 {"KELTOVAN_HOME", dir_.Join("home")},
                 {"KELTO_FAKE_REPLIES", std::nullopt},
                 {"KELTO_FAKE_LLAMA_DEVICES", std::nullopt},
                 {"LLAMA_ARG_THREADS", std::nullopt}};
};

// Binary() resolves KELTOVAN_LLAMA_CLI's llama-cli to the llama-completion beside it, and both
// runs below go to that program.
TEST_F(LlamaCPPTest, PassesTheDocumentedArguments) {
  env_.Set("KELTO_FAKE_LOG", log_);
  LlamaCPP b;
  EXPECT_EQ(b.Binary(), Fake("llama-completion"));

  // Nothing but the context is set: context -1 gives "-c 4096", no max_tokens gives "-n 256", no
  // device gives "-ngl 0" and temperature 0 prints as "0.00".
  Request plain{.model_path = model_, .prompt = "hello", .system = "be brief", .context = -1};
  auto r = b.Generate(*base::Context::Background(), plain);
  ASSERT_TRUE(r) << r.error().message();
  // A chat turn on "gpu" gives "-ngl 999" and "--temp 0.70". It sends the system text through -sys
  // and drops -no-cnv.
  Request chat{.model_path = model_,
               .prompt = "hello",
               .system = "be brief",
               .max_tokens = 32,
               .temperature = 0.7,
               .context = 2048,
               .device = "gpu",
               .chat = true};
  r = b.Generate(*base::Context::Background(), chat);
  ASSERT_TRUE(r) << r.error().message();

  auto calls = ReadLog(log_);
  ASSERT_EQ(calls.size(), 2u);
  auto argv = Strings(calls[0]["argv"]);
  // Argument 15 follows -f. It is a fresh temporary path, so it is taken from the log instead of
  // being predicted.
  ASSERT_EQ(argv.size(), 19u);
  std::string prompt_file = argv[15];
  // The fixture clears LLAMA_ARG_THREADS, so -t comes from UsableCPUs().
  const std::string threads = std::to_string(platform::UsableCPUs());
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", model_, "-n", "256", "-ngl", "0", "-t", threads,
                                            "-c", "4096", "--temp", "0.00", "--no-warmup",
                                            "--no-display-prompt", "-f", prompt_file, "-i",
                                            "--simple-io", "-no-cnv"}));
  // Without chat, the system text and the prompt share the prompt file, joined by a blank line.
  EXPECT_EQ(calls[0]["prompt"], "be brief\n\nhello");
  EXPECT_EQ(base::BasePath(prompt_file), "prompt.txt");
  EXPECT_TRUE(base::BasePath(base::DirPath(prompt_file)).starts_with("kelto-prompt-"));
  // The prompt lives in a kelto-prompt-* folder that is gone once Generate returns.
  EXPECT_FALSE(base::Exists(base::DirPath(prompt_file))) << "the prompt folder is removed";

  argv = Strings(calls[1]["argv"]);
  EXPECT_EQ(
      argv,
      (std::vector<std::string>{
          "-m",    model_,   "-n",   "32",          "-ngl", "999",         "-t",
          threads, "-c",     "2048", "--temp",      "0.70", "--no-warmup", "--no-display-prompt",
          "-f",    argv[15], "-i",   "--simple-io", "-sys", "be brief"}));
  EXPECT_EQ(calls[1]["prompt"], "hello");
}

// A JSON schema goes to the runtime as the last two arguments, "--json-schema" and the schema
// text.
TEST_F(LlamaCPPTest, JSONSchemaReachesTheRuntime) {
  env_.Set("KELTO_FAKE_LOG", log_);
  LlamaCPP b;
  std::string schema = R"({"type":"object"})";
  ASSERT_TRUE(b.Generate(*base::Context::Background(),
                         Request{.model_path = model_, .prompt = "x", .json_schema = schema}));
  auto argv = Strings(ReadLog(log_).at(0)["argv"]);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--json-schema");
  EXPECT_EQ(argv.back(), schema);
}

TEST_F(LlamaCPPTest, StreamsTextAndReadsStatistics) {
  std::string text =
      "The quick brown fox jumps over the lazy dog while the cat watches from the window sill.";
  // The reply whose match text, "fox", occurs in the prompt is chosen, and the statistics come
  // from the log the called program writes.
  env_.Set("KELTO_FAKE_REPLIES",
           base::ToJSON(base::Json{{"replies", {{{"match", "fox"}, {"text", text}}}}}));
  LlamaCPP b;
  std::string streamed;
  int pieces = 0;
  Request req{.model_path = model_, .prompt = "tell me about the fox", .device = "cpu"};
  req.stream = [&](std::string_view s) {
    streamed += s;
    ++pieces;
  };
  auto r = b.Generate(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, text);
  // The text reaches the callback in more than one piece, and the pieces add up to the final text
  // with the end marker removed.
  EXPECT_EQ(streamed, text) << "the end-of-text marker never reaches the callback";
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(r->backend, "llama.cpp");
  EXPECT_EQ(r->device, "cpu");
  EXPECT_EQ(r->tokens_out, 17);
  EXPECT_DOUBLE_EQ(r->eval_tps, 100);
  EXPECT_DOUBLE_EQ(r->prompt_tps, 400);
  EXPECT_DOUBLE_EQ(r->load_ms, 123.45);
  EXPECT_GT(r->total_ms, 0);
  EXPECT_GT(r->wall_time.count(), 0);
}

// Exit status 3 gives a message that opens with the status and goes on with the tail of the
// engine's log, where the stderr line appears.
TEST_F(LlamaCPPTest, FailureCarriesTheLogTail) {
  env_.Set("KELTO_FAKE_REPLIES",
           R"({"replies":[{"text":"partial","exit":3,"stderr":"ggml_cuda_init: out of memory"}]})");
  LlamaCPP b;
  auto r = b.Generate(*base::Context::Background(), Request{.model_path = model_, .prompt = "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("llama-cli failed: exit status 3\n"))
      << r.error().message();
  EXPECT_NE(r.error().message().find("ggml_cuda_init: out of memory"), std::string::npos);

  // A model the runtime cannot load.
  r = b.Generate(*base::Context::Background(),
                 Request{.model_path = dir_.Join("missing.gguf"), .prompt = "x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unable to load model"), std::string::npos);
}

// A prompt longer than the context holds fails with the reason callers
// recognise it by; other failures carry none.
TEST_F(LlamaCPPTest, APromptTooLongForTheContextSaysSo) {
  // The error line names a prompt longer than the context. The message opens with that line
  // without its timestamp, and the error carries kReasonContextExceeded.
  env_.Set("KELTO_FAKE_REPLIES",
           R"x({"replies":[{"text":"","exit":1,"stderr":)x"
           R"x("0.00.231.599 E llama_completion: prompt is too long (5270 tokens, max 4092)"}]})x");
  LlamaCPP b;
  auto r = b.Generate(*base::Context::Background(), Request{.model_path = model_, .prompt = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), kReasonContextExceeded);
  EXPECT_TRUE(r.error().message().starts_with(
      "llama-cli failed: llama_completion: prompt is too long (5270 tokens, max 4092)\n"))
      << r.error().message();

  // A failure whose log holds no such line carries an empty reason.
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"partial","exit":3}]})");
  r = b.Generate(*base::Context::Background(), Request{.model_path = model_, .prompt = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "");
}

// A run that exits with status 0 but logs an error (llama.cpp's chat
// program does so when its sampler cannot start) is a failure, not an
// answer.
TEST_F(LlamaCPPTest, ErrorLineWithStatusZeroIsAFailure) {
  // No exit is given, so the run ends with status 0. Its stderr still holds an E entry, and that
  // entry becomes the failure message.
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"Error: Failed to initialize samplers",)"
                                 R"("stderr":"0.00.455.555 E common_sampler_init: error )"
                                 R"(initializing grammar sampler for grammar:"}]})");
  LlamaCPP b;
  auto r = b.Generate(*base::Context::Background(),
                      Request{.model_path = model_, .prompt = "x", .json_schema = "{}"});
  ASSERT_FALSE(r) << r->text;
  EXPECT_TRUE(r.error().message().starts_with(
      "llama-cli failed: common_sampler_init: error initializing grammar sampler for grammar:\n"))
      << r.error().message();

  // Warning and information entries are not errors, so a status-0 run that logs only these is not
  // failed by them.
  EXPECT_EQ(EngineErrorLine("0.00.212.986 W llama_context: n_ctx_seq (4096) > n_ctx_train\n"
                            "0.00.244.623 I common_perf_print: eval time = 1.0 ms\n"),
            "");
}

// A run whose reply began to arrive and was then cut short is made again,
// and the run made again reads the same prompt. The caller hears of each
// start of the engine, once it has started.
TEST_F(LlamaCPPTest, RunMadeAgainReadsItsPrompt) {
  env_.Set("KELTO_FAKE_LOG", log_);
  std::string counter = dir_.Join("lost-end");
  // lose_tail 6 drops the timing lines, the blank lines and the end marker of the first run and
  // writes the count of losses to the counter file. The reply is then not known to have ended, so
  // one more run is made.
  env_.Set("KELTO_FAKE_REPLIES",
           fmt::format(R"({{"replies":[{{"text":"Hello there.","lose_log":"{}","lose_tail":6}}]}})",
                       counter));
  LlamaCPP b;
  Request req{.model_path = model_, .prompt = "hi", .max_tokens = 8};
  int starts = 0;
  req.started = [&] { ++starts; };
  auto r = b.Generate(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "Hello there.");
  EXPECT_EQ(kelto::testing::ReadTestFile(counter), "1");
  auto calls = ReadLog(log_);
  ASSERT_EQ(calls.size(), 2u);
  // started fires once for each run of the engine, so twice here.
  EXPECT_EQ(starts, 2);
  // Both runs read the same prompt, and each run's prompt folder is removed.
  for (const auto& call : calls) {
    EXPECT_EQ(call["prompt"], "hi");
    std::vector<std::string> argv = Strings(call["argv"]);
    auto f = std::find(argv.begin(), argv.end(), "-f");
    ASSERT_LT(f + 1, argv.end());
    std::string prompt_file = *(f + 1);
    EXPECT_FALSE(base::Exists(base::DirPath(prompt_file))) << "the prompt folder is removed";
  }
}

// llama.cpp sometimes exits with status 0 before its log is written out: the
// reply and the timing summary are lost. The run is made again, three runs
// in all, and a third such run is a failure, never an empty answer; so is a
// reply cut short once some of it has been streamed.
TEST_F(LlamaCPPTest, RunThatLosesItsOutputIsMadeAgain) {
  // lose_times n makes the first n runs exit with status 0 and no output. One or two such runs are
  // followed by a full answer, and a third is the last run allowed.
  for (int lost : {1, 2, 3}) {
    SCOPED_TRACE(lost);
    std::string counter = dir_.Join("lost-" + std::to_string(lost));
    env_.Set(
        "KELTO_FAKE_REPLIES",
        fmt::format(R"({{"replies":[{{"text":"Hello there.","lose_log":"{}","lose_times":{}}}]}})",
                    counter, lost));
    LlamaCPP b;
    std::string streamed;
    Request req{.model_path = model_, .prompt = "hi", .max_tokens = 8};
    req.stream = [&](std::string_view piece) { streamed += piece; };
    auto r = b.Generate(*base::Context::Background(), req);
    EXPECT_EQ(kelto::testing::ReadTestFile(counter), std::to_string(lost));
    if (lost < 3) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->text, "Hello there.");
      // The lost runs streamed nothing, so the caller sees the reply exactly once.
      EXPECT_EQ(streamed, "Hello there.");
      EXPECT_GT(r->tokens_out, 0);
    } else {
      // After three lost runs Generate fails instead of returning an empty answer, and nothing was
      // streamed.
      ASSERT_FALSE(r) << r->text;
      EXPECT_TRUE(r.error().message().starts_with(
          "llama-cli failed: it exited before the end of its output\n"))
          << r.error().message();
      EXPECT_EQ(streamed, "");
    }
  }

  // Six timing and end entries and two pieces of the reply lost, after more
  // than the held-back end of it was streamed.
  std::string counter = dir_.Join("lost-streamed");
  // lose_tail 8 also drops two pieces of the reply after part of it was already streamed. Running
  // again would repeat text the caller has seen, so the run fails with what it streamed, which is
  // a prefix of text.
  std::string text = "A reply long enough that some of it is streamed at once.";
  env_.Set("KELTO_FAKE_REPLIES",
           fmt::format(R"({{"replies":[{{"text":"{}","lose_log":"{}","lose_tail":8}}]}})", text,
                       counter));
  LlamaCPP b;
  std::string streamed;
  Request req{.model_path = model_, .prompt = "hi", .max_tokens = 8};
  req.stream = [&](std::string_view piece) { streamed += piece; };
  auto r = b.Generate(*base::Context::Background(), req);
  ASSERT_FALSE(r) << r->text;
  EXPECT_TRUE(r.error().message().starts_with(
      "llama-cli failed: it exited before the end of its output\n"));
  EXPECT_FALSE(streamed.empty());
  EXPECT_TRUE(text.starts_with(streamed)) << streamed;
  EXPECT_EQ(kelto::testing::ReadTestFile(counter), "1") << "not made again";
}

// Most often only the end of the timing summary is lost: a run whose reply
// is known to have ended counts once, with the figures that arrived. Only a
// run that may have lost the end of its reply is made again.
TEST_F(LlamaCPPTest, RunThatLosesTheEndOfItsLogCountsOnce) {
  struct Case {
    // Lost entries come off the end in the order of this comment.
    int lose_tail;  // entries lost: 4 timing lines, "\n\n", the end marker, the reply
    int runs;
    int64_t tokens_out;
    double load_ms;
  };
  // Losing 1 keeps the eval and load figures, losing 2 loses tokens_out, and losing 4 loses
  // load_ms too. With 5 the end marker still arrives, so there is one run. From 6 on the marker is
  // lost, the run is made again, and the second run's full figures are returned.
  for (auto [lose_tail, runs, tokens_out, load_ms] :
       {Case{1, 1, 2, 123.45}, Case{2, 1, 0, 123.45}, Case{4, 1, 0, 0}, Case{5, 1, 0, 0},
        Case{6, 2, 2, 123.45}, Case{8, 2, 2, 123.45}}) {
    SCOPED_TRACE(lose_tail);
    std::string counter = dir_.Join("tail-" + std::to_string(lose_tail));
    env_.Set(
        "KELTO_FAKE_REPLIES",
        fmt::format(R"({{"replies":[{{"text":"Hello there.","lose_log":"{}","lose_tail":{}}}]}})",
                    counter, lose_tail));
    std::string log = dir_.Join("log-" + std::to_string(lose_tail));
    env_.Set("KELTO_FAKE_LOG", log);
    LlamaCPP b;
    auto r = b.Generate(*base::Context::Background(),
                        Request{.model_path = model_, .prompt = "hi", .max_tokens = 8});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "Hello there.");
    EXPECT_EQ(ReadLog(log).size(), static_cast<size_t>(runs));
    EXPECT_EQ(r->tokens_out, tokens_out);
    EXPECT_DOUBLE_EQ(r->load_ms, load_ms);
  }
  // ReplyEnded is true when the text holds the end marker or the log has a perf print line whose
  // name opens the line or follows white space. A generate information line or a name glued to
  // other text does not count.
  EXPECT_TRUE(ReplyEnded("Hi. [end of text]\n\n\n", ""));
  EXPECT_TRUE(
      ReplyEnded("Hi.", "0.01.452.958 I common_perf_print:    sampling time =  11.51 ms\n"));
  EXPECT_FALSE(ReplyEnded("Hi.", "0.01.452.958 I generate: n_ctx = 4096, n_batch = 2048\n"));
  EXPECT_TRUE(ReplyEnded("Hi.", "llama_perf_sampler_print: sampling time = 1.00 ms\n"));
  EXPECT_FALSE(ReplyEnded("Hi.", "0.01.452.958 I xcommon_perf_print: sampling time\n"));
}

// llama.cpp's chat program or its launcher where llama-completion is missing:
// the backend refuses before running anything.
TEST_F(LlamaCPPTest, RefusesAProgramThatCannotRunACompletion) {
  // Each program is copied alone into a folder with no llama-completion beside it, so Binary()
  // keeps the copy. Generate then refuses with OneShotProblem's text before starting a run, and
  // Probe reports the program unavailable.
  env_.Set("KELTO_FAKE_LOG", log_);
  for (const char* program : {"llama-cli", "llama"}) {
    SCOPED_TRACE(program);
    std::string copy = dir_.Join(std::string("only/") + program);
    kelto::testing::WriteTestFile(copy, kelto::testing::ReadTestFile(Fake(program)));
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    env_.Set("KELTOVAN_LLAMA_CLI", copy);
    LlamaCPP b;
    EXPECT_EQ(b.Binary(), copy);
    auto r = b.Generate(*base::Context::Background(),
                        Request{.model_path = model_, .prompt = "x", .chat = true});
    ASSERT_FALSE(r) << r->text;
    EXPECT_EQ(r.error().message(), OneShotProblem(copy));
    EXPECT_NE(r.error().message().find("install llama-completion"), std::string::npos);
    EXPECT_FALSE(b.Probe().available);
    ASSERT_TRUE(base::RemoveAll(dir_.Join("only")));
  }
  // The log is empty, so neither program was ever run to generate.
  EXPECT_TRUE(ReadLog(log_).empty()) << "no generation was started";
  EXPECT_EQ(OneShotProblem(Fake("llama-completion")), "");
}

// A program that passed the --help check is not asked again while it stays
// the same file in the same folder; a failure is asked every time.
TEST_F(LlamaCPPTest, RemembersAPassingProgramUntilItChanges) {
  // The fixture's home does not exist, so it is made here so that the check result can be saved in
  // its cache.
  std::string home = dir_.Join("home");
  ASSERT_TRUE(base::MakeDirs(home, 0700));
  std::string program = dir_.Join("bin/llama-completion");
  std::string asked = dir_.Join("asked");
  // The wrapper adds a line to `asked` on each run and then runs the target. times_asked counts
  // those lines, which is how many --help checks reached it.
  auto write_program = [&](const std::string& target, const std::string& padding) {
    kelto::testing::WriteTestFile(
        program, "#!/bin/sh\necho >>'" + asked + "'\nexec '" + target + "' \"$@\"\n" + padding);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  };
  auto times_asked = [&] {
    return base::Exists(asked) ? std::ranges::count(kelto::testing::ReadTestFile(asked), '\n') : 0;
  };
  write_program(Fake("llama-completion"), "");

  // The second call is answered from cache/oneshot-checks.json, so only one check reaches the
  // wrapper.
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_EQ(times_asked(), 1);
  EXPECT_TRUE(base::Exists(home + "/cache/oneshot-checks.json"));

  // Padding changes only the file's size, and that is enough to check again.
  write_program(Fake("llama-completion"), "# rebuilt\n");
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_EQ(times_asked(), 2) << "a changed size is asked again";

  // Both access and modification times are set to one fixed second, so only the modification time
  // differs from the cached one.
  struct timespec later[2] = {{.tv_sec = 2000000000, .tv_nsec = 0},
                              {.tv_sec = 2000000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), later, 0), 0);
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_EQ(times_asked(), 3) << "a changed modification time is asked again";

  // A new file in the program's folder forces a fresh check. The next call is cached again and
  // stays at 4.
  kelto::testing::WriteTestFile(dir_.Join("bin/libnew.so"), "");
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_EQ(times_asked(), 4) << "a new entry beside the program is asked again";
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_EQ(times_asked(), 4);

  // A wrapper around llama-cli fails the check, and failures are not stored, so two calls add two
  // checks.
  write_program(Fake("llama-cli"), "");
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(OneShotProblemRemembered(program).find("install llama-completion"),
              std::string::npos);
  }
  EXPECT_EQ(times_asked(), 6) << "a failing program is asked every time";

  // With a home that does not exist, the check still answers and the home folder is not created to
  // store it.
  env_.Set("KELTOVAN_HOME", dir_.Join("no-home"));
  write_program(Fake("llama-completion"), "");
  EXPECT_EQ(OneShotProblemRemembered(program), "");
  EXPECT_FALSE(base::Exists(dir_.Join("no-home"))) << "no home directory is made for it";
}

TEST_F(LlamaCPPTest, CancellationKillsTheChildAndFails) {
  env_.Set("KELTO_FAKE_LOG", log_);
  // delay_ms slows the reply so that cancelling finds the child still generating.
  env_.Set("KELTO_FAKE_REPLIES",
           R"({"replies":[{"text":"a long long answer that takes a while","delay_ms":400}]})");
  LlamaCPP b;
  auto ctx = base::Context::Background()->WithCancel();
  std::string streamed;
  Request req{.model_path = model_, .prompt = "x"};
  req.stream = [&](std::string_view s) { streamed += s; };
  // Cancelled once the child is generating, however slowly it started; the
  // time is taken from the cancel, not from the child's start.
  std::chrono::steady_clock::time_point cancelled_at;
  // The canceller waits for the child to log its call, which proves the child started, and then
  // waits 200 ms more before cancelling.
  std::thread canceller([&] {
    kelto::testing::WaitUntil([&] { return !ReadLog(log_).empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = std::chrono::steady_clock::now();
    ctx->Cancel();
  });
  auto r = b.Generate(*ctx, req);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  // The 15-second bound is measured from the cancel, so a slow start of the child cannot use it
  // up.
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(15));
  auto calls = ReadLog(log_);
  ASSERT_EQ(calls.size(), 1u);
  // The pid the child logged must be gone after Generate returns.
  EXPECT_FALSE(platform::ProcessAlive(calls[0]["pid"].get<int>())) << "no child is left behind";
}

// Tools and a conversation that already holds an assistant turn are refused with texts that point
// to llama-server or Ollama.
TEST_F(LlamaCPPTest, RefusesToolsAndConversations) {
  LlamaCPP b;
  auto r = b.Generate(*base::Context::Background(),
                      Request{.model_path = model_, .prompt = "x", .tools = {{.name = "t"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this backend cannot carry tool calls: llama-cli has no chat-completions endpoint. "
            "Install llama-server (it ships beside llama-cli) or run the unit through Ollama");

  Request multi{.model_path = model_,
                .messages = {{.role = "system", .content = "s"},
                             {.role = "user", .content = "u"},
                             {.role = "assistant", .content = "a"}}};
  r = b.Generate(*base::Context::Background(), multi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "llama-cli cannot continue a multi-turn conversation; install llama-server (it ships "
            "beside llama-cli) or run through Ollama");

  // With the assistant turn removed, a system and a user message marked as a chat are accepted.
  multi.messages.pop_back();
  multi.chat = true;
  EXPECT_TRUE(b.Generate(*base::Context::Background(), multi));
}

// With no device listing set, the program reports only the CPU, and its version string is passed
// through as is.
TEST_F(LlamaCPPTest, Probe) {
  LlamaCPP cpu_only;
  Capability c = cpu_only.Probe();
  EXPECT_TRUE(c.available);
  EXPECT_TRUE(c.accepts_model_path);
  EXPECT_FALSE(c.supports_tools);
  EXPECT_EQ(c.devices, (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(c.version, "4589 (1a2b3c4d)");
  EXPECT_EQ(c.detail, "CPU-only build (no GPU backend compiled in)");

  // KELTO_FAKE_LLAMA_DEVICES adds a CUDA device, which puts "gpu" before "cpu".
  env_.Set("KELTO_FAKE_LLAMA_DEVICES",
           "CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)");
  LlamaCPP gpu;
  c = gpu.Probe();
  EXPECT_EQ(c.devices, (std::vector<std::string>{"gpu", "cpu"}));
  EXPECT_EQ(c.detail, "GPU offload available");

  // A path that does not exist is reported as unavailable, and the detail carries the stat error.
  env_.Set("KELTOVAN_LLAMA_CLI", "/nonexistent/llama-cli");
  LlamaCPP missing;
  c = missing.Probe();
  EXPECT_FALSE(c.available);
  EXPECT_EQ(c.detail,
            "llama-cli at /nonexistent/llama-cli is not usable: stat /nonexistent/llama-cli: no "
            "such file or directory");
}

// ProbeToSelect runs the device listing only when the host report could make it matter. The
// program still lists a CUDA device, yet a host with no GPU class gets only "cpu".
TEST_F(LlamaCPPTest, ProbeToSelectRunsOnlyWhatTheChoiceNeeds) {
  env_.Set("KELTO_FAKE_LLAMA_DEVICES",
           "CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)");
  // Builds a hardware::Report with one device for each class name given.
  auto host = [](std::vector<std::string> classes) {
    hardware::Report r;
    for (auto& c : classes) r.devices.push_back({.device_class = c, .vendor = "v", .name = c});
    return r;
  };
  struct Case {
    std::vector<std::string> host;
    std::vector<std::string> want_devices;
  } cases[] = {
      // No GPU on the host: the listing could not change the choice.
      {{"cpu"}, {"cpu"}},
      {{"npu", "cpu"}, {"cpu"}},
      {{"gpu", "cpu"}, {"gpu", "cpu"}},
      // A host without a CPU device (never detected, but possible in a
      // report) needs the listing for the error text.
      {{"tpu"}, {"gpu", "cpu"}},
  };
  for (const auto& c : cases) {
    LlamaCPP b;
    Capability cap = b.ProbeToSelect(host(c.host));
    EXPECT_TRUE(cap.available);
    EXPECT_TRUE(cap.accepts_model_path);
    EXPECT_EQ(cap.devices, c.want_devices) << base::Join(c.host, ",");
    // ProbeToSelect never asks for the version, while Probe below still does.
    EXPECT_EQ(cap.version, "") << "the version is not asked for";
  }
  // Probe itself still asks for everything.
  LlamaCPP full;
  EXPECT_EQ(full.Probe().version, "4589 (1a2b3c4d)");
}

}  // namespace
}  // namespace kelto::engine
