#pragma once

// One unit opened to answer on this host: the weights it loads, the backend
// and device class that run them, its secrets and configuration injected
// into what it starts, its script tools and MCP servers, and, for a
// documents unit, the documents it answers from. A run, an evaluation, an
// app's acceptance tests, a workflow agent's direct run and a fleet release
// all open their unit here, and answer, generate or evaluate through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/outcome.h"
#include "chat/message.h"
#include "engine/backend.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "manifest/manifest.h"
#include "runpath/unit.h"
#include "store/store.h"

namespace kelto::runpath {

// A model file an agent loads, with what a report records of it.
struct ModelFile {
  std::string source;   // as the manifest or the caller wrote it
  std::string path;     // the local weights
  int64_t context = 0;  // the context length requests ask for; 0: the backend's
  std::string digest;   // empty when unknown (weights unpacked from a built unit)
  std::string quant;    // empty: hinted at by the file name
  std::string params;
  int64_t size = 0;       // bytes
  bool override = false;  // a model the caller supplied in place of the unit's own
};

// Which weights an agent loads.
enum class WeightsChoice {
  kRun,    // as a run chooses them (ChooseModel): measured among the first
           // entry's candidates, else the entry's own weights
  kOwn,    // the first entry's own: unpacked, else its source resolved with its
           // pin under the context OpenAgent is given
  kGiven,  // AgentSpec::model
};

// Which backend runs them.
enum class BackendChoice {
  kRun,     // chosen for a run (ChooseBackend among AgentSpec::backends, else
            // BackendsFor's); "running <unit> on <DEVICE> via <backend>" is logged
  kDirect,  // one of engine::All, which keep nothing running, by engine::ChooseDevice
  kGiven,   // AgentSpec::backend on AgentSpec::device; the agent shuts it down
  kNone,    // none: the agent only evaluates, on the backends its evaluation names
};

// What a documents unit answers from; other units answer from nothing.
enum class Documents {
  kNone,     // nothing: it answers as any chat unit does
  kShipped,  // the documents it ships (documents.sources), indexed as it opens
  kSuite,    // for Evaluate of AgentSpec::suite: the suite's documents, else
             // those the unit ships, indexed as it opens (EvalGenerator)
};

// Whether the agent offers the unit's script tools and MCP servers.
enum class Tools { kOff, kOn };

// How to open a unit.
struct AgentSpec {
  WeightsChoice weights = WeightsChoice::kRun;
  ModelFile model;  // kGiven

  BackendChoice backend_choice = BackendChoice::kRun;
  engine::BackendPtr backend;  // kGiven
  // A device class forced; with a given backend, the device its requests
  // name. Empty: the preference decides.
  std::string device;
  // Device classes in order of preference; empty: Preference of the unit
  // and `device`.
  std::vector<std::string> prefer;
  std::string backend_name;  // kRun: only the backend of this name; empty: any
  // kRun: the backends to choose among, which stay the caller's (the agent
  // does not shut them down); empty: those the run needs (BackendsFor).
  engine::Backends backends;
  bool conversation = false;  // kRun: the run continues a conversation

  // kRun weights: how candidates are chosen (ChooseModel).
  bool auto_model = false;
  bool refresh = false;
  std::string cache_ttl;
  base::LogFn show_choice;

  Tools tools = Tools::kOff;
  bool no_sandbox = false;  // start tools and servers unconfined
  bool mcp_debug = false;   // log every MCP frame

  // The home whose secret store injects the unit's secrets and configuration
  // into the tools it starts, for `device_id`; empty: nothing is injected.
  std::string secrets_home;
  std::string device_id;

  Documents documents = Documents::kNone;
  const eval::Suite* suite = nullptr;  // kSuite; must outlive the agent

  base::LogFn logf;  // progress lines
};

// One question for Answer.
struct Question {
  std::vector<chat::Message> messages;           // the whole conversation, the question last
  int64_t max_tokens = 0;                        // 0 or less: the backend's default
  int max_turns = 0;                             // most generations; 0 or less: the loop's default
  std::function<void(std::string_view)> stream;  // the answer as it arrives; none: not streamed
  std::function<void()> started;                 // the engine's program has started
  base::LogFn logf;                              // tool calls, as the loop logs them
  // Every generation of the agent loop: texts that end it where they
  // begin, and a JSON schema (its text) it follows. A documents unit
  // answers from its documents without them.
  std::vector<std::string> stop;
  std::string json_schema;
};

// What Evaluate is asked to do.
struct EvalSpec {
  std::string suite_path;            // recorded
  const ModelFile* model = nullptr;  // scored in place of the agent's own weights
  int64_t repeats = 0;               // runs per case; below 1 counts as 1
  std::vector<std::string> devices;  // only these classes; empty: any
  bool all_targets = false;          // every usable target instead of one
  std::vector<std::string> prefer;   // the order of preference for one target
  // The targets' backends; empty: the agent's own, or the backends of
  // engine::All when it has none (shut down before Evaluate returns).
  engine::Backends backends;
  base::LogFn logf;  // progress lines
};

// A unit opened by OpenAgent. Close (also run by the destructor) releases,
// in this order, its MCP servers, its secret injection, the server children
// of its backends, its documents and then what the caller handed to Own:
// no child and no folder stays. Answer, Generate and Evaluate may be called
// from several threads at once, never together with Close.
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  const LoadedUnit& unit() const;
  const manifest::Manifest& manifest() const { return unit().manifest; }
  // The weights loaded.
  const ModelFile& model() const;
  // The backend that answers (none with BackendChoice::kNone) and the
  // device class its requests name.
  const engine::BackendPtr& backend() const;
  const std::string& device() const;
  // The tools offered to the model: the script tools, then the servers'.
  const std::vector<chat::ToolDef>& tools() const;

  // Answers the conversation. A documents unit with documents answers its
  // last message grounded in them (the model entry's temperature, else 0),
  // its whole answer streamed at once; any other runs the agent loop on the
  // agent's backend with its tools, the model entry's temperature (else
  // the default) and chat requests naming the weights, the context length
  // and the device. The result is there also when the loop failed.
  base::Outcome<agent::Result> Answer(const base::Context& ctx, Question question) const;

  // The plain prompt for this unit's weights and device (PromptRequest) at
  // `temperature`.
  engine::Request Prompt(const std::string& prompt, int64_t max_tokens, double temperature) const;

  // The evaluation hook: `request` as it is, answered on `backend`: with the
  // tools on, through the agent loop with them (no stream); otherwise by
  // one generation.
  base::Result<engine::Result> Generate(const base::Context& ctx, engine::Backend& backend,
                                        const engine::Request& request) const;

  // Scores the weights (or `spec.model`) against `suite` (eval::Run with
  // the unit's reference and digest, its system prompt, the agent's context
  // length and chat requests). A documents unit answers each case from the
  // documents indexed for this suite as it opened, else from its shipped
  // documents when the suite lists none, else from a collection of the
  // suite's (EvalGenerator, removed before this returns); a unit with its
  // tools on answers through Generate. Fails with eval::Run's errors,
  // EvalGenerator's, and with "evaluation interrupted: <cause>" when `ctx`
  // ended while it ran: an interrupted evaluation gives no report.
  base::Result<eval::Report> Evaluate(const base::Context& ctx, const eval::Suite& suite,
                                      const EvalSpec& spec) const;

  // `release` runs when the agent closes, after everything it started is
  // released.
  void Own(std::function<void()> release);

  // Releases everything; a second call does nothing. Answer, Generate and
  // Evaluate fail afterwards.
  void Close();

 private:
  friend base::Result<Agent> OpenAgent(const base::Context&, const store::Store&, const LoadedUnit&,
                                       const AgentSpec&);
  struct State;
  std::unique_ptr<State> s_;
};

// Opens `unit` (a chat unit; its first model entry) as `spec` says, in this
// order: the documents of a Documents::kSuite agent; the weights ("unit
// <name:version> declares no models" without a model entry; ChooseModel's
// errors and resolution errors unchanged); the backend (BackendsFor's and
// ChooseBackend's errors; the context's error instead when `ctx` ended while
// they ran; engine::Select's); the secret injection (InjectFor's errors);
// the tools (StartTools's errors; with a chosen backend that cannot carry
// tool calls "backend <name> cannot carry tool calls, and <unit> offers N",
// else "offering N tool(s): <names>" logged); the shipped documents of a
// Documents::kShipped agent (the errors of reading and indexing them). What
// it started is released again when it fails. `st` is the home MCP servers
// are fetched into.
base::Result<Agent> OpenAgent(const base::Context& ctx, const store::Store& st,
                              const LoadedUnit& unit, const AgentSpec& spec);

// `messages` with one system message first: `system_prompt`, then the
// system text the messages bring, joined by an empty line; the other
// messages in their order.
std::vector<chat::Message> WithSystemPrompt(std::string_view system_prompt,
                                            std::vector<chat::Message> messages);

}  // namespace kelto::runpath
