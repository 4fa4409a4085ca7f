// Several models' reports side by side.

#include "eval/matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "eval_testing.h"

namespace kelto::eval {
namespace {

using testing::CaseOf;
using testing::ExpectGolden;
using testing::Target;
using testing::Unusable;

// Size helpers take tenths of a MiB, so this 1048576-byte unit turns 10 tenths into exactly 1 MiB
// and 41984 tenths into about 4.1 GB.
constexpr int64_t kMiB = 1 << 20;

// A report of `model` whose best target passes `passed` of 2 cases.
Report ModelReport(std::string model, int passed, int64_t size_mib_tenths, double tps,
                   bool override_model = true) {
  Report r;
  // The model name goes into the ID so that every row of one matrix carries its own report_id.
  r.id = "20250102T030405Z-support-" + model;
  r.suite = "support";
  r.unit = "helper:1.0";
  r.model = std::move(model);
  // Passing false marks the report as run on the unit's own model; the JSON form shows this as
  // "unit_default": true, and it is the row the text's asterisk note refers to.
  r.model_override = override_model;
  // Multiplying before dividing keeps the tenths exact in integer bytes: 10 gives 10 * 1048576 /
  // 10 = 1048576 bytes, which the JSON shows as "size_mb": 1.
  r.model_size = size_mib_tenths * kMiB / 10;
  r.repeats = 3;
  r.temperature = 0.2;
  r.host = hardware::Report{.os = "linux", .arch = "amd64", .cpu_model = "Test CPU"};
  // Case a gets 3 when passed is at least 1, else 0; case b gets 3 when passed is at least 2, else
  // 1. So `passed` picks how many of the two cases fully pass, and 1 means a 50% rate.
  r.targets.push_back(
      Target("llama.cpp", "cpu",
             {CaseOf("a", 3, passed >= 1 ? 3 : 0), CaseOf("b", 3, passed >= 2 ? 3 : 1)}, tps));
  return r;
}

TEST(Matrix, GoldenTextAndCheapest) {
  // big passes both cases at 5 tok/s in about 4.1 GB, and it is the unit's own model because
  // override_model is false.
  Report big = ModelReport("hf:org/big-8b.Q8_0.gguf", 2, 41984, 5, false);
  big.model_params = "8B";
  big.model_quant = "Q8_0";
  Report mid = ModelReport("hf:org/mid-3b.Q4_K_M.gguf", 2, 12288, 20);
  mid.model_params = "3B";
  mid.model_quant = "Q4_K_M";
  Report small = ModelReport("hf:org/small-1b.Q4_0.gguf", 1, 6144, 60);
  // Size 0 and 0 tok/s; its target is then swapped for an unusable one with a two-line error.
  Report broken = ModelReport("ollama:gone", 0, 0, 0);
  broken.targets = {Unusable("ollama", "auto", "model not found\ntry ollama pull")};

  // The null pointer is dropped, so five inputs give four rows. Rows sort by rate first: mid and
  // big tie at 100% and mid's 20 tok/s beats big's 5, then small at 50%, then the unusable row.
  Matrix m = NewMatrix(std::vector<const Report*>{&small, nullptr, &big, &broken, &mid});
  ASSERT_EQ(m.rows.size(), 4u);
  EXPECT_EQ(m.rows[0].model, "hf:org/mid-3b.Q4_K_M.gguf");  // equal rate, faster
  EXPECT_EQ(m.rows[1].model, "hf:org/big-8b.Q8_0.gguf");
  EXPECT_EQ(m.rows[2].model, "hf:org/small-1b.Q4_0.gguf");
  // Only the first line of the target's error reaches the row.
  EXPECT_EQ(m.rows[3].error, "model not found");
  ASSERT_NE(m.Cheapest(), nullptr);
  // Of the two 100% rows, mid is the smaller, at 12288 tenths against 41984.
  EXPECT_EQ(m.Cheapest()->model, "hf:org/mid-3b.Q4_K_M.gguf");
  EXPECT_EQ(m.suite, "support");
  // The host line joins os/arch and the CPU model with " · ".
  EXPECT_EQ(m.host, "linux/amd64 · Test CPU");
  // Compares the whole text with the stored golden file matrix.txt.
  ExpectGolden("matrix.txt", m.String());
}

// All three tie on rate and size. b is first for its higher speed, and a stays ahead of c as in
// the input, so ties keep their given order.
TEST(Matrix, OrderOfEqualRows) {
  Report a = ModelReport("a", 2, 10, 5);
  Report b = ModelReport("b", 2, 10, 9);
  Report c = ModelReport("c", 2, 10, 5);
  Matrix m = NewMatrix(std::vector<Report>{a, b, c});
  std::vector<std::string> order;
  for (const Row& r : m.rows) order.push_back(r.model);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

// Each case gives the reports and the model Cheapest must pick. Neither case may print the
// "matches the best score" comparison, which needs two known sizes at the top rate.
TEST(Matrix, NoSentenceWithoutTwoKnownSizes) {
  struct {
    std::vector<Report> reports;
    std::string cheapest;
  } cases[] = {
      // No size known: the top row, no sentence.
      {{ModelReport("a", 2, 0, 5), ModelReport("b", 2, 0, 3)}, "a"},
      // One size known at the top rate: smallest and largest are one row.
      {{ModelReport("a", 2, 0, 5), ModelReport("b", 2, 20, 3), ModelReport("c", 1, 10, 1)}, "b"},
  };
  // Case one: no size is known, so the top row a (5 tok/s against 3) is cheapest. Case two: b is
  // the only sized row at 100%, since c's size does not count at 50%.
  for (const auto& c : cases) {
    Matrix m = NewMatrix(c.reports);
    ASSERT_NE(m.Cheapest(), nullptr);
    EXPECT_EQ(m.Cheapest()->model, c.cheapest);
    EXPECT_EQ(m.String().find("matches the best score"), std::string::npos) << m.String();
  }
}

// Without a usable row there is no cheapest. An empty target list reads "no target could execute
// the suite", and a multi-line error keeps only its first line.
TEST(Matrix, AllRowsUnusable) {
  Report a = ModelReport("a", 0, 10, 0);
  a.targets = {Unusable("llama.cpp", "cpu", "exit status 1\nsee the log")};
  Report b = ModelReport("b", 0, 10, 0);
  b.targets.clear();
  Matrix m = NewMatrix(std::vector<Report>{a, b});
  EXPECT_EQ(m.Cheapest(), nullptr);
  // With max_tokens unset, the Sampling line shows only the temperature.
  EXPECT_EQ(m.String(),
            "Suite:    support (× 3 repeats)\n"
            "Unit:     helper:1.0\n"
            "Host:     linux/amd64 · Test CPU\n"
            "Sampling: temperature 0.20\n"
            "\n"
            "  MODEL PARAMS  QUANT         SIZE     PASS    RATE     tok/s\n"
            "  ───────────────────────────────────────────────────────────\n"
            "  a     unusable: exit status 1\n"
            "  b     unusable: no target could execute the suite\n"
            "\n"
            "  * the unit's own model; the rest were supplied with --model\n");
}

// Sizes here are 2.0 GB for big, 1.0 GB for small and 512 MB for slow, so each pair is 2.0× apart
// in size.
TEST(Matrix, SlowerSmallModelStillReadsFaster) {
  Report big = ModelReport("big", 2, 20480, 0);
  Report small = ModelReport("small", 2, 10240, 2);
  Report slow = ModelReport("slow", 2, 5120, 1);
  // big reports 0 tok/s, yet the speed ratio still prints as a finite 20000.0×.
  std::string text = NewMatrix(std::vector<Report>{big, small}).String();
  EXPECT_NE(text.find("\nsmall matches the best score (100%) at 1.0 GB — 2.0× smaller than big, "
                      "and 20000.0× faster.\n"),
            std::string::npos)
      << text;
  // slow runs at half of small's speed, and the sentence still reads "faster", with 0.5× as the
  // figure.
  text = NewMatrix(std::vector<Report>{small, slow}).String();
  EXPECT_NE(text.find("\nslow matches the best score (100%) at 512 MB — 2.0× smaller than small, "
                      "and 0.5× faster.\n"),
            std::string::npos)
      << text;
}

// Sizes of 1024 MiB and up read in GB with one decimal; below that they read as whole MB. So
// 1023.6 MiB, truncated to integer bytes by the cast, rounds to "1024 MB" rather than "1.0 GB".
TEST(Matrix, SizesForPeople) {
  struct {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {1024 * kMiB, "1.0 GB"},
      {static_cast<int64_t>(1023.6 * kMiB), "1024 MB"},
      {512 * kMiB, "512 MB"},
  };
  for (const auto& c : cases) {
    // The size in tenths is 0 here, then overwritten with the exact byte count.
    Report r = ModelReport("m", 2, 0, 1);
    r.model_size = c.bytes;
    std::string text = NewMatrix(std::vector<Report>{r}).String();
    // The spaces on both sides make the match a whole column cell, not part of a longer number.
    EXPECT_NE(text.find(" " + c.want + " "), std::string::npos) << c.want << "\n" << text;
  }
}

// a has no size, so it has no size_mb key, and its reset host leaves no host key. b's unusable
// target gives an empty target and an error, and the matrix unit still reads helper:1.0 although
// b's unit is cleared.
TEST(Matrix, Json) {
  Report a = ModelReport("a", 2, 0, 5, false);
  Report b = ModelReport("b", 0, 10, 0);
  b.targets = {Unusable("llama.cpp", "cpu", "boom")};
  b.unit.clear();
  a.host.reset();
  base::Json j = base::EncodeJson(NewMatrix(std::vector<Report>{a, b}));
  EXPECT_EQ(
      base::ToJSON(j, -1),
      R"({"suite":"support","unit":"helper:1.0","rows":[)"
      R"({"report_id":"20250102T030405Z-support-a","model":"a","target":"llama.cpp/cpu",)"
      R"("passed":2,"total":2,"rate":100,"flaky":0,"eval_tokens_per_sec":5,"unit_default":true},)"
      R"({"report_id":"20250102T030405Z-support-b","model":"b","size_mb":1,"target":"",)"
      R"("passed":0,"total":0,"rate":0,"flaky":0,"eval_tokens_per_sec":0,"error":"boom"}],)"
      R"("repeats":3,"temperature":0.2})");
}

}  // namespace
}  // namespace kelto::eval
