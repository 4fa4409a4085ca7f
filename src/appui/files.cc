// The files a form names: the descriptor itself, its sample texts and its
// sample documents, all read through a confined handle on the app folder.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "appui/appui.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/confined.h"

namespace kelto::appui {
namespace {

using base::Quote;

// Lower-case with the dot, because IsSampleDocument compares the lower-cased extension.
constexpr std::array<std::string_view, 4> kSampleDocumentExtensions = {".pdf", ".md", ".markdown",
                                                                       ".txt"};

// ReadSample on an open app folder.
base::Result<std::string> ReadSampleIn(const Descriptor& d, const platform::ConfinedDir& root,
                                       std::string_view label) {
  // If labels repeat, the first sample with the label is the one read.
  auto sample = std::find_if(d.samples.begin(), d.samples.end(),
                             [&](const Sample& s) { return s.label == label; });
  if (sample == d.samples.end())
    return base::Errorf(base::Code::kNotFound, "no sample {}", Quote(label));
  // Lstat does not follow a link, so a link gets a non-regular type and is refused below.
  auto type = root.Lstat(sample->file);
  if (!type) return base::Wrap(type.error(), "sample " + Quote(label));

  // For a sample filling a prompt textarea with maxBytes 8192 the limit is 8192; otherwise it
  // stays 262144.
  int64_t limit = kMaxInputBytes;
  const Input* input = nullptr;
  // If ids repeat, the last matching input decides the limit.
  for (const Input& in : d.inputs) {
    if (in.id == sample->input) input = &in;
  }
  if (input != nullptr && input->bind == "prompt" && input->max_bytes > 0) limit = input->max_bytes;
  auto too_large = [&] {
    return base::Errorf(base::Code::kInvalid,
                        "sample {} must be a regular file of at most {} bytes", Quote(label),
                        limit);
  };
  if (*type != platform::EntryType::kRegular) return too_large();
  // Reading one byte past the limit shows an oversized file without reading all of it: with limit
  // 8192, a return of 8193 bytes means too large.
  KELTO_TRY_ASSIGN(std::string text, root.ReadFile(sample->file, static_cast<uint64_t>(limit) + 1));
  if (text.size() > static_cast<uint64_t>(limit)) return too_large();
  if (!base::ValidUTF8(text)) {
    return base::Errorf(base::Code::kInvalid, "sample {} is not UTF-8 text", Quote(label));
  }
  return text;
}

bool IsSampleDocument(std::string_view name) {
  std::string ext = base::ToLower(base::ExtPath(name));
  return std::find(kSampleDocumentExtensions.begin(), kSampleDocumentExtensions.end(), ext) !=
         kSampleDocumentExtensions.end();
}

}  // namespace

base::Result<std::optional<Descriptor>> Load(const std::string& app_dir) {
  KELTO_TRY_ASSIGN(auto root, platform::ConfinedDir::Open(app_dir));
  // Same one-extra-byte read: 65537 bytes back means the descriptor is over 65536.
  auto bytes = root.ReadFile(kFileName, static_cast<uint64_t>(kMaxFileBytes) + 1);
  if (!bytes) {
    // Only a missing file means "no descriptor"; every other read error is returned.
    if (bytes.error().Is(base::Code::kNotFound)) return std::nullopt;
    return base::Unexpected(bytes.error());
  }
  if (bytes->size() > static_cast<uint64_t>(kMaxFileBytes)) {
    return base::Errorf(base::Code::kInvalid, "{} is larger than {} bytes", kFileName,
                        kMaxFileBytes);
  }
  KELTO_TRY_ASSIGN(Descriptor d, Parse(*bytes));
  // Each sample is read once at load and its text dropped, so an unreadable sample fails Load, not
  // a later request.
  for (const Sample& s : d.samples) KELTO_TRY(ReadSampleIn(d, root, s.label));
  return d;
}

base::Result<std::string> Descriptor::ReadSample(const std::string& app_dir,
                                                 std::string_view label) const {
  // An unknown label fails before the folder is opened.
  if (std::none_of(samples.begin(), samples.end(),
                   [&](const Sample& s) { return s.label == label; })) {
    return base::Errorf(base::Code::kNotFound, "no sample {}", Quote(label));
  }
  KELTO_TRY_ASSIGN(auto root, platform::ConfinedDir::Open(app_dir));
  return ReadSampleIn(*this, root, label);
}

base::Result<std::vector<std::string>> Descriptor::SampleDocumentFiles(
    const std::string& app_dir) const {
  const Input* collection = CollectionInput();
  if (collection == nullptr || collection->sample_documents.empty()) {
    return base::Fail("this app has no sample documents", base::Code::kNotFound);
  }
  KELTO_TRY_ASSIGN(auto root, platform::ConfinedDir::Open(app_dir));
  const std::string& folder = collection->sample_documents;
  // The listing goes through the confined handle, so the folder cannot lead outside the app.
  auto entries = root.ReadDir(folder);
  if (!entries) return base::Wrap(entries.error(), "sample documents");
  std::vector<std::string> kept;
  for (const platform::DirEntry& e : *entries) {
    if (e.type != platform::EntryType::kRegular || e.size > kMaxSampleDocumentBytes ||
        !IsSampleDocument(e.name)) {
      continue;
    }
    kept.push_back(folder + "/" + e.name);
    // The cap of 20 is applied in listing order, before sorting, so which files are kept depends
    // on ReadDir's order.
    if (kept.size() == kMaxSampleDocuments) break;
  }
  if (kept.empty()) {
    return base::Fail("the app's sample documents folder has no documents", base::Code::kNotFound);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace kelto::appui
