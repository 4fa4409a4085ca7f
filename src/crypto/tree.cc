/*
 * Computes one SHA-256 over a directory tree. HashTree walks folders depth-first through directory
 * handles and adds an Entry for each file or link to the shared Walk. HashFile streams each file
 * through the Walk's one buffer. TreeDigest then sorts the entries and hashes one line per entry.
 * The first error anywhere ends the walk and is returned.
 */
#include "crypto/tree.h"

#include <algorithm>
#include <utility>

#include "base/io.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "platform/dirhandle.h"

namespace kelto::crypto {
namespace {

struct Entry {
  std::string rel;   // "/"-separated, relative to the tree's root
  std::string what;  // hex SHA-256 (and "+x"), or "link:" and the target
};

// One read buffer for the whole walk: most files of a tree are small, and
// a fresh buffer for each costs more than reading it.
struct Walk {
  const TreeDigestOptions& options;
  std::vector<Entry> out;
  // This is 256 KiB, and each read is at most this size. A 600 KiB file takes three reads, plus
  // the zero-length read that ends the loop.
  std::vector<char> buf = std::vector<char>(256 << 10);
};

base::Status HashFile(const platform::DirHandle& dir, const std::string& name, Walk& walk,
                      std::string& hex) {
  KELTO_TRY_ASSIGN(base::FileSource file, dir.OpenFile(name));
  HashingSink hash;
  for (;;) {
    KELTO_TRY_ASSIGN(size_t n, file.Read(walk.buf.data(), walk.buf.size()));
    if (n == 0) break;
    KELTO_TRY(hash.Write(std::string_view(walk.buf.data(), n)));
  }
  KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
  hex = std::string(base::Digest::WithoutPrefix(digest.str()));
  return base::Ok();
}

base::Status HashTree(const platform::DirHandle& dir, const std::string& rel, Walk& walk) {
  const TreeDigestOptions& options = walk.options;
  std::vector<Entry>& out = walk.out;
  KELTO_TRY_ASSIGN(std::vector<platform::DirItem> items, dir.List());
  for (const platform::DirItem& item : items) {
    // `rel` is empty only in the root call, so skip names apply at the top level only; the same
    // name deeper down is still hashed.
    if (rel.empty() &&
        std::find(options.skip.begin(), options.skip.end(), item.name) != options.skip.end())
      continue;
    std::string item_rel = rel.empty() ? item.name : rel + "/" + item.name;
    if (item.kind == base::FileKind::kDirectory) {
      KELTO_TRY_ASSIGN(platform::DirHandle sub, dir.OpenDir(item.name));
      KELTO_TRY(HashTree(sub, item_rel, walk));
      continue;
    }
    if (item.kind == base::FileKind::kSymlink && options.links) {
      KELTO_TRY_ASSIGN(std::string target, dir.ReadLink(item.name));
      out.push_back({std::move(item_rel), "link:" + target});
      continue;
    }
    if (item.kind != base::FileKind::kRegular) {
      return base::Errorf(base::Code::kInvalid, "{} is not a regular file",
                          base::JoinPath(dir.path(), item.name));
    }
    std::string what;
    KELTO_TRY(HashFile(dir, item.name, walk, what));
    // Any of the three execute bits counts: mode 0644 adds nothing, while 0744 or 0701 adds "+x".
    if (options.modes && (item.mode & 0111) != 0) what += "+x";
    out.push_back({std::move(item_rel), std::move(what)});
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> TreeDigest(const std::string& dir, const TreeDigestOptions& options) {
  KELTO_TRY_ASSIGN(platform::DirHandle root, platform::DirHandle::Open(dir));
  Walk walk{.options = options};
  KELTO_TRY(HashTree(root, "", walk));
  std::vector<Entry>& entries = walk.out;
  // Sorting makes the digest independent of the order directories list their items in. Relative
  // paths are distinct, so no two entries tie.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  HashingSink hash;
  for (const Entry& e : entries) {
    std::string line = e.rel;
    // The zero byte keeps the path apart from what follows it, so a path's end cannot be mistaken
    // for the start of the hash or link text.
    line += '\0';
    line += e.what;
    line += '\n';
    KELTO_TRY(hash.Write(line));
  }
  KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
  return digest.str();
}

}  // namespace kelto::crypto
