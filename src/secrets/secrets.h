#pragma once

// The encrypted secret store of one home directory, and the injection of a
// unit's declared secrets and configuration into its child processes.
//
// Files under the home root: master.key (the store key, 0600, written once),
// secrets.json (the records, 0600, rewritten whole), audit.log (one line per
// access, by key name only; rotated into audit.log.1 at kAuditRotateBytes),
// and secrets.json.lock (the lock every change of
// secrets.json is made under, so processes never undo each other's changes).
//
// Values are sealed with AES-256-GCM under the store key and never reach the
// audit log. A Store is used by one process; its methods are serialised by
// an internal mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "layout/layout.h"

namespace kelto::manifest {
struct Manifest;
}

namespace kelto::secrets {

// The grace a rotated value stays offered for when callers pass zero.
inline constexpr base::Duration kDefaultGrace = std::chrono::minutes(5);

// One stored secret, identified by (agent, device, key).
struct Secret {
  std::string agent;   // the unit manifest name it belongs to
  std::string device;  // the device identity it is scoped to; empty: all devices
  std::string key;     // the environment-variable name it is injected under
  std::string value;   // the sealed current value (empty in List copies)
  int64_t version = 0;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> expires_at;
  std::string previous;  // the sealed value the last rotation replaced
  std::optional<base::Time> rotated_at;

  // Whether expires_at is set and the current time is strictly after it.
  bool Expired() const;
  bool Expired(const base::Time& now) const;
  // "device <device>" for a scoped secret, else "all devices".
  std::string Scope() const;

  // The record as secrets.json holds it: times in UTC, optional keys left
  // out when empty.
  template <typename V>
  void Fields(V& v) {
    using base::kOmitEmpty, base::kUtc;
    v("agent", agent);
    v("device", device, kOmitEmpty);
    v("key", key);
    v("value", value);
    v("version", version);
    v("created_at", created_at, kUtc);
    v("updated_at", updated_at, kUtc);
    v("expires_at", expires_at, kOmitEmpty | kUtc);
    v("previous", previous, kOmitEmpty);
    v("rotated_at", rotated_at, kOmitEmpty | kUtc);
  }

  bool operator==(const Secret&) const = default;
};

// The record as secrets.json holds it, and back: a field of the wrong kind
// fails "secret record: \"<key>\" must be <kind>", unknown keys are
// ignored, and times read back in UTC.
base::Json ToJson(const Secret& s);
base::Result<Secret> SecretFromJson(const base::Json& j);

// A secret ready for injection.
struct Resolved {
  std::string key;
  std::string value;     // plaintext
  std::string previous;  // plaintext of the previous value during the grace; else empty
};

// What Env found: the resolved secrets by key, and the keys that are not
// stored or have expired, in the order asked.
struct EnvResult {
  std::map<std::string, Resolved> found;
  std::vector<std::string> missing;
};

// One audit line as read back.
struct AuditEntry {
  base::Time time;
  std::string op;
  std::string agent;
  std::string device;  // empty for "-"
  std::string key;

  template <typename V>
  void Fields(V& v) {
    v("time", time);
    v("op", op);
    v("agent", agent);
    v("device", device, base::kOmitEmpty);
    v("key", key);
  }
};
// {"time", "op", "agent", "device" (left out when empty), "key"}.
base::Json ToJson(const AuditEntry& e);

// The folder Inject makes for mounted secrets lies in the system's temporary
// folder, mode 0700, named "kelto-secrets-<pid>.<start>-XXXXXX" after the
// process that made it (platform::OwnedTemp::kSecrets), so that what a run
// killed before its clean-up left behind is removed by the next command
// that opens the home directory (platform::SweepOwnedTemp).

// What Inject hands a unit's child processes. Move-only; Close (also run by
// the destructor) removes the secret files it wrote.
class Injection {
 public:
  Injection() = default;
  Injection(Injection&& o) noexcept;
  Injection& operator=(Injection&& o) noexcept;
  Injection(const Injection&) = delete;
  Injection& operator=(const Injection&) = delete;
  ~Injection();

  // "NAME=value" entries: one per config entry, then the secrets' entries,
  // each group in manifest order.
  std::vector<std::string> env;
  // Paths of the files written for mounted secrets, in manifest order.
  std::vector<std::string> files;
  // Names of optional secrets that are not stored or have expired.
  std::vector<std::string> missing;

  // Removes every file written (failures ignored), then the temporary
  // folder Inject made itself. A second call removes nothing; env, files
  // and missing stay as they were.
  void Close();

 private:
  friend class Store;
  std::vector<std::string> cleanup_;
  std::string owned_dir_;
};

// The open secret store of one home directory.
class Store {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // Stores or replaces the secret of (agent, device, key). `expiry` absent:
  // never expires (an earlier expiry is removed). Fails with "agent is
  // required", "secret key is required", the key-name message, or when the
  // agent or device holds control characters or is not UTF-8 text.
  base::Status Set(std::string_view agent, std::string_view key, std::string_view value,
                   std::string_view device, std::optional<base::Time> expiry);
  // Replaces the value of exactly that scope, keeping the old one as
  // previous. Fails with "no secret <key> for agent <agent>".
  base::Status Rotate(std::string_view agent, std::string_view key, std::string_view value,
                      std::string_view device);
  // Deletes the secret of exactly that scope; false when there was none.
  base::Result<bool> Remove(std::string_view agent, std::string_view key, std::string_view device);
  // Copies of one agent's records (all agents for ""), values blanked,
  // sorted by agent, key, device.
  std::vector<Secret> List(std::string_view agent) const;
  // Resolves `keys` for the agent on the device (device-scoped records win
  // over the global one). A grace of zero or less means 5 minutes. Records
  // an "inject" audit line per secret found. Fails with "secret <key>: ..."
  // when a stored value does not open.
  base::Result<EnvResult> Env(std::string_view agent, std::string_view device,
                              const std::vector<std::string>& keys, base::Duration grace);
  // A passphrase-sealed backup of one agent's secrets (all for ""), in the
  // "keltovan-secrets-v2" form. Fails with "no secrets to export", and for a
  // value that is not UTF-8 text (a backup holds values as JSON text).
  base::Result<std::string> Export(std::string_view agent, std::string_view passphrase);
  // Merges a backup (v1 or v2) into the store, replacing records of the same
  // scope whole; gives the number of records the backup held. Every record
  // is checked like Set's input first; one bad record refuses the backup.
  base::Result<int> Import(std::string_view data, std::string_view passphrase);
  // Environment entries and files for a unit's declared config and secrets.
  // `device` scopes the lookup; `grace` goes to Env; an empty `mount_dir`
  // makes a private "kelto-secrets-*" folder for mounted secrets. Fails with
  // "<ref> requires N secret(s) that are not stored: ..." when required
  // secrets are missing. Every value is handed over whole or not at all: a
  // value bound for the environment that holds a NUL byte or is longer than
  // an entry may be (platform::kMaxEnvEntryBytes) fails ("secret <name>
  // holds a NUL byte, which an environment variable cannot carry; give it a
  // mount_path to have it as a file", "config <name> holds N bytes, more
  // than ..."), while a mounted file carries any value; a previous value
  // that cannot be carried is not offered.
  base::Result<Injection> Inject(const manifest::Manifest& m, std::string_view device,
                                 base::Duration grace, const std::string& mount_dir);

  const std::string& root() const { return root_; }

 private:
  friend base::Result<Store> Open(const layout::Home& home);
  friend base::Result<Store> OpenRoot(const std::string& root);
  Store() : mu_(std::make_unique<std::mutex>()) {}

  base::Status Mutate(const std::function<base::Status(std::vector<Secret>&)>& change);
  base::Result<std::string> Seal(std::string_view plaintext) const;
  base::Result<std::string> OpenValue(std::string_view sealed) const;
  void Audit(std::string_view op, std::string_view agent, std::string_view device,
             std::string_view key) const;

  std::unique_ptr<std::mutex> mu_;
  std::string root_;
  std::string key_;
  std::vector<Secret> secrets_;
};

// Opens the secret store of a home directory: obtains the store key (KELTO_MASTER_KEY, else
// master.key, created once on first use) and reads secrets.json.
base::Result<Store> Open(const layout::Home& home);
// The same for a home root path.
base::Result<Store> OpenRoot(const std::string& root);

// The audit log is rotated once it holds this many bytes: audit.log becomes
// audit.log.1 (replacing the one before), and a new audit.log begins.
inline constexpr uint64_t kAuditRotateBytes = 64 << 20;

// Hands `each` the audit log's entries, newest first, of one agent (all for
// ""), at most `limit` when positive: audit.log read from its end, then
// audit.log.1. Reads backwards in blocks, holding no more than a block and
// a line at a time, and stops once `limit` entries were handed over; lines
// that are not entries (and any longer than 64 KiB, which Audit never
// writes) are skipped. Needs no store key. A missing file counts as empty;
// `each`'s error stops the reading and is returned.
base::Status EachAudit(const layout::Home& home, std::string_view agent, int limit,
                       const std::function<base::Status(const AuditEntry&)>& each);
// The same entries as a list.
base::Result<std::vector<AuditEntry>> Audit(const layout::Home& home, std::string_view agent,
                                            int limit);

// Paths under a home root.
std::string Path(std::string_view root);       // secrets.json
std::string KeyPath(std::string_view root);    // master.key
std::string AuditPath(std::string_view root);  // audit.log

}  // namespace kelto::secrets
