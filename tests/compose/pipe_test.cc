/*
 * These tests cover compose::Run, which passes an input through units one after another: each
 * stage's runner gets the previous stage's output text, and a log callback, when one is given,
 * gets a header and a stats line for each stage. The first test traces the text through two
 * stages. The second covers an empty unit list, a stage with blank output and a failing runner,
 * and checks the error message, how many stages are kept and that the final output stays empty.
 */
#include "compose/pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelto::compose {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(Pipe, EachStageGetsThePreviousOutput) {
  std::vector<std::string> inputs;
  // The runner records what it got and appends "+unit" to it, so the final "x+a:1+b:1" shows the
  // order in which the stages ran.
  const StageRunner runner = [&](const base::Context&, const std::string& unit,
                                 const std::string& input) -> base::Result<StageOutput> {
    inputs.push_back(unit + "<-" + input);
    return StageOutput{.text = input + "+" + unit, .tok_per_sec = 2.25};
  };
  std::vector<std::string> log;
  Outcome out = compose::Run(*base::Context::Background(), runner, {"a:1", "b:1"}, "x",
                    [&](std::string_view line) { log.emplace_back(line); });
  ASSERT_TRUE(out.status);
  EXPECT_THAT(inputs, ElementsAre("a:1<-x", "b:1<-x+a:1"));
  EXPECT_EQ(out.result->output, "x+a:1+b:1");
  ASSERT_EQ(out.result->stages.size(), 2u);
  EXPECT_EQ(out.result->stages[0].output, "x+a:1");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "[1/2] a:1");
  // Stage 1's output "x+a:1" is 5 characters and 2.25 tok/s is printed with one decimal as 2.2.
  // The elapsed time varies from run to run, so only its shape is matched.
  EXPECT_THAT(log[1], MatchesRegex("      5 chars \u00b7 2\\.2 tok/s \u00b7 [0-9.]+[mun]?s"));
  EXPECT_EQ(log[2], "[2/2] b:1");
}

TEST(Pipe, Failures) {
  const std::map<std::string, std::string> answers = {{"a:1", "fine"}, {"b:1", " \n\t"}};
  const StageRunner runner = [&](const base::Context&, const std::string& unit,
                                 const std::string&) -> base::Result<StageOutput> {
    auto it = answers.find(unit);
    if (it == answers.end()) return base::Fail("no such unit");
    return StageOutput{.text = it->second};
  };
  const struct {
    std::vector<std::string> units;
    std::string error;
    size_t stages;
  } cases[] = {
      {{}, "no units given", 0},
      {{"a:1", "b:1", "a:1"}, "stage 2 (b:1) produced no output; nothing to pipe onward", 2},
      {{"a:1", "zz:1"}, "stage 2 (zz:1) failed: no such unit", 2},
  };
  for (const auto& c : cases) {
    // A null log callback means Run works without reporting progress.
    Outcome out = compose::Run(*base::Context::Background(), runner, c.units, "x", nullptr);
    ASSERT_FALSE(out.status) << c.error;
    EXPECT_EQ(out.status.error().message(), c.error);
    EXPECT_EQ(out.result ? out.result->stages.size() : 0u, c.stages) << c.error;
    if (out.result) {
      EXPECT_EQ(out.result->output, "");
    }
  }
}

}  // namespace
}  // namespace kelto::compose
