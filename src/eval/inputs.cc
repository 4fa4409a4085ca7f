// Finding a unit's suite file, loading it, and reading the files a suite
// names (case inputs, documents) from beneath the suite's folder.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "attach/attach.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "eval/suite.h"

namespace kelto::eval {
namespace {

// A folder whose files are read by paths relative to it; a path that leads
// outside it (through "..", an absolute path or a symbolic link resolving
// outside) is refused.
class SuiteRoot {
 public:
  // Fails with "open <folder>: <cause>".
  static base::Result<SuiteRoot> Open(const std::string& folder) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) return base::Unexpected(base::SysError("open", folder, ec.value()));
    if (!std::filesystem::is_directory(real, ec)) {
      return base::Unexpected(base::SysError("open", folder, ENOTDIR));
    }
    return SuiteRoot(real.string());
  }

  // Opens the plain file `rel` for reading. Fails with "open <rel>: <cause>",
  // "open <rel>: path leads outside the folder" or "read <rel>: not a
  // regular file".
  base::Result<base::FileSource> OpenFile(const std::string& rel) const {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(base::JoinPath(root_, rel), ec);
    if (ec) return base::Unexpected(base::SysError("open", rel, ec.value()));
    const std::string& path = real.string();
    if (path != root_ && !path.starts_with(root_ == "/" ? root_ : root_ + "/")) {
      return base::Fail("open " + rel + ": path leads outside the folder", base::Code::kPermission);
    }
    auto in = base::FileSource::OpenRegular(path);
    if (!in && in.error().Is(base::Code::kInvalid)) {
      return base::Fail("read " + rel + ": not a regular file", base::Code::kInvalid);
    }
    return in;
  }

 private:
  explicit SuiteRoot(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Opens the root on the first file needed.
class LazyRoot {
 public:
  explicit LazyRoot(const std::string& folder) : folder_(folder) {}
  base::Result<const SuiteRoot*> Get() {
    if (!root_) {
      KELTO_TRY_ASSIGN(SuiteRoot r, SuiteRoot::Open(folder_));
      root_.emplace(std::move(r));
    }
    return &*root_;
  }

 private:
  const std::string& folder_;
  std::optional<SuiteRoot> root_;
};

// Reads `in` to its end or until more than `limit` bytes have come,
// whichever is first.
base::Result<std::string> ReadUpTo(base::FileSource& in, uint64_t limit) {
  std::string out;
  if (auto size = in.Size()) out.reserve(std::min(*size, limit) + 1);
  char buf[65536];
  while (out.size() <= limit) {
    KELTO_TRY_ASSIGN(size_t n,
                     in.Read(buf, std::min<uint64_t>(sizeof buf, limit + 1 - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool IsSuiteFile(const std::string& name) {
  std::string ext = base::ToLower(base::ExtPath(name));
  return ext == ".yaml" || ext == ".yml";
}

}  // namespace

base::Result<std::vector<InputFile>> Suite::ResolveInputs(const std::string& folder) {
  LazyRoot root(folder);
  std::vector<InputFile> read;
  for (Case& c : cases) {
    if (c.input.empty() || c.input_resolved) continue;
    KELTO_TRY_ASSIGN(const SuiteRoot* r, root.Get());
    auto in = r->OpenFile(c.input);
    if (!in) return base::Wrap(in.error(), fmt::format("case {}: input", c.name));
    std::string context = fmt::format("case {}: input {}", c.name, c.input);
    auto bytes = attach::Read(*in);
    if (!bytes) return base::Wrap(bytes.error(), context);
    auto formatted = attach::Format(base::BasePath(c.input), *bytes, attach::kDefaultBudget);
    if (!formatted) return base::Wrap(formatted.error(), context);
    c.prompt = attach::Compose(c.prompt, *formatted);
    c.attachment = std::move(*formatted);
    c.input_resolved = true;
    read.push_back({c.input, std::move(*bytes)});
  }
  if (!documents.empty() && !documents_resolved_) {
    KELTO_TRY_ASSIGN(const SuiteRoot* r, root.Get());
    std::vector<InputFile> docs;
    for (const std::string& doc : documents) {
      auto in = r->OpenFile(doc);
      if (!in) return base::Wrap(in.error(), "documents");
      auto data = ReadUpTo(*in, kMaxDocumentBytes);
      if (!data) return base::Wrap(data.error(), "documents: " + doc);
      if (data->size() > kMaxDocumentBytes) {
        return base::Errorf(base::Code::kInvalid, "documents: {} is larger than {} bytes", doc,
                            kMaxDocumentBytes);
      }
      docs.push_back({doc, std::move(*data)});
    }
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
  auto inputs = suite->ResolveInputs(base::DirPath(path));
  if (!inputs) return base::Wrap(inputs.error(), path);
  return suite;
}

base::Result<std::string> Discover(const std::string& unit_dir) {
  std::string dir = base::JoinPath(unit_dir, kSuiteDir);
  auto names = base::ReadDirNames(dir);
  if (!names) {
    return base::Errorf(base::Code::kNotFound, "no suite given and no {}/ directory in {}",
                        kSuiteDir, unit_dir);
  }
  std::vector<std::string> found;
  for (const std::string& name : *names) {
    std::string path = base::JoinPath(dir, name);
    auto info = base::Lstat(path);
    if (info && info->IsDir()) continue;
    if (IsSuiteFile(name)) found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  if (found.empty()) return base::Errorf(base::Code::kNotFound, "no suite files in {}", dir);
  if (found.size() == 1) return found[0];
  for (const std::string& path : found) {
    if (base::BasePath(path) == kDefaultSuite) return path;
  }
  return base::Errorf(base::Code::kInvalid, "{} holds {} suites; pick one with --suite:\n  {}", dir,
                      found.size(), base::Join(found, "\n  "));
}

}  // namespace kelto::eval
