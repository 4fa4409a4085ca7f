// Injection of a unit's declared configuration and secrets into the
// environment and files its child processes receive.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "manifest/manifest.h"
#include "platform/owned_temp.h"
#include "platform/process.h"
#include "secrets/secrets.h"

namespace kelto::secrets {

namespace {

// The last element of a mount path, "/" being the separator.
base::Result<std::string> MountName(std::string_view mount_path) {
  std::string name = base::BasePath(mount_path);
  if (name.empty() || name == "." || name == ".." || name == "/")
    return base::Errorf("mount_path {} does not name a file", base::Quote(mount_path));
  return name;
}

// Writes `value` as the file named by the mount path's last element directly
// in `dir` (created 0700 when missing), mode 0600; gives its path.
base::Result<std::string> WriteMounted(const std::string& dir, std::string_view mount_path,
                                       std::string_view value) {
  KELTO_TRY_ASSIGN(std::string name, MountName(mount_path));
  if (!base::IsDir(dir)) KELTO_TRY(base::MakeDirs(dir, 0700));
  std::string path = base::JoinPath(dir, name);
  KELTO_TRY(base::WriteFileAtomic(path, value, 0600));
  return path;
}

// Whether "name=value" reaches a child's environment whole: a NUL byte
// would end it there, and the kernel refuses an entry longer than
// platform::kMaxEnvEntryBytes. Fails naming `what` (`secret API_KEY`);
// `hint` follows the reason.
base::Status Deliverable(std::string_view what, std::string_view name, std::string_view value,
                         std::string_view hint) {
  if (value.find('\0') != std::string_view::npos)
    return base::Errorf(base::Code::kInvalid,
                        "{} holds a NUL byte, which an environment variable cannot carry{}", what,
                        hint);
  if (name.size() + 1 + value.size() > platform::kMaxEnvEntryBytes)
    return base::Errorf(base::Code::kInvalid,
                        "{} holds {} bytes, more than an environment variable can carry ({} with "
                        "its name){}",
                        what, value.size(), platform::kMaxEnvEntryBytes, hint);
  return {};
}

// How to store the missing keys: one command line per key.
std::string Suggest(std::string_view agent, const std::vector<std::string>& keys) {
  std::vector<std::string> lines;
  for (const auto& k : keys)
    lines.push_back(fmt::format("kelto secret set {} {} --stdin", agent, k));
  return base::Join(lines, "\n" + std::string(21, ' '));
}

}  // namespace

Injection::Injection(Injection&& o) noexcept
    : env(std::move(o.env)),
      files(std::move(o.files)),
      missing(std::move(o.missing)),
      cleanup_(std::move(o.cleanup_)),
      owned_dir_(std::move(o.owned_dir_)) {
  o.cleanup_.clear();
  o.owned_dir_.clear();
}

Injection& Injection::operator=(Injection&& o) noexcept {
  if (this != &o) {
    Close();
    env = std::move(o.env);
    files = std::move(o.files);
    missing = std::move(o.missing);
    cleanup_ = std::move(o.cleanup_);
    owned_dir_ = std::move(o.owned_dir_);
    o.cleanup_.clear();
    o.owned_dir_.clear();
  }
  return *this;
}

Injection::~Injection() { Close(); }

void Injection::Close() {
  for (const auto& p : cleanup_) std::remove(p.c_str());
  if (!owned_dir_.empty()) {
    (void)base::RemoveAll(owned_dir_);
    owned_dir_.clear();
  }
  cleanup_.clear();
}

base::Result<Injection> Store::Inject(const manifest::Manifest& m, std::string_view device,
                                      base::Duration grace, const std::string& mount_dir) {
  Injection inj;
  for (const auto& c : m.config) {
    KELTO_TRY(Deliverable("config " + c.name, c.EnvName(), c.default_value, ""));
    inj.env.push_back(c.EnvName() + "=" + c.default_value);
  }
  if (m.secrets.empty()) return inj;

  std::vector<std::string> names;
  for (const auto& s : m.secrets) names.push_back(s.name);
  KELTO_TRY_ASSIGN(EnvResult found, Env(m.name, device, names, grace));

  std::vector<std::string> required;
  for (const auto& s : m.secrets) {
    if (std::find(found.missing.begin(), found.missing.end(), s.name) == found.missing.end())
      continue;
    if (s.required) required.push_back(s.name);
    inj.missing.push_back(s.name);
  }
  if (!required.empty()) {
    std::sort(required.begin(), required.end());
    return base::Errorf("{}:{} requires {} secret(s) that are not stored: {}\n  set them with: {}",
                        m.name, m.version, required.size(), base::Join(required, ", "),
                        Suggest(m.name, required));
  }

  for (const auto& s : m.secrets) {
    auto it = found.found.find(s.name);
    if (it == found.found.end()) continue;
    const Resolved& r = it->second;
    if (!s.mount_path.empty()) {
      if (mount_dir.empty() && inj.owned_dir_.empty()) {
        KELTO_TRY_ASSIGN(auto dir, platform::MakeOwnedTempDir(platform::OwnedTemp::kSecrets));
        inj.owned_dir_ = dir.Release();
      }
      // On failure `inj` goes out of scope and removes what it wrote.
      KELTO_TRY_ASSIGN(
          std::string path,
          WriteMounted(mount_dir.empty() ? inj.owned_dir_ : mount_dir, s.mount_path, r.value));
      inj.cleanup_.push_back(path);
      inj.files.push_back(path);
      inj.env.push_back(s.EnvName() + "=" + path);
      continue;
    }
    // Nothing is ever handed over cut short; a file carries any value.
    KELTO_TRY(Deliverable("secret " + s.name, s.EnvName(), r.value,
                          "; give it a mount_path to have it as a file"));
    inj.env.push_back(s.EnvName() + "=" + r.value);
    // The value the last rotation replaced is offered only when it can be
    // carried whole too.
    if (!r.previous.empty() && Deliverable("", s.EnvName() + "_PREVIOUS", r.previous, ""))
      inj.env.push_back(s.EnvName() + "_PREVIOUS=" + r.previous);
  }
  return inj;
}

}  // namespace kelto::secrets
