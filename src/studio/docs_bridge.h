#pragma once

// Document collections through the `docs` commands, run as children of
// the studio's executable on the studio's own home directory, each within
// 180 s, their JSON read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "docs/collection.h"
#include "studio/editor.h"

namespace kelto::studio {

// One document collection.
struct CollectionView {
  std::string id;  // "col_" and 16 lower-case hex digits
  std::string name;
  int64_t documents = 0;
  int64_t chunks = 0;
  std::string updated;  // as the documents command prints it

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("documents", documents);
    v("chunks", chunks);
    v("updated", updated);
  }
};

// The outcome of adding one document as the studio answers it: the row of
// `docs add --json` with the document's ID under "document" and without
// the error's code.
base::Json AddedView(const docs::AddResult& row);

// Where the documents commands run: the studio's executable and the home
// directory they work on.
struct DocsBridge {
  std::string exe;
  std::string home;

  // What a documents command printed, and why it failed (when it did). A
  // command that ran and failed keeps its output; one that could not run,
  // printed more than 4 MiB or ran out of time has none.
  struct Output {
    std::string out;
    std::optional<base::Error> error;
  };
  // Runs "docs" with `args` (and `input` on its standard input).
  Output Command(const base::Context& ctx, std::optional<std::string_view> input,
                 std::vector<std::string> args) const;

  base::Result<std::vector<CollectionView>> List(const base::Context& ctx) const;
  base::Result<CollectionView> Create(const base::Context& ctx, const std::string& name) const;
  base::Result<std::vector<docs::AddResult>> AddFiles(const base::Context& ctx,
                                                      const std::string& id,
                                                      const std::vector<std::string>& paths) const;
  // The answer of a documents app (folder `app`) to `question`.
  base::Result<base::Json> Ask(const base::Context& ctx, const std::string& app,
                               const std::string& id, const std::string& question) const;
};

// The longest a documents command may take, and print.
inline constexpr std::chrono::seconds kDocsTimeLimit{180};
inline constexpr uint64_t kDocsOutputLimit = 4 << 20;
// The largest document an upload takes.
inline constexpr uint64_t kMaxDocumentBytes = 50ull << 20;

// Whether `id` is a collection ID, and `name` a collection's name (1 to
// 80 characters, no control characters, "<" or ">", not beginning "-").
bool ValidCollectionID(std::string_view id);
bool ValidCollectionName(std::string_view name);

// The name an uploaded file is stored under: its last path element (either
// slash), without control characters, "/", ":" and DEL, trimmed, without
// leading "." and "-", and cut to at most 120 bytes before its extension.
std::string DocumentName(std::string_view file_name);
// Whether the name has an extension the documents commands read.
bool AcceptedDocumentName(std::string_view name);

// The request of POST /api/docs/files, read strictly: the collection, the
// cleaned name and the file's bytes in base64, checked but not yet decoded.
class Upload {
 public:
  std::string collection;
  std::string name;

  // The decoded size in bytes.
  uint64_t size() const { return size_; }
  // Decodes the bytes into a new file at `path` (mode 0600), a piece at a
  // time; or, when they were decoded as the body arrived, moves the file
  // that holds them there.
  base::Status WriteTo(const std::string& path) const;

 private:
  friend Answer<Upload> ReadUpload(std::string_view body);
  friend std::optional<Answer<Upload>> ReadSplicedUpload(std::string_view rest, size_t stand_in_at,
                                                         const std::string& decoded, uint64_t size);
  std::string_view Base64() const { return owned_.empty() ? view_ : owned_; }
  std::string_view view_;  // inside the request's body
  std::string owned_;      // the text unescaped, when the body escaped it
  std::string decoded_;    // the file the bytes were decoded into, if they were
  uint64_t size_ = 0;
  friend Answer<Upload> Checked(Upload u);
};
// Reads the body, which must outlive the Upload. Refusals are the route's
// 400s, in the order it checks.
Answer<Upload> ReadUpload(std::string_view body);
// ReadUpload for a body read as a SplicedBody whose long string was plain
// base64, decoded into the file `decoded` (`size` bytes): `rest` and
// `stand_in_at` are the body's Rest() and StandInAt(). None when that
// string is not the data or the rest is not a valid request (the body must
// then be read whole); otherwise what ReadUpload gives for the whole body.
std::optional<Answer<Upload>> ReadSplicedUpload(std::string_view rest, size_t stand_in_at,
                                                const std::string& decoded, uint64_t size);

}  // namespace kelto::studio
