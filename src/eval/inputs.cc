// Finding a unit's suite file, loading it, and reading the files a suite
// names (case inputs, documents) from beneath the suite's folder.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "attach/attach.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "eval/suite.h"
#include "platform/confined.h"

namespace kelto::eval {
namespace {

// The suite's folder, opened as a root on the first file needed. Lookups
// stay beneath it: "..", absolute paths and links leading outside are
// refused, links that stay inside are followed.
class LazyRoot {
 public:
  // Only a reference to the folder is kept, so the string must outlive this object. In
  // ResolveInputs it is the caller's parameter.
  explicit LazyRoot(const std::string& folder) : folder_(folder) {}
  base::Result<const platform::ConfinedDir*> Get() {
    // The folder is opened on the first call only. A suite that names no files never opens it. A
    // failed open is returned and not cached, so a later call tries again.
    if (!root_) {
      KELTO_TRY_ASSIGN(auto r, platform::ConfinedDir::Open(
                                   folder_, platform::ConfinedDir::Links::kFollowInside));
      root_.emplace(std::move(r));
    }
    return &*root_;
  }

 private:
  const std::string& folder_;
  std::optional<platform::ConfinedDir> root_;
};

bool IsSuiteFile(const std::string& name) {
  // The extension is lower-cased first, so "main.YML" counts as a suite file.
  std::string ext = base::ToLower(base::ExtPath(name));
  return ext == ".yaml" || ext == ".yml";
}

}  // namespace

base::Result<std::vector<InputFile>> Suite::ResolveInputs(const std::string& folder) {
  LazyRoot root(folder);
  std::vector<InputFile> read;
  for (Case& c : cases) {
    // input_resolved makes a second call skip the case, so the attachment is not composed into the
    // prompt twice.
    if (c.input.empty() || c.input_resolved) continue;
    KELTO_TRY_ASSIGN(const platform::ConfinedDir* r, root.Get());
    // One byte over the cap is enough for Read to refuse the input.
    auto data = r->ReadFile(c.input, attach::kInputCap + 1);
    if (!data) return base::Wrap(data.error(), fmt::format("case {}: input", c.name));
    std::string context = fmt::format("case {}: input {}", c.name, c.input);
    base::StringSource in(std::move(*data));
    // The bytes are parsed from memory, then formatted under the input's base name within the
    // default budget. The prompt gains the formatted text and attachment keeps it.
    auto bytes = attach::Read(in);
    if (!bytes) return base::Wrap(bytes.error(), context);
    auto formatted = attach::Format(base::BasePath(c.input), *bytes, attach::kDefaultBudget);
    if (!formatted) return base::Wrap(formatted.error(), context);
    c.prompt = attach::Compose(c.prompt, *formatted);
    c.attachment = std::move(*formatted);
    c.input_resolved = true;
    // The returned list holds the raw bytes under the path as the suite wrote it.
    read.push_back({c.input, std::move(*bytes)});
  }
  // Documents are read as a whole. A failing document returns before document_files_ or the flag
  // is set, but cases resolved above stay resolved.
  if (!documents.empty() && !documents_resolved_) {
    KELTO_TRY_ASSIGN(const platform::ConfinedDir* r, root.Get());
    std::vector<InputFile> docs;
    for (const std::string& doc : documents) {
      // The extra byte lets the check below tell a file of exactly the limit from a larger one.
      auto data = r->ReadFile(doc, kMaxDocumentBytes + 1);
      if (!data) return base::Wrap(data.error(), "documents");
      if (data->size() > kMaxDocumentBytes) {
        return base::Errorf(base::Code::kInvalid, "documents: {} is larger than {} bytes", doc,
                            kMaxDocumentBytes);
      }
      docs.push_back({doc, std::move(*data)});
    }
    // This is a copy, because docs is moved into the returned list just after.
    document_files_ = docs;
    documents_resolved_ = true;
    read.insert(read.end(), std::make_move_iterator(docs.begin()),
                std::make_move_iterator(docs.end()));
  }
  return read;
}

base::Result<Suite> Load(const std::string& path) {
  KELTO_TRY_ASSIGN(std::string bytes, base::ReadRegularFile(path, kMaxSuiteBytes));
  auto suite = Parse(bytes);
  if (!suite) return base::Wrap(suite.error(), path);
  // Inputs are resolved against the suite file's own folder. The list of files read is dropped;
  // only a failure matters here.
  auto inputs = suite->ResolveInputs(base::DirPath(path));
  if (!inputs) return base::Wrap(inputs.error(), path);
  return suite;
}

base::Result<std::string> Discover(const std::string& unit_dir) {
  std::string dir = base::JoinPath(unit_dir, kSuiteDir);
  auto names = base::ReadDirNames(dir);
  // A missing or unreadable suite folder is reported as not found.
  if (!names) {
    return base::Errorf(base::Code::kNotFound, "no suite given and no {}/ directory in {}",
                        kSuiteDir, unit_dir);
  }
  std::vector<std::string> found;
  for (const std::string& name : *names) {
    std::string path = base::JoinPath(dir, name);
    // Lstat does not follow links, so a link to a folder is not skipped. An entry whose Lstat
    // fails is still taken if its extension matches.
    auto info = base::Lstat(path);
    if (info && info->IsDir()) continue;
    if (IsSuiteFile(name)) found.push_back(path);
  }
  // Sorting fixes which file is chosen and the order of the list in the error below.
  std::sort(found.begin(), found.end());
  if (found.empty()) return base::Errorf(base::Code::kNotFound, "no suite files in {}", dir);
  if (found.size() == 1) return found[0];
  // With several suite files, the one whose base name is kDefaultSuite wins. Otherwise the caller
  // must pick, and all candidates are listed.
  for (const std::string& path : found) {
    if (base::BasePath(path) == kDefaultSuite) return path;
  }
  return base::Errorf(base::Code::kInvalid, "{} holds {} suites; pick one with --suite:\n  {}", dir,
                      found.size(), base::Join(found, "\n  "));
}

std::string SuitePath(const std::string& suite_file, const std::string& unit_dir) {
  // The path is made relative to the unit folder when it lies within it, else it is returned
  // unchanged.
  return base::RelPathWithin(suite_file, unit_dir).value_or(suite_file);
}

}  // namespace kelto::eval
