/*
 * Gathers the documents a unit lists. ReadSources opens the unit folder as a ConfinedDir and feeds
 * each listed entry to a Collector. It then checks the count, sorts the paths, refuses
 * display-name clashes and reads every file. The Collector resolves each entry with Lstat, walks
 * folders through ReadDir, and records each accepted file once in seen_ and paths_. Every check
 * runs before any file is read, and a result is given only once every file has been read.
 */
#include "unitdocs/sources.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "base/path.h"
#include "base/strings.h"
#include "platform/confined.h"

namespace kelto::unitdocs {
namespace {

using platform::EntryType;

bool IsSourceExtension(std::string_view path) {
  // The extension is lowered first, so "Notes.MD" passes.
  std::string ext = base::ToLower(base::ExtPath(path));
  return ext == ".pdf" || ext == ".md" || ext == ".markdown" || ext == ".txt";
}

// Collects the paths of shipped documents in the order they are found.
class Collector {
 public:
  explicit Collector(const platform::ConfinedDir& root) : root_(root) {}

  base::Status Entry(const std::string& entry) {
    std::string slashed = entry;
    // Backslashes become slashes before cleaning, so "docs\a.md" and "docs/a.md" end as one path
    // and count once.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string path = base::CleanPath(slashed);
    // Lstat does not follow links, so a listed link reaches the default case and is refused.
    auto type = root_.Lstat(path);
    if (!type) {
      // A missing entry gets its own message with the entry as listed; other errors keep their
      // cause.
      if (type.error().Is(base::Code::kNotFound)) {
        return base::Errorf(base::Code::kNotFound, "documents: {} does not exist in the unit",
                            entry);
      }
      return base::Wrap(type.error(), "documents: " + entry);
    }
    switch (*type) {
      case EntryType::kDirectory:
        return Walk(path);
      case EntryType::kRegular:
        return File(path);
      default:
        return base::Errorf(base::Code::kInvalid, "documents: {} is a link or special file", entry);
    }
  }

  std::vector<std::string> Take() { return std::move(paths_); }

 private:
  // Walks a listed folder in lexical order, skipping hidden entries (and all
  // below a hidden folder); the folder itself is walked whatever its name.
  base::Status Walk(const std::string& dir) {
    auto entries = root_.ReadDir(dir);
    if (!entries) return base::Wrap(entries.error(), "documents");
    for (const auto& e : *entries) {
      // A hidden folder is never passed to Walk, so nothing below it is read.
      if (e.name.starts_with('.')) continue;
      std::string path = base::JoinPath(dir, e.name);
      switch (e.type) {
        case EntryType::kDirectory:
          KELTO_TRY(Walk(path));
          break;
        case EntryType::kRegular:
          KELTO_TRY(File(path));
          break;
        default:
          return base::Errorf(base::Code::kInvalid, "documents: {} is a link or special file",
                              path);
      }
    }
    return base::Ok();
  }

  base::Status File(const std::string& path) {
    // A file reached twice counts once: listed twice, or listed and also inside a listed folder.
    if (seen_.contains(path)) return base::Ok();
    // This applies to files found in walked folders too, so any other file below a listed folder
    // fails the whole read.
    if (!IsSourceExtension(path)) {
      return base::Errorf(base::Code::kInvalid, "documents: {} is not a PDF, Markdown or text file",
                          path);
    }
    seen_.insert(path);
    paths_.push_back(path);
    return base::Ok();
  }

  const platform::ConfinedDir& root_;
  std::set<std::string> seen_;
  std::vector<std::string> paths_;
};

}  // namespace

base::Result<std::vector<SourceFile>> ReadSources(const std::string& unit_dir,
                                                  const std::vector<std::string>& entries) {
  KELTO_TRY_ASSIGN(auto root, platform::ConfinedDir::Open(unit_dir));
  Collector collector(root);
  for (const auto& entry : entries) KELTO_TRY(collector.Entry(entry));
  std::vector<std::string> paths = collector.Take();
  // Checked before the limit; a list of empty folders ends here.
  if (paths.empty()) {
    return base::Fail("documents: the listed sources hold no PDF, Markdown or text files",
                      base::Code::kInvalid);
  }
  // The limit counts distinct files after deduplication: 101 different files fail, while one file
  // listed twice counts once.
  if (paths.size() > kMaxSourceFiles) {
    return base::Errorf(base::Code::kInvalid,
                        "documents: {} files listed; a collection holds at most {}", paths.size(),
                        kMaxSourceFiles);
  }
  // Sorting makes the result independent of listing order and fixes which path a clash message
  // names first.
  std::sort(paths.begin(), paths.end());
  // Citations name a file by its display name, so two files must not share
  // one, whatever the case of its letters.
  std::map<std::string, std::string> names;
  for (const auto& p : paths) {
    // emplace keeps the first path for each folded name, so for two display names that differ only
    // in case the error names the earlier sorted path first.
    auto [it, fresh] = names.emplace(base::FoldCase(base::DisplayName(p)), p);
    if (!fresh) {
      return base::Errorf(base::Code::kInvalid,
                          "documents: {} and {} have the same name; citations name the file, so "
                          "rename one",
                          it->second, p);
    }
  }
  std::vector<SourceFile> files;
  files.reserve(paths.size());
  for (auto& p : paths) {
    // One byte past the limit is allowed, so a file of exactly kMaxSourceBytes passes and a larger
    // one is caught by its size without being read whole.
    auto data = root.ReadFile(p, static_cast<uint64_t>(kMaxSourceBytes) + 1);
    if (!data) return base::Wrap(data.error(), "documents: " + p);
    if (static_cast<int64_t>(data->size()) > kMaxSourceBytes) {
      return base::Errorf(base::Code::kInvalid, "documents: {} is larger than {}", p,
                          base::HumanBytes(kMaxSourceBytes));
    }
    // p is moved out of paths, which is not used again.
    files.push_back({std::move(p), std::move(*data)});
  }
  return files;
}

}  // namespace kelto::unitdocs
