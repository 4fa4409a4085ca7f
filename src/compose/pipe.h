#pragma once

// The pipe mode of `compose`: units run one after another, each given the
// previous one's output, with nothing written down. The first unit gets the
// input; the last one's output is the pipe's.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace kelto::compose {

// One stage's answer: its text and generation speed.
struct StageOutput {
  std::string text;
  double tok_per_sec = 0;
};

// Runs one unit on one input.
using StageRunner = std::function<base::Result<StageOutput>(
    const base::Context& ctx, const std::string& unit, const std::string& input)>;

struct Stage {
  std::string unit;
  std::string output;
  double tok_per_sec = 0;
  base::Duration took{0};
  std::optional<base::Error> err;
};

struct Result {
  std::vector<Stage> stages;
  std::string output;  // the last stage's
  base::Duration took{0};
};

// What a pipe did (none when it had no units) and its error.
struct Outcome {
  std::optional<Result> result;
  base::Status status;
};

// Pipes `input` through `units` in order. Logs "[i/n] <unit>" before each
// stage and "      <bytes> chars · <speed> tok/s · <took>" after it. Fails
// with "no units given", "stage %d (%s) failed: %w" or "stage %d (%s)
// produced no output; nothing to pipe onward" (an output of white space
// only), giving the stages so far with the error.
Outcome Run(const base::Context& ctx, const StageRunner& runner,
            const std::vector<std::string>& units, const std::string& input,
            const base::LogFn& log);

}  // namespace kelto::compose
