/*
 * These tests cover the daemon's Pool, which answers prompts for units by keeping model servers
 * warm between runs. The fixture opens a store in a temp home, writes a fake GGUF weights file and
 * points the llama server setting at a fake binary with no load delay and no devices. The tests
 * check the refusals and their messages, a cold run followed by a warm one with its hit and miss
 * counts and store records, Shutdown emptying the warm list, and that the pool picks the same
 * device as a direct runpath::OpenAgent. The last test pins the JSON key order of the request and
 * response records.
 */
#include "daemon/pool.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "runpath/agent.h"
#include "testing/testing.h"

namespace kelto::daemon {
namespace {

using kelto::testing::WriteTestFile;

class PoolTest : public ::testing::Test {
 protected:
  // The ASSERT stops this test if the store cannot be opened, before any unit is written.
  void SetUp() override {
    auto st = store::OpenRoot(tmp_.Join("home"));
    ASSERT_TRUE(st);
    store_ = *st;
    WriteTestFile(model_, "GGUF fake weights");
  }
  // The unit directory is named after the unit, at version 1.0.0. Its path is returned and passed
  // to Pool::Run as .unit.
  std::string Unit(const std::string& name, const std::string& body) {
    return kelto::testing::WriteUnit(tmp_.Join(name), name, "1.0.0", body);
  }
  // This manifest fragment declares one model whose source is the fake weights file.
  std::string Models() const { return "models:\n  - source: " + model_ + "\n"; }

  kelto::testing::TempHome tmp_;
  store::Store store_;
  // tmp_ is declared above, so it already exists when this path is built.
  std::string model_ = tmp_.Join("m.gguf");
  // With KELTO_FAKE_LLAMA_DEVICES empty, the fake server reports no accelerators, so runs in this
  // fixture end up on cpu unless a test sets the variable itself.
  kelto::testing::ScopedEnv env_{
      {"KELTOVAN_LLAMA_SERVER", base::JoinPath(kelto::testing::FakesDir(), "llama-server")},
      {"KELTO_FAKE_LOAD_MS", "0"},
      {"KELTO_FAKE_LLAMA_DEVICES", ""}};
};

// Each case fails at a different check. Every case after the first declares models, so it gets
// past the "declares no models" check and reaches the one it is meant to test.
TEST_F(PoolTest, RefusesWhatItCannotCarryInOrder) {
  const std::string tools =
      "tools:\n  - name: t\n    description: d\n    exec: {type: script, command: [x]}\n";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nomodels", "entrypoint:\n  type: script\n  script: run.sh\n",
       "unit nomodels:1.0.0 declares no models"},
      {"tooled", Models() + tools,
       "unit tooled:1.0.0 declares 1 tool(s); the warm-model daemon cannot carry tool calls yet "
       "\u2014 run it directly with `kelto run --no-daemon`"},
      {"docs", Models() + "capabilities: [documents]\n",
       "unit docs:1.0.0 answers from documents; ask it with `kelto docs ask <collection> "
       "<question> --app docs:1.0.0`"},
      {"picky",
       "models:\n  - id: main\n    candidates:\n      - source: " + model_ +
           "\n      - source: " + tmp_.Join("other.gguf") + "\n",
       "unit picky:1.0.0 selects its model from candidates, which the warm-model daemon does not "
       "measure \u2014 run it directly with `kelto run --no-daemon`"},
  };
  Pool pool(store_);
  for (const Case& c : cases) {
    auto ran =
        pool.Run(*base::Context::Background(), {.unit = Unit(c.name, c.body), .prompt = "hi"});
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().message(), c.want) << c.name;
  }
  // An unknown ref fails with a not-found message. Only its start is compared, since the rest of
  // the message is not fixed here.
  auto missing = pool.Run(*base::Context::Background(), {.unit = "nothing:1.0", .prompt = "hi"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("unit \"nothing:1.0\" not found locally"))
      << missing.error().message();
  // Refusals leave no run record and count nothing.
  auto runs = store_.Runs();
  ASSERT_TRUE(runs);
  // No run record and a miss count of 0 show that each refusal happens before any model server is
  // started.
  EXPECT_TRUE(runs->empty());
  EXPECT_EQ(pool.Status().misses, 0);
}

TEST_F(PoolTest, ColdThenWarmAndTheDeviceFallsBackToCpu) {
  // The unit's MCP servers are neither refused nor started.
  const std::string unit = Unit("plain", Models() +
                                             "hardware:\n  prefer: [gpu, cpu]\n"
                                             "mcp_servers:\n  fs:\n    source: npm:nothing-here\n");
  Pool pool(store_);
  // Available is true with the fake server configured.
  ASSERT_TRUE(pool.Available());
  auto first =
      pool.Run(*base::Context::Background(), {.unit = unit, .prompt = "hi", .device = "npu"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->warm);
  // The run asks for npu, the host has no accelerators, and cpu is what comes back.
  EXPECT_EQ(first->device, "cpu");
  EXPECT_EQ(first->backend, "llama.cpp/server");
  EXPECT_EQ(first->unit, "plain:1.0.0");
  auto second = pool.Run(*base::Context::Background(), {.unit = unit, .prompt = "hi"});
  ASSERT_TRUE(second) << second.error().message();
  // The second run reuses the server the first one started, which is what makes the counts below
  // one hit and one miss.
  EXPECT_TRUE(second->warm);
  EXPECT_EQ(second->device, "cpu");

  daemon::Status status = pool.Status();
  EXPECT_EQ(status.hits, 1);
  EXPECT_EQ(status.misses, 1);
  ASSERT_EQ(status.warm.size(), 1u);
  // A warm entry reads as the weights file name, the device and a port. The port changes from run
  // to run, so only the start is compared.
  EXPECT_TRUE(status.warm[0].starts_with("m.gguf (cpu, port "));

  // Each run is recorded with its answer text.
  auto runs = store_.Runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].backend, "llama.cpp/server");
  // A run's log file holds exactly the answer text it returned.
  EXPECT_EQ(kelto::testing::ReadTestFile(store_.LogPath(second->run_id)), second->text);

  pool.Shutdown();
  EXPECT_TRUE(pool.Status().warm.empty());
  // After Shutdown the empty warm list is written as null rather than [], and 19 characters is
  // exactly `{"warm_models":null`.
  EXPECT_EQ(base::ToJSON(base::EncodeJson(pool.Status()), -1).substr(0, 19),
            "{\"warm_models\":null");
}

// A run handed to the pool gets the device class a run of its own would
// get: both follow the run path's one rule for --device and
// hardware.prefer, on a host with GPUs whose server can offload to them.
TEST_F(PoolTest, ChoosesTheDeviceAsARunDoes) {
  // Setting a variable to std::nullopt unsets it for this scope. The fake server here reports one
  // GPU with free memory.
  kelto::testing::ScopedEnv host{
      {"PATH", kelto::testing::FakesDir() + ":" + base::Getenv("PATH")},
      {"KELTO_FAKE_NVIDIA_SMI_ROWS", std::nullopt},
      {"KELTO_FAKE_LLAMA_DEVICES", "CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)"}};
  struct Case {
    std::string prefer;  // the unit's hardware.prefer, as YAML
    std::string device;  // --device
    std::string want;
  } cases[] = {
      {"[cpu, gpu]", "", "cpu"},
      {"[gpu, cpu]", "", "gpu"},
      {"[cpu]", "gpu", "gpu"},
      {"[gpu]", "cpu", "cpu"},
      // Without a preference, or with one the host cannot meet, the
      // server's own order decides.
      {"[]", "", "gpu"},
      {"[cpu]", "npu", "gpu"},
  };
  // A single pool serves all cases, and each case writes its own unit (u0, u1, …) so that every
  // case has its own manifest.
  Pool pool(store_);
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = c.prefer + " --device " + c.device;
    const std::string dir =
        Unit("u" + std::to_string(n++), Models() + "hardware:\n  prefer: " + c.prefer + "\n");
    auto m = manifest::Load(dir);
    ASSERT_TRUE(m) << m.error().message();
    // The direct path loads its own weights with the same backend, and the device it picks is the
    // one the pool has to match.
    auto direct =
        runpath::OpenAgent(*base::Context::Background(), store_, {.manifest = *m, .dir = dir},
                           {.weights = runpath::WeightsChoice::kOwn,
                            .device = c.device,
                            .backend_name = "llama.cpp/server"});
    ASSERT_TRUE(direct) << label << ": " << direct.error().message();
    EXPECT_EQ(direct->device(), c.want) << label;

    auto handed =
        pool.Run(*base::Context::Background(), {.unit = dir, .prompt = "hi", .device = c.device});
    ASSERT_TRUE(handed) << label << ": " << handed.error().message();
    EXPECT_EQ(handed->device, c.want) << label;
  }
}

// Request keys come out in a fixed order, and temperature appears only once it is set. A default
// RunResponse writes every field with a zero or empty value.
TEST(RecordsTest, JsonKeysInOrder) {
  RunRequest req{.unit = "u", .prompt = "p"};
  EXPECT_EQ(base::ToJSON(base::EncodeJson(req), -1),
            "{\"unit\":\"u\",\"prompt\":\"p\",\"max_tokens\":0,\"device\":\"\"}");
  req.temperature = 0.5;
  EXPECT_EQ(
      base::ToJSON(base::EncodeJson(req), -1),
      "{\"unit\":\"u\",\"prompt\":\"p\",\"max_tokens\":0,\"device\":\"\",\"temperature\":0.5}");
  EXPECT_EQ(
      base::ToJSON(base::EncodeJson(RunResponse{}), -1),
      "{\"text\":\"\",\"unit\":\"\",\"backend\":\"\",\"device\":\"\",\"tokens_out\":0,"
      "\"eval_tokens_per_sec\":0,\"prompt_tokens_per_sec\":0,\"warm\":false,\"run_id\":\"\"}");
}

}  // namespace
}  // namespace kelto::daemon
