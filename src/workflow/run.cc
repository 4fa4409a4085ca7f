/*
 * Run computes the dependency order, narrows it with Restrict when `only` is set, and opens the
 * workflow's own bus unless one is given. A Runner then walks the order one agent at a time.
 * Gather evaluates each agent's inbound routes against the Env of earlier agents' records, and
 * Attempt calls the executor with retries. Each success is written back into that Env, so later
 * conditions and transforms can read it. Events and log lines go out through the optional
 * callbacks, and FinalOutput builds the run's output from the collected outputs.
 */
#include "workflow/run.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/round.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "workflow/expr.h"
#include "workflow/transform.h"

namespace kelto::workflow {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Truncates toward zero: 1.9 ms gives 1.
int64_t Millis(base::Duration d) { return duration_cast<milliseconds>(d).count(); }

// What gather found for one agent.
struct Gathered {
  // Empty when skip is set; otherwise the fired payloads joined by a blank line.
  std::string prompt;
  // One per fired route, in the order Spec::Inbound lists the routes.
  std::vector<Message> messages;
  std::string skip;  // the reason, when nothing was delivered
};

// Gather returns an error only when a condition or transform fails. Otherwise it returns either a
// prompt or a skip reason, never both.
base::Result<Gathered> Gather(const Spec& spec, const std::string& agent, const std::string& input,
                              const Env& values) {
  Gathered g;
  const std::vector<const Route*> inbound = spec.Inbound(agent);
  // An agent with no inbound routes is a source: it is never skipped and gets the run's input
  // unchanged, even when that input is empty.
  if (inbound.empty()) {
    g.prompt = input;  // a source gets the run's input
    return g;
  }
  std::vector<std::string> parts, reasons;
  for (const Route* r : inbound) {
    auto sender = values.find(r->from);
    // An agent missing from the Env either was skipped or was left out by `only`, and both cases
    // read as "did not run".
    if (sender == values.end()) {
      reasons.push_back(fmt::format("{} did not run", r->from));
      continue;
    }
    // The substituted "always" is also what the message's routing context and the skip reason
    // report.
    const std::string condition = r->condition.empty() ? "always" : r->condition;
    auto held = Eval(condition, values);
    if (!held) {
      return base::Wrap(held.error(), fmt::format("route {} \u2192 {}: condition {}", r->from,
                                                  r->to, base::Quote(condition)));
    }
    if (!*held) {
      reasons.push_back(fmt::format("{} \u2192 {}: {} was false", r->from, r->to, condition));
      continue;
    }
    const Record& fields = sender->second.record();
    // Returns a copy of the named field, or a default Value when the record lacks it.
    const auto field = [&](std::string_view name) {
      auto it = fields.find(name);
      return it == fields.end() ? Value() : it->second;
    };
    std::string payload = field("output").text();
    // A transform replaces the sender's output entirely rather than adding to it.
    if (!r->transform.empty()) {
      auto rendered = Transform(r->transform, values);
      if (!rendered) {
        return base::Wrap(rendered.error(), fmt::format("route {} \u2192 {}", r->from, r->to));
      }
      payload = std::move(*rendered);
    }
    Message m;
    m.id = NewMessageID();
    m.from = r->from;
    m.to = r->to;
    m.timestamp = base::Time::Now().UTC();
    m.payload.content = payload;
    m.payload.metadata = {.tokens_used = static_cast<int64_t>(field("tokens").number()),
                          .tokens_per_sec = field("tok_per_sec").number(),
                          .runtime = field("backend").text(),
                          .device = field("device").text()};
    m.routing_context = {.condition = condition,
                         .condition_matched = true,
                         .transform_applied = !r->transform.empty()};
    parts.push_back(std::move(payload));
    g.messages.push_back(std::move(m));
  }
  // For example, if sender a did not run and b's condition was false, the skip reads "a did not
  // run; b → x: <condition> was false".
  if (parts.empty()) {
    g.skip = base::Join(reasons, "; ");
  } else {
    g.prompt = base::Join(parts, "\n\n");
  }
  return g;
}

// The agents kept by `only`, with everything they depend on.
base::Result<std::vector<std::string>> Restrict(const Spec& spec,
                                                const std::vector<std::string>& order,
                                                const std::vector<std::string>& only) {
  // Each name in `only` is searched depth first over Edges. The kept set stops revisits and cycles
  // of duplicates, and a name that is not an agent fails the whole restriction.
  const auto edges = spec.Edges();
  std::set<std::string> kept;
  std::vector<std::string> todo;
  for (const std::string& name : only) {
    todo.assign(1, name);
    while (!todo.empty()) {
      std::string next = std::move(todo.back());
      todo.pop_back();
      if (kept.contains(next)) continue;
      if (!spec.agents.contains(next)) {
        return base::Errorf(base::Code::kInvalid,
                            "--only names {}, which is not an agent in this workflow",
                            base::Quote(next));
      }
      kept.insert(next);
      const auto& before = edges.at(next);
      // Predecessors are pushed reversed, so they are popped in the order Edges lists them.
      todo.insert(todo.end(), before.rbegin(), before.rend());
    }
  }
  std::vector<std::string> out;
  // Filtering the full order keeps dependency order. For example, with order [a, b, c], only [c],
  // c needing b and b needing a, the result is [a, b, c].
  for (const std::string& name : order)
    if (kept.contains(name)) out.push_back(name);
  return out;
}

struct Attempted {
  std::optional<AgentResult> result;
  int64_t calls = 0;
  base::Duration took{0};
  std::optional<base::Error> error;
};

// Attempt makes up to restart + 1 executor calls and waits i seconds before call i. With restart 2
// that is calls at 0 s, 1 s and 3 s. `took` covers the waits as well as the calls.
Attempted Attempt(const base::Context& ctx, const RunOptions& o, int64_t restart,
                  const AgentRequest& req) {
  Attempted a;
  const Clock::time_point start = Clock::now();
  std::optional<base::Error> last;
  // A negative restart runs no iteration, leaving neither result nor error; Agents then reports
  // "no result".
  for (int64_t i = 0; i <= restart; ++i) {
    // Only the first turn checks the context up front. Later turns rely on the wait and on the
    // check after each failure.
    if (i == 0 && ctx.Done()) {
      // Ended before this agent's turn (its events' reader went away, say):
      // nothing more is started.
      a.took = Clock::now() - start;
      a.error = ctx.Err().value_or(base::Error("context canceled", base::Code::kCancelled));
      return a;
    }
    if (i > 0) {
      const base::Duration wait = std::chrono::seconds(i);
      if (o.log) {
        // `last` is set here because a turn with i > 0 only follows a failed call.
        o.log(fmt::format("  retry {}/{} in {} after: {}", i, restart, base::FormatDuration(wait),
                          last->message()));
      }
      const bool ended = o.wait ? o.wait(ctx, wait) : ctx.WaitFor(wait);
      if (ended) {
        // Waiting is interrupted before call i is made, so exactly i calls have been made.
        a.calls = i;
        a.took = Clock::now() - start;
        a.error = ctx.Err().value_or(base::Error("context canceled", base::Code::kCancelled));
        return a;
      }
    }
    auto r = o.exec(ctx, req);
    a.calls = i + 1;
    if (r) {
      a.result = std::move(*r);
      a.took = Clock::now() - start;
      return a;
    }
    last = r.error();
    // A failure after the context ended stops the retries, and that failure becomes the reported
    // error.
    if (ctx.Done()) break;
  }
  a.took = Clock::now() - start;
  a.error = std::move(last);
  return a;
}

// Runner holds references to the context, spec and options, so it must not outlive Run's call.
class Runner {
 public:
  Runner(const base::Context& ctx, const Spec& spec, const RunOptions& o, Bus* bus)
      : ctx_(ctx), spec_(spec), o_(o), bus_(bus) {}

  // Runs `order`; the result is always filled, the error set on failure.
  base::Status Agents(const std::vector<std::string>& order, Result* result) {
    // The Env starts with the run's input, and each successful agent adds its record under its own
    // name.
    Env values = NewEnv(o_.input);
    for (const std::string& name : order) {
      const Agent& agent = spec_.agents.at(name);
      AgentRun run{.name = name, .unit = agent.unit};
      auto gathered = Gather(spec_, name, o_.input, values);
      // Route events go out before the gather error or skip is handled. A route counts as fired
      // when any delivered message came from its sender. On a gather error every route reports
      // false.
      for (const Route* r : spec_.Inbound(name)) {
        bool fired = false;
        if (gathered) {
          for (const Message& m : gathered->messages) fired = fired || m.from == r->from;
        }
        Send({.event = "route", .from = r->from, .to = r->to, .fired = fired});
      }
      if (!gathered) {
        // A failing condition or transform ends the whole run, not just this agent.
        run.error = gathered.error().message();
        result->agents.push_back(std::move(run));
        return base::Wrap(gathered.error(), fmt::format("agent {}", base::Quote(name)));
      }
      // A skipped agent adds nothing to the Env, so routes out of it later read "did not run".
      if (!gathered->skip.empty()) {
        run.skipped = true;
        run.reason = gathered->skip;
        Log(fmt::format("skip {} \u2014 {}", name, run.reason));
        Send({.event = "agent_skipped", .agent = name, .reason = run.reason});
        result->agents.push_back(std::move(run));
        continue;
      }
      for (Message& m : gathered->messages) {
        // A refused publish is only logged. The message still goes into the result, which is why
        // Result's messages include unpublished ones.
        if (auto st = bus_->Publish(m); !st) {
          Log(fmt::format("warning: could not record message {} \u2192 {}: {}", m.from, m.to,
                          st.error().message()));
        }
        result->messages.push_back(std::move(m));
      }

      run.prompt = gathered->prompt;
      Log(fmt::format("\u25b6 {} ({})", name, agent.unit));
      Send({.event = "agent_start", .agent = name, .unit = agent.unit, .prompt = run.prompt});
      const AgentRequest req{.name = name,
                             .unit = agent.unit,
                             .model = agent.model,
                             .prefer = agent.hardware.prefer,
                             .env = agent.env,
                             .max_tokens = agent.max_tokens != 0 ? agent.max_tokens : o_.max_tokens,
                             .prompt = run.prompt,
                             .max_memory_mb = agent.max_memory_mb,
                             .max_cpu_percent = agent.max_cpu_percent};
      Attempted a = Attempt(ctx_, o_, agent.restart, req);
      run.attempts = a.calls;
      run.took = nanoseconds(a.took).count();
      // The failed agent's line is recorded before returning, so the partial result shows where
      // the run stopped.
      if (!a.result) {
        const base::Error err = a.error.value_or(base::Error("no result"));
        run.error = err.message();
        result->agents.push_back(std::move(run));
        Send({.event = "agent_failed",
              .agent = name,
              .attempts = a.calls,
              .took_ms = Millis(a.took),
              .error = err.message()});
        return base::Wrap(
            err, fmt::format("agent {} failed after {} attempt(s)", base::Quote(name), a.calls));
      }
      AgentResult& out = *a.result;
      // Output that is only Unicode whitespace counts as a failure, because downstream routes
      // would carry nothing.
      if (base::TrimUnicodeSpace(out.output).empty()) {
        Send({.event = "agent_failed",
              .agent = name,
              .attempts = a.calls,
              .took_ms = Millis(a.took),
              .error = "produced no output"});
        run.error = "produced no output";
        result->agents.push_back(std::move(run));
        return base::Errorf("agent {} produced no output; nothing to route onward",
                            base::Quote(name));
      }
      run.output = out.output;
      run.tokens = out.tokens_out;
      run.tokens_per_sec = out.tok_per_sec;
      run.backend = out.backend;
      run.device = out.device;
      result->agents.push_back(run);
      result->outputs[name] = out.output;
      // This record is what later Gather calls see: its output feeds payloads, and its other
      // fields fill message metadata and are available to conditions and transforms.
      values[name] = AgentRecord({.output = out.output,
                                  .tokens = static_cast<double>(out.tokens_out),
                                  .tok_per_sec = out.tok_per_sec,
                                  .took_ms = static_cast<double>(Millis(a.took)),
                                  .device = out.device,
                                  .backend = out.backend});
      Send({.event = "agent_done",
            .agent = name,
            .output = out.output,
            .tokens = out.tokens_out,
            .tokens_per_sec = out.tok_per_sec,
            .backend = out.backend,
            .device = out.device,
            .attempts = a.calls,
            .took_ms = Millis(a.took)});
      Log(fmt::format("  {} chars \u00b7 {} tokens \u00b7 {:.1f} tok/s \u00b7 {}",
                      out.output.size(), out.tokens_out, out.tok_per_sec,
                      base::CompactDuration(a.took)));
    }
    return base::Ok();
  }

  // Send and Log do nothing when their callback is unset.
  void Send(const Event& e) const {
    if (o_.on_event) o_.on_event(e);
  }
  void Log(const std::string& line) const {
    if (o_.log) o_.log(line);
  }

 private:
  const base::Context& ctx_;
  const Spec& spec_;
  const RunOptions& o_;
  Bus* bus_;
};

}  // namespace

base::Json ToJson(const Result& r) { return base::EncodeJson(r); }
base::Json ToJson(const Event& e) { return base::EncodeJson(e); }

std::string NewMessageID() {
  // Six random bytes give 12 hex digits. If randomness fails, the ID falls back to the current
  // Unix nanoseconds, which does not match the 12-digit form.
  if (auto raw = crypto::RandomBytes(6)) return "msg_" + base::HexEncode(*raw);
  return fmt::format("msg_{}", base::Time::Now().UnixNanos());
}

std::string FinalOutput(const Spec& spec, const std::map<std::string, std::string>& outputs) {
  // Sinks that produced no output are left out.
  std::vector<std::string> names;
  for (const std::string& sink : spec.Sinks())
    if (outputs.contains(sink)) names.push_back(sink);
  if (names.empty()) {
    // When no sink has an output, every output is used, in the map's name order.
    for (const auto& entry : outputs) names.push_back(entry.first);
  }
  // A single output is returned untrimmed; with several outputs, each is trimmed inside its block.
  // An empty map leaves nothing to join.
  if (names.size() == 1) return outputs.at(names[0]);
  std::vector<std::string> blocks;
  for (const std::string& name : names) {
    blocks.push_back(fmt::format("\u2500\u2500 {} \u2500\u2500\n{}", name,
                                 base::TrimUnicodeSpace(outputs.at(name))));
  }
  return base::Join(blocks, "\n\n");
}

Outcome Run(const base::Context& ctx, const Spec& spec, const RunOptions& options) {
  Outcome out;
  // Every failure before "start" leaves `result` empty, so no events are sent in those cases.
  auto order = spec.Order();
  if (!order) {
    out.status = base::Unexpected(order.error());
    return out;
  }
  if (!options.only.empty()) {
    auto kept = Restrict(spec, *order, options.only);
    if (!kept) {
      out.status = base::Unexpected(kept.error());
      return out;
    }
    order = std::move(kept);
  }
  // `own` is set only when the run opened the bus itself. A caller's bus is used as given and
  // never closed here.
  std::unique_ptr<Bus> own;
  Bus* bus = options.bus;
  if (bus == nullptr) {
    const State& s = spec.shared_state;
    auto opened = OpenBus(s.backend, s.path, s.encryption, options.base_dir);
    if (!opened) {
      out.status = base::Unexpected(opened.error());
      return out;
    }
    own = std::move(*opened);
    bus = own.get();
  }

  const Clock::time_point start = Clock::now();
  Result result{.workflow = spec.Ref()};
  Runner runner(ctx, spec, options, bus);
  runner.Send({.event = "start", .order = *order});
  // Agents fills `result` on both success and failure, so the partial result is returned as well.
  base::Status st = runner.Agents(*order, &result);
  result.took = nanoseconds(Clock::now() - start).count();
  // The final output is built only when every agent in the order finished or was skipped.
  if (st) result.output = FinalOutput(spec, result.outputs);
  // "done" is sent on either outcome. Its took_ms comes from a second clock reading, so it can
  // slightly exceed result.took.
  Event done{.event = "done", .took_ms = Millis(Clock::now() - start), .ok = st.has_value()};
  if (!st) done.error = st.error().message();
  runner.Send(done);
  // A close error of the run's own bus is ignored and does not change the run's status.
  if (own) (void)own->Close();
  out.result = std::move(result);
  out.status = std::move(st);
  return out;
}

}  // namespace kelto::workflow
