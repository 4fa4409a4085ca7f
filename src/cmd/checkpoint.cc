// The session and checkpoint commands: list, show and remove the
// conversations agents remember, and move them between machines as
// checkpoint files. Also the transcript printer both families share.

#include "checkpoint/checkpoint.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive/stream.h"
#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "checkpoint/frames.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "engine/message.h"
#include "manifest/manifest.h"
#include "session/session.h"
#include "store/resolve.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// One block per message, by role; other roles print nothing.
std::string Transcript(const std::vector<engine::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string content(base::TrimSpace(m.content));
    if (m.role == "user") {
      out += fmt::format("\u2500\u2500 you \u2500\u2500\n{}\n\n", content);
    } else if (m.role == "system") {
      out += fmt::format("\u2500\u2500 system \u2500\u2500\n{}\n\n", content);
    } else if (m.role == "tool") {
      out += fmt::format("\u2500\u2500 {} returned \u2500\u2500\n{}\n\n", m.name, content);
    } else if (m.role == "assistant") {
      out += "\u2500\u2500 agent \u2500\u2500\n";
      if (!content.empty()) out += content + "\n";
      for (const auto& c : m.tool_calls) out += fmt::format("  \u2192 calls {}\n", c.Summary());
      out += "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- session

base::Status SessionList(bool json) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(auto sessions, session::List(st));
  if (json) {
    if (sessions.empty()) return PrintJSON(nullptr);
    base::Json list = base::Json::array();
    for (const auto& s : sessions) list.push_back(session::ToJson(s));
    return PrintJSON(list);
  }
  if (sessions.empty())
    return WriteOut("No sessions yet. Start one:\n  kelto run <unit> -s <name> -p \"\u2026\"\n");
  size_t name_w = 4, unit_w = 4;
  for (const auto& s : sessions) {
    name_w = std::max(name_w, s.name.size());
    unit_w = std::max(unit_w, s.unit.size());
  }
  auto line = [&](std::string_view name, std::string_view unit, std::string_view turns,
                  std::string_view messages, std::string_view updated, std::string_view last) {
    // Widths count bytes, like the column widths computed above.
    auto pad = [](std::string_view s, size_t w) {
      std::string out(s);
      if (out.size() < w) out.append(w - out.size(), ' ');
      return out;
    };
    auto rpad = [](std::string_view s, size_t w) {
      std::string out(s);
      if (out.size() < w) out.insert(0, w - out.size(), ' ');
      return out;
    };
    return fmt::format("  {}  {}  {}  {}  {}  {}\n", pad(name, name_w), pad(unit, unit_w),
                       rpad(turns, 6), rpad(messages, 8), pad(updated, 18), last);
  };
  std::string out = line("NAME", "UNIT", "TURNS", "MESSAGES", "UPDATED", "LAST PROMPT");
  for (const auto& s : sessions) {
    out += line(s.name, s.unit, std::to_string(s.turns), std::to_string(s.messages.size()),
                base::FormatTime(s.updated.Local(), "%Y-%m-%d %H:%M"), s.Summary());
  }
  return WriteOut(out);
}

base::Status SessionShow(const std::string& name, bool json) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(auto found, session::Load(st, name));
  if (!found) return base::Errorf(base::Code::kNotFound, "no session named {}", base::Quote(name));
  const session::Session& s = *found;
  if (json) return PrintJSON(session::ToJson(s));
  std::string out = fmt::format("Session:  {}\nUnit:     {}\n", s.name, s.unit);
  if (!s.model.empty()) out += fmt::format("Model:    {}\n", s.model);
  out += fmt::format("Turns:    {} over {} message(s)\nUpdated:  {}\n\n", s.turns,
                     s.messages.size(), base::FormatRFC3339(s.updated.Local()));
  out += Transcript(s.messages);
  return WriteOut(out);
}

base::Status SessionRemove(const std::string& name) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY(session::Remove(st, name));
  return WriteOut(fmt::format("Removed session {}.\n", name));
}

// ---------------------------------------------------------------- checkpoint

// Reads a unit's manifest from the local unit store by reference.
using UnitResolver = std::function<base::Result<manifest::Manifest>(
    const base::Context&, const store::Store&, const std::string& ref)>;

// The local unit store arrives with unit packaging; until then no
// reference resolves.
base::Result<manifest::Manifest> ResolveUnit(const base::Context&, const store::Store&,
                                             const std::string& ref) {
  return base::Errorf(base::Code::kNotFound, "unit {} not found in the local store", ref);
}

// The local weights file of a session's model, for --seal. The model is
// resolved with its pin (the session's model digest, or the unit's pin), so
// downloaded and Ollama weights are checked before they are sealed.
base::Result<std::string> ResolveSessionModel(const base::Context& ctx, const store::Store& st,
                                              const session::Session& s,
                                              const UnitResolver& units) {
  std::string source = s.model;
  std::string pin = s.model_digest;
  if (source.empty()) {
    auto m = units(ctx, st, s.unit);
    if (!m)
      return base::Errorf("--seal needs the model, and {} could not be resolved: {}", s.unit,
                          m.error().message());
    if (m->models.empty() || m->models[0].source.empty())
      return base::Errorf("--seal needs a concrete model, but {} does not name one", s.unit);
    source = m->models[0].source;
    pin = m->models[0].sha256;
  }
  auto never_cancelled = base::Context::Background();
  auto resolved = store::ResolveContext(st, *never_cancelled, source, pin);
  if (!resolved) return base::Wrap(resolved.error(), "--seal");
  return resolved->path;
}

struct SaveFlags {
  std::string output;
  bool encrypt = false;
  bool seal = false;
};

void Progress(const std::string& line) { LogLine(line); }

// A free store name for a checkpoint of `name` written now: two saves within
// one second get "-2", "-3", ... instead of replacing each other. The name is
// taken by creating the file empty; the caller fills it or removes it.
base::Result<std::string> ReserveStorePath(const store::Store& st, const std::string& name) {
  std::string dir = checkpoint::Dir(st);
  KELTO_TRY(base::MakeDirs(dir, 0755));
  std::string stem = name + "-" + base::FormatTime(base::Time::Now().UTC(), "%Y%m%dT%H%M%SZ");
  for (int i = 1;; ++i) {
    std::string path =
        base::JoinPath(dir, stem + (i == 1 ? "" : "-" + std::to_string(i)) + checkpoint::kSuffix);
    auto st2 = base::CreateExclusive(path, 0600);
    if (st2) return path;
    if (!st2.error().Is(base::Code::kExists)) return base::Unexpected(st2.error());
  }
}

// Removes a reserved store name unless the save succeeded.
class Reservation {
 public:
  explicit Reservation(std::string path) : path_(std::move(path)) {}
  ~Reservation() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

base::Status CheckpointSave(const std::string& name, const SaveFlags& f) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Checked before anything is opened, so a missing key leaves no file.
  if (f.encrypt && !checkpoint::StateKeySet())
    return base::Errorf("--encrypt needs {} to be set", checkpoint::kStateKeyEnv);
  KELTO_TRY_ASSIGN(auto found, session::Load(st, name));
  if (!found)
    return base::Errorf(base::Code::kNotFound,
                        "no session named {} \u2014 `kelto session ls` shows what exists",
                        base::Quote(name));
  std::string weights;
  if (f.seal) {
    auto ctx = base::Context::Background();
    KELTO_TRY_ASSIGN(weights, ResolveSessionModel(*ctx, st, *found, ResolveUnit));
  }
  auto encrypt = f.encrypt ? checkpoint::Encrypt::kYes : checkpoint::Encrypt::kNo;
  auto seal = f.seal ? checkpoint::Seal::kYes : checkpoint::Seal::kNo;

  if (f.output == "-") {
    std::cout.flush();
    archive::FdSink out(1, "standard output");
    KELTO_TRY(checkpoint::Save(out, *found, encrypt, seal, weights, Progress));
    return {};
  }

  std::string path = f.output;
  std::unique_ptr<Reservation> reserved;
  checkpoint::Manifest m;
  if (path.empty()) {
    // The name checked by Load, not the one inside the file, which could be
    // anything (even a path).
    KELTO_TRY_ASSIGN(path, ReserveStorePath(st, name));
    reserved = std::make_unique<Reservation>(path);
  }
  std::error_code ec;
  auto kind = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(kind) && !std::filesystem::is_regular_file(kind) &&
      !std::filesystem::is_directory(kind)) {
    // A device or a pipe (such as /dev/stdout) cannot be replaced by a
    // rename: it is written in place.
    KELTO_TRY_ASSIGN(auto out, archive::FileSink::Open(path, 0600));
    KELTO_TRY_ASSIGN(m, checkpoint::Save(out, *found, encrypt, seal, weights, Progress));
    KELTO_TRY(out.Close());
  } else {
    // The target is replaced only by a complete checkpoint. A symbolic link
    // keeps pointing where it did: the file it names is the one replaced.
    std::string target = path;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
      auto real = std::filesystem::canonical(path, ec);
      if (!ec) target = real.string();
    }
    base::AtomicFile file(target, 0600);
    KELTO_TRY(file.Open());
    archive::FdSink out(file.fd(), file.temp_path());
    KELTO_TRY_ASSIGN(m, checkpoint::Save(out, *found, encrypt, seal, weights, Progress));
    KELTO_TRY(file.Commit());
    if (reserved) reserved->Keep();
  }

  auto size = std::filesystem::file_size(path, ec);
  LogLine(
      fmt::format("Wrote {} ({} on disk)", path, HumanSize(ec ? 0 : static_cast<int64_t>(size))));
  std::string summary =
      fmt::format("  {} message(s), {} turn(s)", m.session.messages, m.session.turns);
  if (!m.encryption.empty()) summary += ", encrypted";
  if (m.model.sealed) summary += ", weights embedded";
  LogLine(summary);
  LogLine(fmt::format("  restore: kelto run <unit> --restore {}", path));
  return {};
}

base::Status CheckpointList(const std::vector<std::string>& args, bool json) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(auto list, checkpoint::List(st, args.empty() ? "" : args[0]));
  if (json) {
    if (list.empty()) return PrintJSON(nullptr);
    base::Json arr = base::Json::array();
    for (const auto& s : list) arr.push_back(checkpoint::ToJson(s));
    return PrintJSON(arr);
  }
  if (list.empty())
    return WriteOut("No checkpoints. Save one:\n  kelto checkpoint save <session>\n");
  std::string out = fmt::format("{:<40} {:<20} {:>8} {:>10}  {}\n", "FILE", "SESSION", "MESSAGES",
                                "SIZE", "SAVED");
  for (const auto& s : list) {
    std::string session = s.manifest ? s.manifest->session.name : "(unreadable)";
    std::string messages = s.manifest ? std::to_string(s.manifest->session.messages) : "\u2014";
    out +=
        fmt::format("{:<40} {:<20} {:>8} {:>10}  {}\n", base::BasePath(s.path), session, messages,
                    HumanSize(s.size), base::FormatTime(s.modified.Local(), "%Y-%m-%d %H:%M"));
  }
  return WriteOut(out);
}

base::Status CheckpointInspect(const std::string& path, bool json, bool transcript) {
  KELTO_TRY_ASSIGN(auto in, archive::FileSource::Open(path));
  KELTO_TRY_ASSIGN(
      checkpoint::Restored r,
      checkpoint::Load(in, "",
                       transcript ? checkpoint::ManifestOnly::kNo : checkpoint::ManifestOnly::kYes,
                       Progress));
  if (json) {
    base::Json j = base::Json::object();
    j["manifest"] = checkpoint::ToJson(r.manifest);
    if (transcript)
      j["messages"] =
          r.session.messages.empty() ? base::Json(nullptr) : engine::ToJson(r.session.messages);
    return PrintJSON(j);
  }
  std::string out = r.manifest.String();
  if (transcript) out += "\n" + Transcript(r.session.messages);
  return WriteOut(out);
}

base::Status CheckpointRemove(const std::string& arg) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  std::string path = arg;
  if (arg.find('/') == std::string::npos) {
    std::string file = arg.ends_with(checkpoint::kSuffix) ? arg : arg + checkpoint::kSuffix;
    path = base::JoinPath(checkpoint::Dir(st), file);
  }
  if (std::remove(path.c_str()) != 0)
    return base::Unexpected(base::SysError("remove", path, errno));
  return WriteOut(fmt::format("Removed {}\n", path));
}

}  // namespace

void AddSessionCmd(CLI::App* root) {
  CLI::App* group = AddCommand(
      root, Spec{.use = "session",
                 .short_help = "Manage the conversations agents remember",
                 .long_help =
                     "A session is an agent's continuing conversation, kept across runs.\n\n"
                     "  kelto run my-agent -s work -p \"remember: the deploy key is in vault\"\n"
                     "  kelto run my-agent -s work -p \"where did I say the deploy key was?\"\n\n"
                     "Without --session a run is one-shot and nothing is kept, which is still\n"
                     "the default.",
                 .args = Args::None()});

  auto list_json = std::make_shared<bool>(false);
  AddCommand(
      group,
      Spec{.use = "list", .aliases = {"ls"}, .short_help = "List sessions, most recent first"},
      [list_json](const std::vector<std::string>&) { return SessionList(*list_json); })
      ->add_flag("--json", *list_json, "emit JSON");

  auto show_json = std::make_shared<bool>(false);
  AddCommand(group,
             Spec{.use = "show <name>",
                  .short_help = "Print a session's transcript",
                  .args = Args::Exact(1)},
             [show_json](const std::vector<std::string>& args) {
               return SessionShow(args[0], *show_json);
             })
      ->add_flag("--json", *show_json, "emit JSON");

  AddCommand(group,
             Spec{.use = "remove <name>",
                  .aliases = {"rm"},
                  .short_help = "Delete a session",
                  .args = Args::Exact(1)},
             [](const std::vector<std::string>& args) { return SessionRemove(args[0]); });
}

void AddCheckpointCmd(CLI::App* root) {
  CLI::App* group = AddCommand(
      root,
      Spec{.use = "checkpoint",
           .short_help = "Move an agent's state between machines",
           .long_help = "A checkpoint is an agent's conversation and memory in one portable\n"
                        "file, so a robot that reboots, or a session that has to continue on\n"
                        "another machine, picks up where it left off.\n\n"
                        "  kelto checkpoint save work -o work.state.klv\n"
                        "  kelto run my-agent --restore work.state.klv -p \"carry on\"\n\n"
                        "The KV cache is deliberately not captured. llama.cpp's cache is not\n"
                        "portable across versions, quantizations, or architectures, and this\n"
                        "runtime drives backends as subprocesses, so there is no cache handle to\n"
                        "take. Restoring a conversation costs one prompt re-ingest on the first\n"
                        "turn and is correct everywhere.",
           .args = Args::None()});

  auto save = std::make_shared<SaveFlags>();
  CLI::App* save_cmd = AddCommand(
      group,
      Spec{.use = "save <session>",
           .short_help = "Write a session to a portable checkpoint",
           .long_help =
               "Save writes a session's conversation and memory to a .state.klv file.\n\n"
               "  --encrypt  seal the whole archive under KELTO_STATE_KEY\n"
               "  --seal     embed the model weights, making the file self-contained for\n"
               "             an air-gapped machine that cannot fetch them (gigabytes)\n\n"
               "With no -o the checkpoint goes to the store, where \"checkpoint list\" finds\n"
               "it. Use \"-o -\" to write to stdout.",
           .args = Args::Exact(1)},
      [save](const std::vector<std::string>& args) { return CheckpointSave(args[0], *save); });
  save_cmd->add_option("-o,--output", save->output,
                       "write here instead of the store (- for stdout)");
  save_cmd->add_flag("--encrypt", save->encrypt, "encrypt with KELTO_STATE_KEY");
  save_cmd->add_flag("--seal", save->seal, "embed the model weights for air-gapped transfer");

  auto list_json = std::make_shared<bool>(false);
  AddCommand(group,
             Spec{.use = "list [session]",
                  .aliases = {"ls"},
                  .short_help = "List saved checkpoints",
                  .args = Args::Max(1)},
             [list_json](const std::vector<std::string>& args) {
               return CheckpointList(args, *list_json);
             })
      ->add_flag("--json", *list_json, "emit JSON");

  auto inspect_json = std::make_shared<bool>(false);
  auto inspect_transcript = std::make_shared<bool>(false);
  CLI::App* inspect =
      AddCommand(group,
                 Spec{.use = "inspect <file>",
                      .short_help = "Show what a checkpoint holds, without restoring it",
                      .args = Args::Exact(1)},
                 [inspect_json, inspect_transcript](const std::vector<std::string>& args) {
                   return CheckpointInspect(args[0], *inspect_json, *inspect_transcript);
                 });
  inspect->add_flag("--json", *inspect_json, "emit JSON");
  inspect->add_flag("--transcript", *inspect_transcript, "also print the conversation");

  AddCommand(group,
             Spec{.use = "remove <file>",
                  .aliases = {"rm"},
                  .short_help = "Delete a checkpoint from the store",
                  .args = Args::Exact(1)},
             [](const std::vector<std::string>& args) { return CheckpointRemove(args[0]); });
}

}  // namespace kelto::cmd
