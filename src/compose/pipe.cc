/*
 * Runs a list of units as a pipe: each stage's text becomes the next stage's input, and each
 * stage's timing and speed go into a Result. The Outcome carries that Result on success and on a
 * stage failure alike. A stage that errors, or that returns only white space, stops the pipe at
 * once, and the stages so far are kept.
 */
#include "compose/pipe.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "base/round.h"

namespace kelto::compose {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Outcome Run(const base::Context& ctx, const StageRunner& runner,
            const std::vector<std::string>& units, const std::string& input,
            const base::LogFn& log) {
  Outcome out;
  // An empty unit list returns no result at all, only the error.
  if (units.empty()) {
    out.status = base::Fail("no units given");
    return out;
  }
  // With a null log function, every progress line is dropped.
  const auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  Result result;
  const Clock::time_point start = Clock::now();
  std::string current = input;
  const size_t n = units.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& unit = units[i];
    say(fmt::format("[{}/{}] {}", i + 1, n, unit));
    const Clock::time_point stage_start = Clock::now();
    auto answer = runner(ctx, unit, current);
    Stage stage{.unit = unit, .took = Clock::now() - stage_start};
    if (answer) {
      stage.output = answer->text;
      stage.tok_per_sec = answer->tok_per_sec;
      current = answer->text;
    } else {
      stage.err = answer.error();
      // The failed stage keeps its error in Stage.err, and its output stays empty.
      current.clear();
    }
    result.stages.push_back(stage);
    if (!answer) {
      result.took = Clock::now() - start;
      out.result = std::move(result);
      out.status = base::Wrap(answer.error(), fmt::format("stage {} ({}) failed", i + 1, unit));
      return out;
    }
    // This check runs after the stage is recorded, so a blank answer still shows up as a completed
    // stage in the result before the pipe stops.
    if (base::TrimUnicodeSpace(current).empty()) {
      result.took = Clock::now() - start;
      out.result = std::move(result);
      out.status = base::Errorf("stage {} ({}) produced no output; nothing to pipe onward", i + 1,
                                unit);
      return out;
    }
    say(fmt::format("      {} chars \u00b7 {:.1f} tok/s \u00b7 {}", current.size(),
                    stage.tok_per_sec, base::CompactDuration(stage.took)));
  }
  // Only a pipe that finishes every stage sets output; failures leave it empty.
  result.output = current;
  result.took = Clock::now() - start;
  out.result = std::move(result);
  return out;
}

}  // namespace kelto::compose
