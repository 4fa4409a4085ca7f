#pragma once

// One prompt answered by one unit on this host: a chat unit through the
// agent loop on the backend and device chosen for its model, with its tools,
// secrets and conversation, recorded in the home; a script unit by its
// script.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/log.h"
#include "base/outcome.h"
#include "runner/runner.h"
#include "runpath/unit.h"
#include "store/store.h"

namespace kelto::runpath {

// The prompt a run sends when it is given none.
inline constexpr std::string_view kDefaultPrompt = "Hello!";

// What one run is asked to do, as the run command's flags say it.
struct RunOptions {
  std::string prompt;       // empty: kDefaultPrompt
  int64_t max_tokens = 0;   // 0 or less: the backend's default
  std::string device;       // a device class forced; empty: the unit's preference
  std::string backend;      // a backend forced by name; empty: the best one
  std::string session;      // a named conversation to continue; empty: none
  std::string restore;      // a checkpoint file to resume; empty: none
  int64_t trim = 0;         // keep the last N messages of the conversation; below 1: all
  int max_turns = 0;        // most generations of the agent loop; 0 or less: its default
  bool no_sandbox = false;  // start scripts, tools and servers unconfined
  bool mcp_debug = false;   // log every MCP frame
  bool auto_model = false;  // require a model entry with candidates
  bool refresh = false;     // measure candidates again despite the cache
  std::string cache_ttl;    // how long measurements are trusted, as --cache-ttl has it
  std::string device_id;    // this machine's identity for device-scoped secrets
  base::LogFn logf;         // progress lines
  base::LogFn show_choice;  // the choice among candidates as one text; none: not shown
  // The answer as it arrives; none: the answer is not streamed.
  std::function<void(std::string_view)> stream;
};

// What a chat run answered.
struct ChatAnswer {
  agent::Result result;
  std::string session;  // the name the conversation is saved under; empty when it is not
};

// Answers the prompt with the chat unit `unit`: the unit opened as a run
// opens it (OpenAgent: the first model entry chosen by ChooseModel, the
// backends its tools and the conversation need, its secrets from the home,
// its tools; refused with "backend <name> cannot carry tool calls, and
// <unit> offers N" when the chosen backend cannot; "running <unit> on
// <DEVICE> via <backend>" logged), the conversation (OpenSession, trimmed,
// the prompt last), the agent loop, then the conversation kept
// (KeepSession) and the run recorded with its answer (RunRecorder), also
// when the loop failed. What it starts is released through `cleanups`. The
// value is there also when the loop failed; errors before the loop come
// with an empty one.
base::Outcome<ChatAnswer> RunChat(const base::Context& ctx, const store::Store& st,
                                  const LoadedUnit& unit, const RunOptions& options,
                                  Cleanups& cleanups);

// Answers the prompt with the script unit `unit`: its script, confined
// unless `options.no_sandbox`, handed the first model's file (unpacked, else
// resolved when that succeeds) and the unit's secrets (Inject; optional
// ones that are not stored are logged). The script's output goes to
// `output` as it comes, also when the script fails or is stopped; the
// result keeps its end.
base::Outcome<runner::Result> RunScript(const base::Context& ctx, const store::Store& st,
                                        const LoadedUnit& unit, const RunOptions& options,
                                        base::Sink& output, Cleanups& cleanups);

}  // namespace kelto::runpath
