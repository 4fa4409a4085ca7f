// The secret commands: store, list, rotate and delete an agent's secrets,
// write and restore sealed backups, check a unit's declared secrets and show
// the access log. Values are never printed.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/fdread.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "manifest/manifest.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "unit/local.h"

namespace kelto::cmd {

namespace {

// Set, rotate and remove each declare their own --device flag object, so the same option name
// carries help text specific to that command.
constexpr StringFlag kSetDeviceFlag{"--device", "scope this secret to one device"};
constexpr StringFlag kSetFileFlag{"--file", "read the value from a file"};
constexpr BoolFlag kSetStdinFlag{"--stdin", "read the value from stdin"};
constexpr StringFlag kExpiresInFlag{"--expires-in", "expire after this long (e.g. 720h)"};
constexpr StringFlag kRotateDeviceFlag{"--device", "rotate the device-scoped secret"};
constexpr StringFlag kRotateFileFlag{"--file", "read the new value from a file"};
constexpr BoolFlag kRotateStdinFlag{"--stdin", "read the new value from stdin"};
constexpr StringFlag kRemoveDeviceFlag{"--device", "remove the device-scoped secret"};
constexpr StringFlag kExportSecretsOutputFlag{"-o,--output",
                                              "write to this file instead of stdout"};
constexpr StringFlag kCheckDeviceFlag{"--device", "check against a device's scoped secrets"};
// The limit is passed to the audit reader as given; by the help text, 0 means every entry.
constexpr IntFlag kLimitFlag{"--limit", "show at most this many entries (0 for all)", "50"};

// 4 << 20 is 4 MiB, 4194304 bytes, for one line of standard input.
constexpr size_t kMaxStdinLine = 4 << 20;

// Opens the home store and then the secret store inside it; every handler that needs secrets opens
// its own instead of sharing one.
base::Result<secrets::Store> OpenSecrets() {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  return secrets::Open(home);
}

// Standard input to its end, line by line: carriage returns that end a line
// are dropped and the lines joined with "\n", with none after the last. A
// line longer than 4 MiB ends the reading there, so endless input without a
// line break cannot fill the memory.
base::Result<std::string> ReadAllStdin(const base::Context& ctx) {
  // Descriptor 0 is standard input; the reader enforces the per-line limit.
  base::LineReader reader(0, "standard input", kMaxStdinLine);
  std::vector<std::string> lines;
  for (;;) {
    KELTO_TRY_ASSIGN(std::optional<std::string> line, reader.Next(ctx));
    if (!line) break;
    // Only one carriage return is removed, and only at the end of a line.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    lines.push_back(std::move(*line));
  }
  // Joining with "\n" leaves no break after the last line: "a\r\nb\n" gives "a\nb".
  return base::Join(lines, "\n");
}

// The value of set and rotate: --file, else --stdin (the command's rows of
// them), else the third argument.
base::Result<std::string> ReadSecretValue(const Invocation& inv, const StringFlag& file_flag,
                                          const BoolFlag& stdin_flag) {
  // --file wins over --stdin and over a value argument; the file's bytes, at most 16 << 20 (16
  // MiB), are returned untouched, trailing newline included.
  if (const std::string& file = inv.Get(file_flag); !file.empty())
    return base::ReadFileLimited(file, 16 << 20);
  if (inv.Get(stdin_flag)) {
    KELTO_TRY_ASSIGN(std::string v, ReadAllStdin(inv.ctx()));
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // A third positional argument exists only when the command accepts up to three, as set and
  // rotate do with Args::Range(2, 3).
  if (inv.args().size() >= 3) return inv.arg(2);
  return base::Fail(
      "no value given \u2014 pass it as an argument, or use --file or --stdin to keep it out of "
      "your shell history");
}

// Backups carry values as JSON text, so `secret export` refuses a value that
// is not UTF-8: say so when it is stored rather than at the next export.
void WarnIfNotText(const Invocation& inv, std::string_view value) {
  // Runs after the value is stored, so an invalid value is still kept and the warning only reports
  // that it cannot go into a backup.
  if (base::ValidUTF8(value)) return;
  inv.Log(fmt::format(
      "warning: {} for {} is not UTF-8 text: it is stored, but \"{} secret export\" cannot "
      "carry it into a backup",
      inv.arg(1), inv.arg(0), kCommandWord));
}

// An empty device name is the global scope, shown as "all devices".
std::string ScopeText(const std::string& device) {
  return device.empty() ? "all devices" : "device " + device;
}

std::string LocalTime(const base::Time& t, const char* layout) {
  return base::FormatTime(t.Local(), layout);
}

// The passphrase for backups: KELTO_BACKUP_KEY as given, when not blank.
base::Result<std::string> BackupPassphrase(std::string_view purpose) {
  // Only the blank check uses a trimmed copy; the returned passphrase keeps its surrounding
  // spaces, so " pw " and "pw" are different keys.
  std::string pass = base::Getenv("KELTO_BACKUP_KEY");
  if (base::TrimSpace(pass).empty())
    return base::Errorf("set KELTO_BACKUP_KEY to the passphrase this backup {}", purpose);
  return pass;
}

// ---------------------------------------------------------------- handlers

base::Status Set(Invocation& inv) {
  KELTO_TRY_ASSIGN(secrets::Store st, OpenSecrets());
  KELTO_TRY_ASSIGN(std::string value, ReadSecretValue(inv, kSetFileFlag, kSetStdinFlag));
  std::optional<base::Time> expiry;
  if (const std::string& expires = inv.Get(kExpiresInFlag); !expires.empty()) {
    // A bad duration fails the command before anything is stored, with the error tagged
    // "--expires-in".
    auto d = base::ParseDuration(expires);
    if (!d) return base::Wrap(d.error(), "--expires-in");
    // The expiry is an absolute UTC time: "720h" parsed now means thirty days from this moment.
    expiry = base::Time::Now().UTC().Add(*d);
  }
  const std::string& device = inv.Get(kSetDeviceFlag);
  // The value is stored before the UTF-8 warning, so a failed store never prints the warning.
  KELTO_TRY(st.Set(inv.arg(0), inv.arg(1), value, device, expiry));
  WarnIfNotText(inv, value);
  return inv.Write(
      fmt::format("Stored {} for {} ({}).\n", inv.arg(1), inv.arg(0), ScopeText(device)));
}

base::Status ListSecrets(Invocation& inv) {
  KELTO_TRY_ASSIGN(secrets::Store st, OpenSecrets());
  // The optional first argument narrows the list to one agent.
  auto list = st.List(inv.ArgOr(0));
  // JSON output prints the list as it is, even when empty, and skips the hint below.
  if (inv.Json()) return inv.PrintJSONList(list, [](const auto& s) { return secrets::ToJson(s); });
  if (list.empty())
    return inv.Write(fmt::format(
        "No secrets stored. Add one:\n  {} secret set <agent> <KEY> --stdin\n", kCommandWord));
  // Widths start at the header lengths (5 for AGENT, 3 for KEY, 5 for SCOPE) and grow to the
  // longest value; an agent named "my-agent" widens the first column to 8.
  size_t wa = 5, wk = 3, ws = 5;
  for (const auto& s : list) {
    wa = std::max(wa, s.agent.size());
    wk = std::max(wk, s.key.size());
    ws = std::max(ws, s.Scope().size());
  }
  auto row = [&](std::string_view a, std::string_view k, std::string_view sc, std::string_view v,
                 std::string_view last) {
    // The version is right-aligned in 7 columns, the length of the "VERSION" header.
    return fmt::format("  {:<{}}  {:<{}}  {:<{}}  {:>7}  {}\n", a, wa, k, wk, sc, ws, v, last);
  };
  std::string out = row("AGENT", "KEY", "SCOPE", "VERSION", "UPDATED");
  base::Time now = base::Time::Now();
  for (const auto& s : list) {
    std::string last = LocalTime(s.updated_at, "%Y-%m-%d %H:%M");
    // Expiry is checked first, so an expired secret shows "(expired)" instead of its date.
    if (s.Expired(now)) {
      last += "  (expired)";
    } else if (s.expires_at) {
      last += fmt::format("  (expires {})", LocalTime(*s.expires_at, "%Y-%m-%d"));
    }
    out += row(s.agent, s.key, s.Scope(), std::to_string(s.version), last);
  }
  return inv.Write(out);
}

base::Status Rotate(Invocation& inv) {
  KELTO_TRY_ASSIGN(secrets::Store st, OpenSecrets());
  KELTO_TRY_ASSIGN(std::string value, ReadSecretValue(inv, kRotateFileFlag, kRotateStdinFlag));
  // Rotate sets no new expiry; the grace period printed below is secrets::kDefaultGrace, not a
  // value taken from the command line.
  KELTO_TRY(st.Rotate(inv.arg(0), inv.arg(1), value, inv.Get(kRotateDeviceFlag)));
  WarnIfNotText(inv, value);
  return inv.Write(fmt::format("Rotated {} for {}. The previous value stays valid for {}.\n",
                               inv.arg(1), inv.arg(0),
                               base::FormatDuration(secrets::kDefaultGrace)));
}

base::Status RemoveSecret(Invocation& inv) {
  KELTO_TRY_ASSIGN(secrets::Store st, OpenSecrets());
  // A missing entry is not a store failure; it comes back as false and is turned into an error
  // here so the command fails.
  KELTO_TRY_ASSIGN(bool removed, st.Remove(inv.arg(0), inv.arg(1), inv.Get(kRemoveDeviceFlag)));
  if (!removed)
    return base::Errorf("no secret {} for agent {} in that scope", inv.arg(1), inv.arg(0));
  return inv.Write(fmt::format("Removed {} for {}.\n", inv.arg(1), inv.arg(0)));
}

base::Status ExportSecrets(Invocation& inv) {
  // The passphrase is checked before the store is opened, so a missing KELTO_BACKUP_KEY fails
  // without touching the home directory.
  KELTO_TRY_ASSIGN(std::string pass, BackupPassphrase("should be encrypted with"));
  KELTO_TRY_ASSIGN(secrets::Store st, OpenSecrets());
  KELTO_TRY_ASSIGN(std::string backup, st.Export(inv.ArgOr(0), pass));
  const std::string& output = inv.Get(kExportSecretsOutputFlag);
  // Without -o the ciphertext goes to standard output and no status line is logged.
  if (output.empty()) return inv.Write(backup);
  // A failed write never leaves a truncated backup where an earlier one
  // stood; a device or pipe is written in place.
  KELTO_TRY(base::WriteOutputFile(output, backup, 0600));
  // Logged rather than written, so the confirmation stays apart from the command's output.
  inv.Log(fmt::format("Wrote {}", output));
  return {};
}

base::Status ImportSecrets(Invocation& inv) {
  KELTO_TRY_ASSIGN(std::string pass, BackupPassphrase("was encrypted with"));
  // The backup file is read up to 256 << 20 bytes (256 MiB), after the passphrase check.
  KELTO_TRY_ASSIGN(std::string data, base::ReadFileLimited(inv.arg(0), 256 << 20));
  KELTO_TRY_ASSIGN(secrets::Store st, OpenSecrets());
  // The count reported is the number the store says it imported.
  KELTO_TRY_ASSIGN(int n, st.Import(data, pass));
  return inv.Write(fmt::format("Imported {} secret(s).\n", n));
}

base::Status CheckSecrets(Invocation& inv) {
  const std::string& target = inv.arg(0);
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  // A folder is read in place; anything else names a unit of the local
  // unit store.
  manifest::Manifest m;
  // An existing folder is loaded as a manifest directly; a missing path or a file falls through to
  // ref resolution.
  if (base::IsDir(target)) {
    KELTO_TRY_ASSIGN(m, manifest::Load(target));
  } else {
    KELTO_TRY_ASSIGN(unit::Resolved resolved, unit::Resolve(inv.ctx(), home, target));
    m = std::move(resolved.manifest);
  }
  std::string ref = m.name + ":" + m.version;
  // Returns early only when both lists are empty; a unit with config alone still gets the report.
  if (m.secrets.empty() && m.config.empty())
    return inv.Write(fmt::format("{} declares no secrets or config.\n", ref));
  KELTO_TRY_ASSIGN(secrets::Store st, secrets::Open(home));
  std::vector<std::string> names;
  for (const auto& s : m.secrets) names.push_back(s.name);
  // Looks up only the declared secret names, for the agent named by the manifest, within the
  // --device scope when given.
  KELTO_TRY_ASSIGN(secrets::EnvResult found,
                   st.Env(m.name, inv.Get(kCheckDeviceFlag), names, base::Duration::zero()));

  std::string out = fmt::format("{}\n\nSecrets:\n", ref);
  std::vector<std::string> missing_required;
  for (const auto& s : m.secrets) {
    // Presence is only whether the lookup returned that name; the value itself is never printed.
    bool present = found.found.count(s.name) > 0;
    std::string status = present      ? "present"
                         : s.required ? "MISSING (required)"
                                      : "missing (optional)";
    if (!present && s.required) missing_required.push_back(s.name);
    // A secret with a mount path is delivered as a file, otherwise through its environment
    // variable name.
    std::string target_text = s.mount_path.empty() ? "env " + s.EnvName() : "file " + s.mount_path;
    out += fmt::format("  {:<24} {:<20} \u2192 {}\n", s.name, status, target_text);
  }
  if (!m.config.empty()) {
    out += "\nConfig:\n";
    for (const auto& c : m.config) {
      out += fmt::format("  {:<24} {:<20} \u2192 env {}\n", c.name,
                         c.default_value.empty() ? "(no default)" : c.default_value, c.EnvName());
    }
  }
  // The full table is written before the error, so missing secrets are shown even though the
  // command fails.
  KELTO_TRY(inv.Write(out));
  // For example, two missing required secrets A and B give "2 required secret(s) missing: A, B".
  if (!missing_required.empty())
    return base::Errorf("{} required secret(s) missing: {}", missing_required.size(),
                        base::Join(missing_required, ", "));
  return {};
}

base::Status Audit(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  // Printed as the entries are read, a few dozen kilobytes at a time, so
  // that even --limit 0 on a long log holds little in memory.
  constexpr size_t kFlushBytes = 64 << 10;
  std::string out;
  size_t n = 0;
  // The buffer is cleared even when the write fails, and the write's status is returned.
  auto flush = [&]() -> base::Status {
    base::Status st = inv.Write(out);
    out.clear();
    return st;
  };
  // The optional agent argument filters the log, and a failed flush inside the callback returns
  // its error.
  KELTO_TRY(secrets::EachAudit(home, inv.ArgOr(0), static_cast<int>(inv.Get(kLimitFlag)),
                               [&](const secrets::AuditEntry& e) -> base::Status {
                                 if (inv.Json()) {
                                   // An element of an array indented by two spaces.
                                   std::string item = base::ToJSON(secrets::ToJson(e), 2);
                                   // The first entry opens the array and later ones are preceded
                                   // by a comma; each entry's own lines get two more spaces.
                                   out += n == 0 ? "[\n  " : ",\n  ";
                                   out += base::ReplaceAll(item, "\n", "\n  ");
                                 } else {
                                   // The header is added before the first entry only, so an empty
                                   // log prints no header.
                                   if (n == 0)
                                     out += fmt::format("{:<20} {:<8} {:<20} {:<14} {}\n", "WHEN",
                                                        "OP", "AGENT", "DEVICE", "KEY");
                                   out += fmt::format(
                                       "{:<20} {:<8} {:<20} {:<14} {}\n",
                                       LocalTime(e.time, "%Y-%m-%d %H:%M:%S"), e.op, e.agent,
                                       e.device.empty() ? "\u2014" : e.device, e.key);
                                 }
                                 ++n;
                                 // Writes whenever the buffer reaches 64 << 10 bytes (64 KiB);
                                 // smaller remainders wait for the final flush.
                                 if (out.size() >= kFlushBytes) return flush();
                                 return {};
                               }));
  if (inv.Json()) {
    // JSON output with no entries is "null", not an empty array.
    out += n == 0 ? "null\n" : "\n]\n";
  } else if (n == 0) {
    out += "No secret access recorded.\n";
  }
  // Writes whatever is left, including the closing bracket or the empty-log message.
  return flush();
}

// ---------------------------------------------------------------- rows

constexpr Flag kSetFlags[] = {
    kSetDeviceFlag,
    kSetFileFlag,
    kSetStdinFlag,
    kExpiresInFlag,
};
constexpr Flag kRotateFlags[] = {
    kRotateDeviceFlag,
    kRotateFileFlag,
    kRotateStdinFlag,
};
// Only --device changes remove; it picks the scope whose entry is deleted.
constexpr Flag kRemoveFlags[] = {kRemoveDeviceFlag};
constexpr Flag kExportSecretsFlags[] = {kExportSecretsOutputFlag};
constexpr Flag kCheckSecretsFlags[] = {kCheckDeviceFlag};
// Audit is the only secret command with its own --limit; JSON output comes from the shared
// JsonFlag.
constexpr Flag kAuditFlags[] = {
    JsonFlag(),
    kLimitFlag,
};

// Set and rotate take two or three arguments because the value may come from --file or --stdin
// instead.
constexpr Command kSecretCommands[] = {
    {.use = "set <agent> <KEY> [value]",
     .short_help = "Store a secret for an agent",
     .long_help = "Set stores or replaces a secret.\n\n"
                  "  kelto secret set my-agent OPENAI_API_KEY sk-proj-XXXXXXXXXXXXXXXX\n"
                  "  kelto secret set my-agent OPENAI_API_KEY --stdin < key.txt\n"
                  "  kelto secret set my-agent SSL_CERT --file ./cert.pem\n"
                  "  kelto secret set my-agent API_KEY sk-XXXXXXXXXXXXXXXX --device kiosk-01\n\n"
                  "A device-scoped secret overrides the global one of the same name on that\n"
                  "device, which is how one fleet ships per-site credentials.",
     .args = Args::Range(2, 3),
     .flags = kSetFlags,
     .run = Set},
    {.use = "list [agent]",
     .aliases = "ls",
     .short_help = "List stored secrets, without their values",
     .args = Args::Max(1),
     .flags = kJsonOnlyFlags,
     .run = ListSecrets},
    {.use = "rotate <agent> <KEY> [value]",
     .short_help = "Replace a secret, keeping the old value valid briefly",
     .long_help = "Rotate replaces a value while the previous one stays accepted for a\n"
                  "grace period (default 5 minutes), so an agent already holding the old\n"
                  "value does not fail mid-request.\n\n"
                  "During the grace period the previous value is also offered to the agent as\n"
                  "<KEY>_PREVIOUS, so it can accept either.",
     .args = Args::Range(2, 3),
     .flags = kRotateFlags,
     .run = Rotate},
    {.use = "remove <agent> <KEY>",
     .aliases = "rm",
     .short_help = "Delete a secret",
     .args = Args::Exact(2),
     .flags = kRemoveFlags,
     .run = RemoveSecret},
    {.use = "export [agent]",
     .short_help = "Write an encrypted backup",
     .long_help = "Export writes a passphrase-encrypted backup, readable on another\n"
                  "machine that does not have this machine's master key.\n\n"
                  "The passphrase comes from KELTO_BACKUP_KEY. Output goes to a file with -o,\n"
                  "or to stdout \u2014 it is ciphertext either way, never plaintext.",
     .args = Args::Max(1),
     .flags = kExportSecretsFlags,
     .run = ExportSecrets},
    {.use = "import <file>",
     .short_help = "Restore an encrypted backup",
     .args = Args::Exact(1),
     .run = ImportSecrets},
    {.use = "check <ref|dir>",
     .short_help = "Report whether a unit's declared secrets are present",
     .long_help =
         "Check resolves what a unit declares against what is stored, and says\n"
         "which required secrets are missing \u2014 before a run fails halfway through.\n\n"
         "It reports presence only. Values are never printed.",
     .args = Args::Exact(1),
     .flags = kCheckSecretsFlags,
     .run = CheckSecrets},
    {.use = "audit [agent]",
     .short_help = "Show the secret access log",
     .args = Args::Max(1),
     .flags = kAuditFlags,
     .run = Audit},
};

}  // namespace

// A group with children and no run function; the long help is only shown to the user.
extern const Command kSecretCmd{
    .use = "secret",
    .short_help = "Store an agent's credentials outside its unit file",
    .long_help =
        "Secrets keeps credentials out of the artifact.\n\n"
        "A unit is meant to be committed and pushed to a registry, so a key inside\n"
        "it is a key in git history. The unit declares only that it needs one; the\n"
        "value lives here, encrypted, on the machine that runs the agent.\n\n"
        "Values are encrypted with a master key at $KELTOVAN_HOME/master.key,\n"
        "generated on first use, or taken from KELTO_MASTER_KEY. Every access is\n"
        "recorded in $KELTOVAN_HOME/audit.log by key name \u2014 never by value.",
    .children = kSecretCommands,
};

}  // namespace kelto::cmd
