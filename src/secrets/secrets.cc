#include "secrets/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/fs.h"
#include "platform/random_access_file.h"

namespace kelto::secrets {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kSaltSize = 16;
constexpr int kBackupIterations = 600000;
constexpr std::string_view kHeaderV1 = "keltovan-secrets-v1";
constexpr std::string_view kHeaderV2 = "keltovan-secrets-v2";
// Bounds of what is read back: the key file holds one base64 line, the store
// and the audit log grow with use.
constexpr uint64_t kMaxKeyFileBytes = 64 << 10;
constexpr uint64_t kMaxStoreBytes = 64 << 20;
// The audit log is read backwards in blocks of this size; a line longer
// than kMaxAuditLine is no line Audit wrote.
constexpr size_t kAuditBlock = 64 << 10;
constexpr size_t kMaxAuditLine = 64 << 10;

std::string LockPath(std::string_view root) {
  return layout::Home{std::string(root)}.SecretsLockPath();
}

// The store key: SHA-256 of KELTO_MASTER_KEY when it is set (not blank),
// else the content of master.key, generated once. Two processes that start
// together both end up with the key file that was linked into place first.
base::Result<std::string> MasterKey(const std::string& root) {
  std::string env = base::Getenv("KELTO_MASTER_KEY");
  if (!base::TrimSpace(env).empty()) return crypto::Sha256Raw(env);
  std::string path = KeyPath(root);
  auto text = base::ReadRegularFile(path, kMaxKeyFileBytes);
  if (!text && text.error().Is(base::Code::kNotFound)) {
    KELTO_TRY_ASSIGN(std::string fresh, crypto::RandomBytes(kKeySize));
    KELTO_TRY(base::MakeDirs(base::DirPath(path), 0755));
    auto written = base::WriteFileExclusive(path, base::Base64Encode(fresh) + "\n", 0600);
    if (written) return fresh;
    if (!written.error().Is(base::Code::kExists)) return base::Unexpected(written.error());
    text = base::ReadRegularFile(path, kMaxKeyFileBytes);  // another process won: use its key
  }
  if (!text) return base::Unexpected(text.error());
  auto key = base::Base64Decode(base::TrimSpace(*text));
  if (!key || key->size() != kKeySize)
    return base::Errorf(
        "{} is not a valid master key; move it aside to generate a new one (every stored "
        "secret becomes unreadable)",
        path);
  return *key;
}

// Names that end up in audit lines must not hold control characters, which
// would let a name forge lines or columns of the log.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Names are stored as JSON text, which cannot hold bytes that are not
// UTF-8: such a name would come back changed and never match again.
base::Status ValidText(std::string_view value, std::string_view what) {
  if (HasControl(value))
    return base::Errorf("{} {} must not contain control characters", what, base::Quote(value));
  if (!base::ValidUTF8(value))
    return base::Errorf("{} {} must be UTF-8 text", what, base::Quote(value));
  return {};
}

base::Status ValidName(std::string_view value, std::string_view what) {
  if (base::TrimSpace(value).empty()) return base::Errorf("{} is required", what);
  return ValidText(value, what);
}

base::Status ValidDevice(std::string_view device) { return ValidText(device, "device"); }

base::Status ValidKey(std::string_view key) {
  if (key.empty()) return base::Fail("secret key is required");
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok)
      return base::Errorf(
          "secret key {} must be a valid environment variable name (letters, digits, "
          "underscore; not starting with a digit) \u2014 it is injected as one",
          base::Quote(key));
  }
  return {};
}

base::Status ValidScope(std::string_view agent, std::string_view key, std::string_view device) {
  KELTO_TRY(ValidName(agent, "agent"));
  KELTO_TRY(ValidKey(key));
  return ValidDevice(device);
}

// Position of the record of exactly (agent, device, key), or -1.
int Index(const std::vector<Secret>& all, std::string_view agent, std::string_view device,
          std::string_view key) {
  for (size_t i = 0; i < all.size(); ++i) {
    const Secret& s = all[i];
    if (s.agent == agent && s.device == device && s.key == key) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::vector<Secret>> Load(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxStoreBytes);
  if (!text) {
    if (text.error().Is(base::Code::kNotFound)) return std::vector<Secret>{};
    return base::Unexpected(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Wrap(doc.error(), path);
  std::vector<Secret> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return base::Errorf("{}: not a JSON array of secret records", path);
  for (const auto& item : *doc) {
    auto s = SecretFromJson(item);
    if (!s) return base::Wrap(s.error(), path);
    out.push_back(std::move(*s));
  }
  return out;
}

base::Status Save(const std::string& path, const std::vector<Secret>& all) {
  base::Json arr = base::Json::array();
  for (const auto& s : all) arr.push_back(ToJson(s));
  return base::WriteFileAtomic(path, base::ToJSON(arr, 2), 0600, base::Sync::kYes);
}

// The message Go-style decoders give for bad base64: the offset of the first
// byte that is not part of the alphabet.
std::string Base64Problem(std::string_view text) {
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) break;
  }
  if (i < text.size() && text[i] == '=') i = text.size() % 4 == 0 ? text.size() : i;
  return fmt::format("illegal base64 data at input byte {}", std::min(i, text.size()));
}

base::Result<std::string> OptString(const base::Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("secret record: \"{}\" must be a string", name);
  return it->get<std::string>();
}

// The record decoder's error ("<key>: expected a string", "<key>: <cause>")
// in the words secrets.json has always been refused with.
base::Error RecordError(const base::Error& e) {
  const std::string& text = e.message();
  size_t colon = text.find(": ");
  if (colon == std::string::npos) return base::Error("secret record: " + text);
  std::string key = text.substr(0, colon);
  std::string_view rest = std::string_view(text).substr(colon + 2);
  if (rest.starts_with("expected "))
    return base::Error(fmt::format("secret record: \"{}\" must be {}", key,
                                   rest.substr(sizeof("expected ") - 1)));
  return base::Error(fmt::format("secret record: \"{}\": {}", key, rest));
}

std::string AuditColumn(std::string_view s) { return s.empty() ? "-" : std::string(s); }

// Hands `line` each line of the file at `path`, last first, without their
// line breaks; empty lines and lines longer than kMaxAuditLine are passed
// over. `line` answers whether to go on. A missing file has no lines.
base::Status EachLineFromEnd(const std::string& path,
                             const std::function<base::Result<bool>(std::string_view)>& line) {
  auto file = platform::RandomAccessFile::Open(path);
  if (!file) {
    if (file.error().Is(base::Code::kNotFound)) return {};
    return base::Unexpected(file.error());
  }
  std::string block(kAuditBlock, '\0');
  // The end of a line whose start lies in blocks not read yet.
  std::string rest;
  bool too_long = false;  // the line being gathered is past kMaxAuditLine
  auto hand = [&](std::string_view text) -> base::Result<bool> {
    if (too_long || text.empty()) return true;
    return line(text);
  };
  for (uint64_t at = file->size(); at > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(at, kAuditBlock));
    at -= n;
    if (!file->ReadAt(at, n, block.data()))
      return base::Fail("read " + path + ": the file was cut shorter while it was read");
    std::string_view chunk(block.data(), n);
    for (size_t end = chunk.size(); end > 0;) {
      size_t nl = chunk.rfind('\n', end - 1);
      if (nl == std::string_view::npos) {
        // No line starts in what is left of this block.
        if (!too_long) {
          rest.insert(0, chunk.substr(0, end));
          if (rest.size() > kMaxAuditLine) {
            too_long = true;
            rest.clear();
          }
        }
        break;
      }
      std::string whole = std::string(chunk.substr(nl + 1, end - nl - 1)) + rest;
      rest.clear();
      if (whole.size() > kMaxAuditLine) too_long = true;
      KELTO_TRY_ASSIGN(bool more, hand(whole));
      too_long = false;
      if (!more) return {};
      end = nl;
    }
  }
  KELTO_TRY(hand(rest));
  return {};
}

// Moves a full audit log aside (replacing the older one) so that the next
// line starts a new one. Under a lock of the log itself: of processes that
// find it full at once, one moves it and the others then find the new one.
// Failures are ignored, as the log never fails an operation.
void RotateAuditIfFull(const layout::Home& home) {
  const std::string path = home.AuditLogPath();
  auto info = base::Stat(path);
  if (!info || info->size < kAuditRotateBytes) return;
  auto lock = platform::FileLock::Acquire(path, platform::FileLock::Wait::kYes);
  if (!lock) return;
  info = base::Stat(path);
  if (info && info->size >= kAuditRotateBytes) (void)base::Rename(path, home.OlderAuditLogPath());
}

}  // namespace

std::string Path(std::string_view root) { return layout::Home{std::string(root)}.SecretsPath(); }
std::string KeyPath(std::string_view root) {
  return layout::Home{std::string(root)}.MasterKeyPath();
}
std::string AuditPath(std::string_view root) {
  return layout::Home{std::string(root)}.AuditLogPath();
}

bool Secret::Expired() const { return Expired(base::Time::Now()); }
bool Secret::Expired(const base::Time& now) const { return expires_at && now > *expires_at; }

std::string Secret::Scope() const { return device.empty() ? "all devices" : "device " + device; }

base::Json ToJson(const Secret& s) { return base::EncodeJson(s); }

base::Result<Secret> SecretFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("secret record: not a JSON object");
  // Whole numbers only: a version written with a fraction part is refused
  // even when the fraction is zero.
  if (auto it = j.find("version"); it != j.end() && it->is_number_float())
    return base::Fail("secret record: \"version\" must be an integer");
  Secret s;
  if (auto st = base::DecodeJson(j, &s); !st) return base::Unexpected(RecordError(st.error()));
  s.created_at = s.created_at.UTC();
  s.updated_at = s.updated_at.UTC();
  if (s.expires_at) s.expires_at = s.expires_at->UTC();
  if (s.rotated_at) s.rotated_at = s.rotated_at->UTC();
  return s;
}

base::Json ToJson(const AuditEntry& e) { return base::EncodeJson(e); }

base::Result<Store> OpenRoot(const std::string& root) {
  Store s;
  s.root_ = root;
  KELTO_TRY_ASSIGN(s.key_, MasterKey(root));
  KELTO_TRY_ASSIGN(s.secrets_, Load(Path(root)));
  return s;
}

base::Result<Store> Open(const layout::Home& home) { return OpenRoot(home.root); }

base::Result<std::string> Store::Seal(std::string_view plaintext) const {
  KELTO_TRY_ASSIGN(std::string nonce, crypto::RandomBytes(kNonceSize));
  KELTO_TRY_ASSIGN(std::string sealed, crypto::AesGcmSeal(key_, nonce, plaintext));
  return base::Base64Encode(nonce + sealed);
}

base::Result<std::string> Store::OpenValue(std::string_view sealed) const {
  auto raw = base::Base64Decode(sealed);
  if (!raw) return base::Fail("stored value is not valid base64");
  if (raw->size() < kNonceSize) return base::Fail("stored value is too short to be encrypted");
  auto plain = crypto::AesGcmOpen(key_, std::string_view(*raw).substr(0, kNonceSize),
                                  std::string_view(*raw).substr(kNonceSize));
  if (!plain)
    return base::Fail(
        "decrypt failed \u2014 the master key does not match the one these secrets were "
        "written with");
  return *plain;
}

void Store::Audit(std::string_view op, std::string_view agent, std::string_view device,
                  std::string_view key) const {
  std::string line =
      fmt::format("{}\t{}\t{}\t{}\t{}\n", base::FormatRFC3339(base::Time::Now().UTC()), op,
                  AuditColumn(agent), AuditColumn(device), key);
  RotateAuditIfFull(layout::Home{root_});
  (void)base::AppendFile(AuditPath(root_), line, 0600);  // the log never fails an operation
}

// Applies `change` to the records as they are on disk now, under the
// store's lock file, and writes them back. On success the cache holds what
// was written; on failure the file keeps its earlier content.
base::Status Store::Mutate(const std::function<base::Status(std::vector<Secret>&)>& change) {
  KELTO_TRY_ASSIGN(auto lock,
                   platform::FileLock::Acquire(LockPath(root_), platform::FileLock::Wait::kYes));
  KELTO_TRY_ASSIGN(std::vector<Secret> current, Load(Path(root_)));
  secrets_ = current;
  KELTO_TRY(change(current));
  KELTO_TRY(Save(Path(root_), current));
  secrets_ = std::move(current);
  return {};
}

base::Status Store::Set(std::string_view agent, std::string_view key, std::string_view value,
                        std::string_view device, std::optional<base::Time> expiry) {
  KELTO_TRY(ValidScope(agent, key, device));
  std::lock_guard<std::mutex> guard(*mu_);
  KELTO_TRY_ASSIGN(std::string sealed, Seal(value));
  base::Time now = base::Time::Now().UTC();
  if (expiry) expiry = expiry->UTC();
  KELTO_TRY(Mutate([&](std::vector<Secret>& all) -> base::Status {
    int i = Index(all, agent, device, key);
    if (i < 0) {
      Secret s;
      s.agent = agent;
      s.device = device;
      s.key = key;
      s.value = sealed;
      s.version = 1;
      s.created_at = now;
      s.updated_at = now;
      s.expires_at = expiry;
      all.push_back(std::move(s));
      return {};
    }
    Secret& s = all[i];
    s.value = sealed;
    s.updated_at = now;
    s.expires_at = expiry;
    s.version++;
    s.previous.clear();
    s.rotated_at.reset();
    return {};
  }));
  Audit("set", agent, device, key);
  return {};
}

base::Status Store::Rotate(std::string_view agent, std::string_view key, std::string_view value,
                           std::string_view device) {
  std::lock_guard<std::mutex> guard(*mu_);
  KELTO_TRY_ASSIGN(std::string sealed, Seal(value));
  base::Time now = base::Time::Now().UTC();
  KELTO_TRY(Mutate([&](std::vector<Secret>& all) -> base::Status {
    int i = Index(all, agent, device, key);
    if (i < 0) return base::Errorf("no secret {} for agent {}", key, agent);
    Secret& s = all[i];
    s.previous = s.value;
    s.value = sealed;
    s.rotated_at = now;
    s.updated_at = now;
    s.version++;
    return {};
  }));
  Audit("rotate", agent, device, key);
  return {};
}

base::Result<bool> Store::Remove(std::string_view agent, std::string_view key,
                                 std::string_view device) {
  std::lock_guard<std::mutex> guard(*mu_);
  // Nothing of that scope, on disk or in the cache: nothing is written.
  KELTO_TRY_ASSIGN(auto lock,
                   platform::FileLock::Acquire(LockPath(root_), platform::FileLock::Wait::kYes));
  KELTO_TRY_ASSIGN(std::vector<Secret> current, Load(Path(root_)));
  secrets_ = current;
  int i = Index(current, agent, device, key);
  if (i < 0) return false;
  current.erase(current.begin() + i);
  KELTO_TRY(Save(Path(root_), current));
  secrets_ = std::move(current);
  lock.Release();
  Audit("remove", agent, device, key);
  return true;
}

std::vector<Secret> Store::List(std::string_view agent) const {
  std::lock_guard<std::mutex> guard(*mu_);
  std::vector<Secret> out;
  for (const auto& s : secrets_) {
    if (!agent.empty() && s.agent != agent) continue;
    Secret c = s;
    c.value.clear();
    c.previous.clear();
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Secret& a, const Secret& b) {
    if (a.agent != b.agent) return a.agent < b.agent;
    if (a.key != b.key) return a.key < b.key;
    return a.device < b.device;
  });
  return out;
}

base::Result<EnvResult> Store::Env(std::string_view agent, std::string_view device,
                                   const std::vector<std::string>& keys, base::Duration grace) {
  if (grace <= base::Duration::zero()) grace = kDefaultGrace;
  std::lock_guard<std::mutex> guard(*mu_);
  base::Time now = base::Time::Now().UTC();
  EnvResult result;
  for (const auto& key : keys) {
    const Secret* chosen = nullptr;
    if (!device.empty()) {
      for (const auto& s : secrets_) {
        if (s.agent == agent && s.key == key && !s.device.empty() && s.device == device) {
          chosen = &s;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      int i = Index(secrets_, agent, "", key);
      if (i >= 0) chosen = &secrets_[i];
    }
    if (chosen == nullptr || chosen->Expired(now)) {
      result.missing.push_back(key);
      continue;
    }
    auto plain = OpenValue(chosen->value);
    if (!plain) return base::Wrap(plain.error(), "secret " + key);
    Resolved r{key, std::move(*plain), ""};
    if (!chosen->previous.empty() && chosen->rotated_at && now.Sub(*chosen->rotated_at) < grace) {
      auto prev = OpenValue(chosen->previous);
      if (prev) r.previous = std::move(*prev);
    }
    result.found[key] = std::move(r);
    Audit("inject", agent, chosen->device, key);
  }
  return result;
}

base::Result<std::string> Store::Export(std::string_view agent, std::string_view passphrase) {
  std::lock_guard<std::mutex> guard(*mu_);
  base::Json entries = base::Json::array();
  for (const auto& s : secrets_) {
    if (!agent.empty() && s.agent != agent) continue;
    KELTO_TRY_ASSIGN(std::string plain, OpenValue(s.value));
    // The backup carries values as JSON text: bytes that are not UTF-8
    // would come back altered, so such a value is refused, not changed.
    if (!base::ValidUTF8(plain))
      return base::Errorf(
          "secret {} of agent {} ({}) is not UTF-8 text and cannot go into a backup", s.key,
          s.agent, s.Scope());
    Secret e = s;
    e.value.clear();
    e.previous.clear();
    base::Json j = ToJson(e);
    j["plain"] = plain;
    entries.push_back(std::move(j));
  }
  if (entries.empty()) return base::Fail("no secrets to export");
  std::string payload = base::ToJSON(entries, -1);
  KELTO_TRY_ASSIGN(std::string salt, crypto::RandomBytes(kSaltSize));
  KELTO_TRY_ASSIGN(std::string key,
                   crypto::Pbkdf2Sha256(passphrase, salt, kBackupIterations, kKeySize));
  KELTO_TRY_ASSIGN(std::string nonce, crypto::RandomBytes(kNonceSize));
  KELTO_TRY_ASSIGN(std::string sealed, crypto::AesGcmSeal(key, nonce, payload, kHeaderV2));
  Audit("export", agent, "", fmt::format("{} secret(s)", entries.size()));
  return fmt::format("{}\n{}\n", kHeaderV2, base::Base64Encode(salt + nonce + sealed));
}

base::Result<int> Store::Import(std::string_view data, std::string_view passphrase) {
  std::string_view text = base::TrimSpace(data);
  size_t nl = text.find('\n');
  std::string_view header =
      nl == std::string_view::npos ? text : base::TrimSpace(text.substr(0, nl));
  if (nl == std::string_view::npos || (header != kHeaderV1 && header != kHeaderV2))
    return base::Fail("not a KeltoVan secrets backup");
  std::string body;
  for (char c : base::TrimSpace(text.substr(nl + 1)))
    if (c != '\n' && c != '\r') body.push_back(c);
  auto raw = base::Base64Decode(body);
  if (!raw) return base::Errorf("backup is corrupt: {}", Base64Problem(body));

  std::string key;
  std::string_view aad;
  std::string_view payload = *raw;
  if (header == kHeaderV2) {
    if (payload.size() < kSaltSize) return base::Fail("backup is truncated");
    KELTO_TRY_ASSIGN(key, crypto::Pbkdf2Sha256(passphrase, payload.substr(0, kSaltSize),
                                               kBackupIterations, kKeySize));
    payload.remove_prefix(kSaltSize);
    aad = kHeaderV2;
  } else {
    KELTO_TRY_ASSIGN(key, crypto::Sha256Raw(passphrase));
  }
  if (payload.size() < kNonceSize) return base::Fail("backup is truncated");
  auto plain =
      crypto::AesGcmOpen(key, payload.substr(0, kNonceSize), payload.substr(kNonceSize), aad);
  if (!plain) return base::Fail("decrypt failed \u2014 wrong passphrase for this backup");
  auto parsed = base::ParseJSON(*plain);
  if (!parsed) {
    // The decoder quotes the text it stopped at, which here is plaintext.
    std::string why = parsed.error().message();
    why = why.substr(0, why.find("; last read:"));
    return base::Fail(why);
  }
  base::Json doc = std::move(*parsed);
  if (!doc.is_array() && !doc.is_null())
    return base::Fail("backup: not a JSON array of secret records");

  struct Entry {
    Secret record;
    std::string plain;
  };
  std::vector<Entry> entries;
  if (doc.is_array()) {
    for (const auto& item : doc) {
      KELTO_TRY_ASSIGN(Secret s, SecretFromJson(item));
      KELTO_TRY_ASSIGN(std::string p, OptString(item, "plain"));
      // A backup is outside input: its names go through the same checks as
      // Set's, and one bad record refuses the whole backup.
      KELTO_TRY_WRAP(ValidScope(s.agent, s.key, s.device), "backup");
      s.previous.clear();
      s.rotated_at.reset();
      entries.push_back({std::move(s), std::move(p)});
    }
  }

  std::lock_guard<std::mutex> guard(*mu_);
  KELTO_TRY(Mutate([&](std::vector<Secret>& all) -> base::Status {
    for (auto& e : entries) {
      KELTO_TRY_ASSIGN(e.record.value, Seal(e.plain));
      int i = Index(all, e.record.agent, e.record.device, e.record.key);
      if (i < 0) {
        all.push_back(e.record);
      } else {
        all[i] = e.record;
      }
    }
    return {};
  }));
  int n = static_cast<int>(entries.size());
  Audit("import", "", "", fmt::format("{} secret(s)", n));
  return n;
}

base::Status EachAudit(const layout::Home& home, std::string_view agent, int limit,
                       const std::function<base::Status(const AuditEntry&)>& each) {
  int handed = 0;
  auto entry = [&](std::string_view line) -> base::Result<bool> {
    auto f = base::Split(line, "\t");
    if (f.size() != 5) return true;
    auto t = base::ParseRFC3339(f[0]);
    if (!t) return true;
    AuditEntry e{*t, f[1], f[2], f[3] == "-" ? "" : f[3], f[4]};
    if (!agent.empty() && e.agent != agent) return true;
    KELTO_TRY(each(e));
    ++handed;
    return limit <= 0 || handed < limit;
  };
  KELTO_TRY(EachLineFromEnd(home.AuditLogPath(), entry));
  if (limit > 0 && handed >= limit) return {};
  return EachLineFromEnd(home.OlderAuditLogPath(), entry);
}

base::Result<std::vector<AuditEntry>> Audit(const layout::Home& home, std::string_view agent,
                                            int limit) {
  std::vector<AuditEntry> out;
  KELTO_TRY(EachAudit(home, agent, limit, [&](const AuditEntry& e) -> base::Status {
    out.push_back(e);
    return {};
  }));
  return out;
}

}  // namespace kelto::secrets
