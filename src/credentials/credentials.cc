/*
 * Keeps registry logins in a JSON file that holds a map from normalized host to Entry. Each public
 * call resolves the path with Path and loads the whole map with Load. Save and Delete then change
 * the map in memory and rewrite the whole file through an AtomicFile. Load refuses a file whose
 * group or other permission bits are set, with an error that IsAccessible recognizes. Only Save
 * reads past that refusal, so its rewrite keeps the entries while making the file owner-only
 * again.
 */
#include "credentials/credentials.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "layout/layout.h"

namespace kelto::credentials {
namespace {

// 4 << 20 is 4 MiB, the most that Load and Save will read of the file.
constexpr uint64_t kMaxFileBytes = 4 << 20;
// The reason that marks the too-open refusal; IsAccessible matches on it together with
// kPermission.
constexpr std::string_view kReason = "ACCESSIBLE";

using Entries = std::map<std::string, Entry>;

// credentials.json: the logins by registry host, in byte order.
struct File {
  Entries registries;

  template <typename V>
  void Fields(V& v) {
    v("registries", registries);
  }
};

base::Result<Entries> Decode(const std::string& path, std::string_view text) {
  auto invalid = [&](const base::Error& cause) {
    return base::Wrap(cause, fmt::format("{} is not valid", path));
  };
  auto doc = base::ParseJSON(text);
  if (!doc) return invalid(doc.error());
  // A document that parses to an array or a scalar is rejected before field decoding, and every
  // failure is wrapped with the path.
  if (!doc->is_object()) return invalid(base::Error("expected a JSON object"));
  File file;
  if (auto st = base::DecodeJson(*doc, &file); !st) return invalid(st.error());
  return std::move(file.registries);
}

std::string Encode(const Entries& entries) {
  return base::ToJSON(base::EncodeJson(File{entries}), 2) + "\n";
}

// Reads the file; a missing file is no entries.
base::Result<Entries> Load(const std::string& path) {
  auto info = base::Stat(path);
  if (!info) {
    // A missing file means no logins yet, so Lookup finds nothing and Save starts from an empty
    // map.
    if (info.error().Is(base::Code::kNotFound)) return Entries{};
    return base::Unexpected(info.error());
  }
  // 0077 selects the group and other permission bits, and any of them set refuses the file. For
  // example, mode 0644 fails and the message shows 644.
  if ((info->mode & 0077) != 0) {
    return base::Unexpected(base::Error(
        fmt::format("{}: {} has mode {:o}; run chmod 600", kErrAccessible, path, info->mode & 0777),
        base::Code::kPermission, std::string(kReason)));
  }
  KELTO_TRY_ASSIGN(std::string text, base::ReadRegularFile(path, kMaxFileBytes));
  return Decode(path, text);
}

base::Status Write(const std::string& path, const Entries& entries) {
  KELTO_TRY(base::MakeDirs(base::DirPath(path), 0700));
  // The temporary file is made in the target's own folder with mode 0600, and CommitAs then puts
  // it at the target path.
  auto file = base::AtomicFile::InFolder(base::DirPath(path), ".credentials-", 0600);
  KELTO_TRY(file.Open());
  KELTO_TRY(file.Write(Encode(entries)));
  return file.CommitAs(path);
}

}  // namespace

bool IsAccessible(const base::Error& err) {
  return err.Is(base::Code::kPermission) && err.reason() == kReason;
}

std::string Normalize(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (h.ends_with('/')) h.remove_suffix(1);
  return base::ToLower(h);
}

base::Result<std::string> Path() {
  KELTO_TRY_ASSIGN(std::string root, layout::HomeRoot());
  return layout::Home{root}.CredentialsPath();
}

base::Result<std::pair<Entry, bool>> Lookup(std::string_view host) {
  KELTO_TRY_ASSIGN(std::string path, Path());
  KELTO_TRY_ASSIGN(Entries entries, Load(path));
  auto it = entries.find(Normalize(host));
  if (it == entries.end()) return std::pair{Entry{}, false};
  // An entry stored with an empty token is returned but reported as not found.
  return std::pair{it->second, !it->second.token.empty()};
}

base::Status Save(std::string_view host, std::string_view token, std::string_view org,
                  std::string_view scope, std::string_view account) {
  KELTO_TRY_ASSIGN(std::string path, Path());
  Entries entries;
  // Any load failure other than the too-open refusal stops Save before anything is written.
  if (auto loaded = Load(path)) {
    entries = std::move(*loaded);
  } else if (IsAccessible(loaded.error())) {
    // Keep what the too-open file holds; the rewrite below closes it.
    if (auto text = base::ReadRegularFile(path, kMaxFileBytes)) {
      if (auto decoded = Decode(path, *text)) entries = std::move(*decoded);
    }
  } else {
    return base::Unexpected(loaded.error());
  }
  // An existing entry for the same normalized host is replaced entirely, including fields now
  // empty.
  entries[Normalize(host)] =
      Entry{std::string(token), std::string(org), std::string(scope), std::string(account)};
  return Write(path, entries);
}

base::Result<bool> Delete(std::string_view host) {
  KELTO_TRY_ASSIGN(std::string path, Path());
  KELTO_TRY_ASSIGN(Entries entries, Load(path));
  // Delete does not read past a too-open file, because Load's refusal returns before any erase.
  if (entries.erase(Normalize(host)) == 0) return false;
  KELTO_TRY(Write(path, entries));
  return true;
}

}  // namespace kelto::credentials
