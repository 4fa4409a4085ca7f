// The session and checkpoint commands: list, show and remove the
// conversations agents remember, and move them between machines as
// checkpoint files. Also the transcript printer both families share.

#include "checkpoint/checkpoint.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "chat/message.h"
#include "checkpoint/frames.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "manifest/manifest.h"
#include "session/session.h"
#include "store/resolve.h"
#include "store/store.h"
#include "unit/local.h"

namespace kelto::cmd {

namespace {

// Three cases: empty writes into the store under a fresh name, "-" streams to standard output, and
// anything else is a file path.
constexpr StringFlag kCheckpointOutputFlag{"-o,--output",
                                           "write here instead of the store (- for stdout)"};
// Checked against the environment before the session is loaded, so a missing key fails without
// touching the store's sessions.
constexpr BoolFlag kEncryptFlag{"--encrypt", "encrypt with KELTO_STATE_KEY"};
// Makes CheckpointSave resolve the session's weights before writing anything; a resolution failure
// aborts the save.
constexpr BoolFlag kCheckpointSealFlag{"--seal", "embed the model weights for air-gapped transfer"};
// Without it, CheckpointInspect asks Load for the manifest only, so messages are never read.
constexpr BoolFlag kTranscriptFlag{"--transcript", "also print the conversation"};

// One block per message, by role; other roles print nothing.
std::string Transcript(const std::vector<chat::Message>& messages) {
  // Messages keep their stored order. Each one's content has surrounding whitespace trimmed before
  // it is printed.
  std::string out;
  for (const auto& m : messages) {
    std::string content(base::TrimSpace(m.content));
    // Roles are compared exactly, so a role in other letter case matches no branch and prints
    // nothing.
    if (m.role == "user") {
      out += fmt::format("\u2500\u2500 you \u2500\u2500\n{}\n\n", content);
    } else if (m.role == "system") {
      out += fmt::format("\u2500\u2500 system \u2500\u2500\n{}\n\n", content);
    } else if (m.role == "tool") {
      out += fmt::format("\u2500\u2500 {} returned \u2500\u2500\n{}\n\n", m.name, content);
    } else if (m.role == "assistant") {
      // The agent header is printed even with empty content. For example, an assistant message
      // with no text and one tool call gives the header, one arrow line and a blank line.
      out += "\u2500\u2500 agent \u2500\u2500\n";
      if (!content.empty()) out += content + "\n";
      for (const auto& c : m.tool_calls) out += fmt::format("  \u2192 calls {}\n", c.Summary());
      out += "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- session

base::Status SessionList(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(auto sessions, session::List(st));
  if (inv.Json())
    return inv.PrintJSONList(sessions, [](const auto& s) { return session::ToJson(s); });
  if (sessions.empty())
    return inv.Write("No sessions yet. Start one:\n  kelto run <unit> -s <name> -p \"\u2026\"\n");
  // The starting width of 4 is the length of the "NAME" and "UNIT" headers, so the header row
  // stays aligned when every value is shorter. Names "a" and "research" give name_w = 8.
  size_t name_w = 4, unit_w = 4;
  for (const auto& s : sessions) {
    name_w = std::max(name_w, s.name.size());
    unit_w = std::max(unit_w, s.unit.size());
  }
  // Values wider than their column are never cut, so a long unit name shifts the rest of that row
  // to the right.
  auto line = [&](std::string_view name, std::string_view unit, std::string_view turns,
                  std::string_view messages, std::string_view updated, std::string_view last) {
    // Widths count bytes, like the column widths computed above.
    auto pad = [](std::string_view s, size_t w) {
      std::string out(s);
      if (out.size() < w) out.append(w - out.size(), ' ');
      return out;
    };
    // Numeric columns are right-aligned: turns "12" in width 6 becomes "    12". The widths 6 and
    // 8 are the lengths of "TURNS" and "MESSAGES".
    auto rpad = [](std::string_view s, size_t w) {
      std::string out(s);
      if (out.size() < w) out.insert(0, w - out.size(), ' ');
      return out;
    };
    return fmt::format("  {}  {}  {}  {}  {}  {}\n", pad(name, name_w), pad(unit, unit_w),
                       rpad(turns, 6), rpad(messages, 8), pad(updated, 18), last);
  };
  // The header goes through the same lambda as the rows, so header and data columns line up.
  std::string out = line("NAME", "UNIT", "TURNS", "MESSAGES", "UPDATED", "LAST PROMPT");
  for (const auto& s : sessions) {
    // TURNS and MESSAGES are separate counts: the turns field as stored, and the number of
    // messages actually held.
    out += line(s.name, s.unit, std::to_string(s.turns), std::to_string(s.messages.size()),
                base::FormatTime(s.updated.Local(), "%Y-%m-%d %H:%M"), s.Summary());
  }
  return inv.Write(out);
}

// Load separates "absent" from "failed": an empty result becomes a kNotFound error here, while a
// load failure passes through unchanged.
base::Status SessionShow(Invocation& inv) {
  const std::string& name = inv.arg(0);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(auto found, session::Load(st, name));
  if (!found) return base::Errorf(base::Code::kNotFound, "no session named {}", base::Quote(name));
  const session::Session& s = *found;
  if (inv.Json()) return inv.PrintJSON(session::ToJson(s));
  std::string out = fmt::format("Session:  {}\nUnit:     {}\n", s.name, s.unit);
  // The model line appears only when the session recorded one.
  if (!s.model.empty()) out += fmt::format("Model:    {}\n", s.model);
  out += fmt::format("Turns:    {} over {} message(s)\nUpdated:  {}\n\n", s.turns,
                     s.messages.size(), base::FormatRFC3339(s.updated.Local()));
  out += Transcript(s.messages);
  return inv.Write(out);
}

// The name is echoed exactly as the user typed it, after Remove succeeds.
base::Status SessionRemove(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY(session::Remove(st, inv.arg(0)));
  return inv.Write(fmt::format("Removed session {}.\n", inv.arg(0)));
}

// ---------------------------------------------------------------- checkpoint

// Reads a unit's manifest from the local unit store by reference.
using UnitResolver = base::Result<manifest::Manifest> (*)(const base::Context&, const store::Store&,
                                                          const std::string& ref);

// Fits unit::Resolve to the UnitResolver signature, keeping only the manifest.
base::Result<manifest::Manifest> ResolveUnit(const base::Context& ctx, const store::Store& st,
                                             const std::string& ref) {
  KELTO_TRY_ASSIGN(unit::Resolved resolved, unit::Resolve(ctx, st, ref));
  return std::move(resolved.manifest);
}

// The local weights file of a session's model, for --seal. The model is
// resolved with its pin (the session's model digest, or the unit's pin), so
// downloaded and Ollama weights are checked before they are sealed.
base::Result<std::string> ResolveSessionModel(const base::Context& ctx, const store::Store& st,
                                              const session::Session& s, UnitResolver units) {
  // The session's own model and digest take priority; the unit's first model entry and its sha256
  // pin are used only when the session recorded no model.
  std::string source = s.model;
  std::string pin = s.model_digest;
  if (source.empty()) {
    auto m = units(ctx, st, s.unit);
    if (!m)
      return base::Errorf("--seal needs the model, and {} could not be resolved: {}", s.unit,
                          m.error().message());
    // Only models[0] is considered, and an empty source there counts as having no concrete model.
    if (m->models.empty() || m->models[0].source.empty())
      return base::Errorf("--seal needs a concrete model, but {} does not name one", s.unit);
    source = m->models[0].source;
    pin = m->models[0].sha256;
  }
  // Resolution runs under a fresh background context rather than the ctx parameter, so cancelling
  // the command's context does not stop it.
  auto never_cancelled = base::Context::Background();
  auto resolved = store::ResolveContext(st, *never_cancelled, source, pin);
  // The error is prefixed with "--seal" so the user can tell which flag needed the model.
  if (!resolved) return base::Wrap(resolved.error(), "--seal");
  return resolved->path;
}

// Forwards save and load progress lines to LogLine; both CheckpointSave and CheckpointInspect pass
// it.
void Progress(const std::string& line) { LogLine(line); }

// The order matters: the key check, then the session lookup, then weight resolution, all before
// any output is opened, so each of these failures leaves no file behind.
base::Status CheckpointSave(Invocation& inv) {
  const std::string& name = inv.arg(0);
  const std::string& output = inv.Get(kCheckpointOutputFlag);
  bool encrypt_flag = inv.Get(kEncryptFlag);
  bool seal_flag = inv.Get(kCheckpointSealFlag);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Checked before anything is opened, so a missing key leaves no file.
  if (encrypt_flag && !checkpoint::StateKeySet())
    return base::Errorf("--encrypt needs {} to be set", checkpoint::kStateKeyEnv);
  KELTO_TRY_ASSIGN(auto found, session::Load(st, name));
  if (!found)
    return base::Errorf(base::Code::kNotFound,
                        "no session named {} \u2014 `kelto session ls` shows what exists",
                        base::Quote(name));
  checkpoint::SaveOptions opts;
  // The boolean flags become the option enums here.
  opts.encrypt = encrypt_flag ? checkpoint::Encrypt::kYes : checkpoint::Encrypt::kNo;
  opts.seal = seal_flag ? checkpoint::Seal::kYes : checkpoint::Seal::kNo;
  opts.progress = Progress;
  if (seal_flag) {
    KELTO_TRY_ASSIGN(opts.weights, ResolveSessionModel(inv.ctx(), st, *found, ResolveUnit));
  }

  // Streaming to stdout produces no Saved record, so there is no path, size or restore hint to
  // log.
  if (output == "-") {
    KELTO_TRY(checkpoint::Save(inv.ctx(), inv.out(), *found, opts));
    return {};
  }
  // The store name comes from the name checked by Load, not the one inside
  // the file, which could be anything (even a path).
  KELTO_TRY_ASSIGN(checkpoint::Saved saved,
                   output.empty() ? checkpoint::SaveToStore(inv.ctx(), st, name, *found, opts)
                                  : checkpoint::SaveToPath(inv.ctx(), output, *found, opts));
  // The counts in the summary come from the manifest Save wrote, not from the loaded session.
  const checkpoint::Manifest& m = saved.manifest;
  // A store save reports 0 on disk when the finished file cannot be stat'ed; a path save reports
  // the bytes written.
  inv.Log(fmt::format("Wrote {} ({} on disk)", saved.path, HumanSize(saved.size)));
  std::string summary =
      fmt::format("  {} message(s), {} turn(s)", m.session.messages, m.session.turns);
  // Any non-empty encryption field counts as encrypted.
  if (!m.encryption.empty()) summary += ", encrypted";
  if (m.model.sealed) summary += ", weights embedded";
  inv.Log(summary);
  // The hint uses the path the save actually chose, which for the store may carry a "-2"-style
  // suffix added to avoid a name clash.
  inv.Log(fmt::format("  restore: kelto run <unit> --restore {}", saved.path));
  return {};
}

// A session name given as an argument narrows the list; with no argument, List receives whatever
// ArgOr(0) returns.
base::Status CheckpointList(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(auto list, checkpoint::List(st, inv.ArgOr(0)));
  if (inv.Json())
    return inv.PrintJSONList(list, [](const auto& s) { return checkpoint::ToJson(s); });
  if (list.empty())
    return inv.Write("No checkpoints. Save one:\n  kelto checkpoint save <session>\n");
  // The header and each row use the same format string, so the columns line up.
  std::string out = fmt::format("{:<40} {:<20} {:>8} {:>10}  {}\n", "FILE", "SESSION", "MESSAGES",
                                "SIZE", "SAVED");
  for (const auto& s : list) {
    // A checkpoint whose manifest could not be read still gets a row, shown as "(unreadable)" with
    // a dash for messages, instead of failing the whole list.
    std::string session = s.manifest ? s.manifest->session.name : "(unreadable)";
    std::string messages = s.manifest ? std::to_string(s.manifest->session.messages) : "\u2014";
    // Only the file name is shown, even though List returns full paths.
    out +=
        fmt::format("{:<40} {:<20} {:>8} {:>10}  {}\n", base::BasePath(s.path), session, messages,
                    HumanSize(s.size), base::FormatTime(s.modified.Local(), "%Y-%m-%d %H:%M"));
  }
  return inv.Write(out);
}

base::Status CheckpointInspect(Invocation& inv) {
  bool transcript = inv.Get(kTranscriptFlag);
  // The file is opened directly from the given path; the store is never consulted.
  KELTO_TRY_ASSIGN(auto in, base::FileSource::Open(inv.arg(0)));
  KELTO_TRY_ASSIGN(
      checkpoint::Restored r,
      checkpoint::Load(inv.ctx(), in, "",
                       transcript ? checkpoint::ManifestOnly::kNo : checkpoint::ManifestOnly::kYes,
                       Progress));
  if (inv.Json()) {
    base::Json j = base::Json::object();
    j["manifest"] = checkpoint::ToJson(r.manifest);
    // With --transcript, "messages" is JSON null when the checkpoint holds none, rather than an
    // empty array.
    if (transcript)
      j["messages"] =
          r.session.messages.empty() ? base::Json(nullptr) : chat::ToJson(r.session.messages);
    return inv.PrintJSON(j);
  }
  std::string out = r.manifest.String();
  // The transcript is appended after a blank line, in the same form that `session show` prints.
  if (transcript) out += "\n" + Transcript(r.session.messages);
  return inv.Write(out);
}

// An argument without '/' is a checkpoint name in the store. For example, "work" becomes
// Dir(st)/work plus kSuffix, and a name that already ends in kSuffix is not given it twice. A file
// in the current directory therefore needs a "./" prefix.
base::Status CheckpointRemove(Invocation& inv) {
  const std::string& arg = inv.arg(0);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  std::string path = arg;
  if (arg.find('/') == std::string::npos) {
    std::string file = arg.ends_with(checkpoint::kSuffix) ? arg : arg + checkpoint::kSuffix;
    path = base::JoinPath(checkpoint::Dir(st), file);
  }
  // std::remove reports failure through errno, which is turned into a system error naming the
  // path.
  if (std::remove(path.c_str()) != 0)
    return base::Unexpected(base::SysError("remove", path, errno));
  return inv.Write(fmt::format("Removed {}\n", path));
}

// ---------------------------------------------------------------- rows

constexpr Command kSessionCommands[] = {
    {.use = "list",
     .aliases = "ls",
     .short_help = "List sessions, most recent first",
     .flags = kJsonOnlyFlags,
     .run = SessionList},
    {.use = "show <name>",
     .short_help = "Print a session's transcript",
     .args = Args::Exact(1),
     .flags = kJsonOnlyFlags,
     .run = SessionShow},
    {.use = "remove <name>",
     .aliases = "rm",
     .short_help = "Delete a session",
     .args = Args::Exact(1),
     .run = SessionRemove},
};

// There is no JsonFlag here, so CheckpointSave must not call inv.Json(), since Invocation::Find
// aborts on an undeclared flag.
constexpr Flag kSaveFlags[] = {
    kCheckpointOutputFlag,
    kEncryptFlag,
    kCheckpointSealFlag,
};
// Inspect reads both --json and --transcript, so both must be declared.
constexpr Flag kInspectFlags[] = {
    JsonFlag(),
    kTranscriptFlag,
};

// Only `save` watches signals. Under kCancel, Tree::Invoke reports the context's error when an
// interrupt arrived, even if the handler returned success.
constexpr Command kCheckpointCommands[] = {
    {.use = "save <session>",
     .short_help = "Write a session to a portable checkpoint",
     .long_help = "Save writes a session's conversation and memory to a .state.klv file.\n\n"
                  "  --encrypt  seal the whole archive under KELTO_STATE_KEY\n"
                  "  --seal     embed the model weights, making the file self-contained for\n"
                  "             an air-gapped machine that cannot fetch them (gigabytes)\n\n"
                  "With no -o the checkpoint goes to the store, where \"checkpoint list\" finds\n"
                  "it. Use \"-o -\" to write to stdout.",
     .args = Args::Exact(1),
     .flags = kSaveFlags,
     .run = CheckpointSave,
     // A save can take minutes (--seal): an interrupt cancels it and the
     // partial file goes.
     .signals = Signals::kCancel},
    {.use = "list [session]",
     .aliases = "ls",
     .short_help = "List saved checkpoints",
     .args = Args::Max(1),
     .flags = kJsonOnlyFlags,
     .run = CheckpointList},
    {.use = "inspect <file>",
     .short_help = "Show what a checkpoint holds, without restoring it",
     .args = Args::Exact(1),
     .flags = kInspectFlags,
     .run = CheckpointInspect},
    {.use = "remove <file>",
     .aliases = "rm",
     .short_help = "Delete a checkpoint from the store",
     .args = Args::Exact(1),
     .run = CheckpointRemove},
};

}  // namespace

// No run handler of its own; all the work is done by kSessionCommands.
extern const Command kSessionCmd{
    .use = "session",
    .short_help = "Manage the conversations agents remember",
    .long_help =
        "A session is an agent's continuing conversation, kept across runs.\n\n"
        "  kelto run my-agent -s work -p \"remember: the deploy key is in vault\"\n"
        "  kelto run my-agent -s work -p \"where did I say the deploy key was?\"\n\n"
        "Without --session a run is one-shot and nothing is kept, which is still\n"
        "the default.",
    .args = Args::None(),
    .children = kSessionCommands,
};

// No run handler of its own; all the work is done by kCheckpointCommands.
extern const Command kCheckpointCmd{
    .use = "checkpoint",
    .short_help = "Move an agent's state between machines",
    .long_help =
        "A checkpoint is an agent's conversation and memory in one portable\n"
        "file, so a robot that reboots, or a session that has to continue on\n"
        "another machine, picks up where it left off.\n\n"
        "  kelto checkpoint save work -o work.state.klv\n"
        "  kelto run my-agent --restore work.state.klv -p \"carry on\"\n\n"
        "The KV cache is deliberately not captured. llama.cpp's cache is not\n"
        "portable across versions, quantizations, or architectures, and this\n"
        "runtime drives backends as subprocesses, so there is no cache handle to\n"
        "take. Restoring a conversation costs one prompt re-ingest on the first\n"
        "turn and is correct everywhere.",
    .args = Args::None(),
    .children = kCheckpointCommands,
};

}  // namespace kelto::cmd
