#include "docs/collection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "docs/chunk.h"
#include "docs/index.h"
#include "docs/space.h"
#include "platform/fs.h"
#include "platform/large_buffer.h"
#include "platform/process.h"

namespace kelto::docs {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kCurrent = "CURRENT";
constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kLockFile = "lock.pid";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kCurrentTempPrefix = ".CURRENT.";
constexpr std::string_view kGenPrefix = "gen-";
constexpr std::string_view kDeletedPrefix = ".deleted-";
// A deletion older than this was interrupted and is finished by Create and
// List.
constexpr int64_t kDeletionGraceNanos = 60'000'000'000;
constexpr uint64_t kMaxCurrentBytes = 4096;
constexpr uint64_t kMaxMetaBytes = 1 << 20;

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Error NotFound(std::string message) {
  return base::Error(std::move(message), base::Code::kNotFound);
}

base::Result<std::string> NewID(std::string_view prefix) {
  KELTO_TRY_ASSIGN(std::string raw, crypto::RandomBytes(8));
  return std::string(prefix) + "_" + base::HexEncode(raw);
}

std::string GenName(int64_t generation) { return fmt::format("gen-{:06d}", generation); }

// The number of a generation folder name ("gen-" and at least six digits).
std::optional<int64_t> ParseGen(std::string_view name) {
  if (!name.starts_with(kGenPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kGenPrefix.size());
  if (digits.size() < 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto n = base::ParseUint(digits);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The generation CURRENT names. A missing file fails with code kNotFound.
base::Result<std::string> ReadCurrent(const std::string& dir) {
  KELTO_TRY_ASSIGN(std::string text,
                   base::ReadRegularFile(base::JoinPath(dir, kCurrent), kMaxCurrentBytes));
  std::string_view name = base::TrimSpace(text);
  if (!ParseGen(name)) {
    return base::Unexpected(
        base::Error(dir + ": CURRENT is damaged", base::Code::kInvalid, std::string(kDamaged)));
  }
  return std::string(name);
}

base::Error Damaged(std::string_view id, std::string_view cause) {
  return base::Error(fmt::format("collection {} is damaged: {}", id, cause), base::Code::kInvalid,
                     std::string(kDamaged));
}

// The generation folders of a collection folder, newest first.
std::vector<std::pair<int64_t, std::string>> Generations(const std::string& dir) {
  std::vector<std::pair<int64_t, std::string>> out;
  if (auto names = base::ReadDirNames(dir)) {
    for (const auto& name : *names) {
      if (auto gen = ParseGen(name)) out.emplace_back(*gen, name);
    }
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// A meta.json of collection `id` in generation folder `gen_dir`, when it
// reads.
std::optional<Meta> ReadMeta(const std::string& gen_dir, std::string_view id) {
  auto text = base::ReadRegularFile(base::JoinPath(gen_dir, kMetaFile), kMaxMetaBytes);
  if (!text) return std::nullopt;
  auto json = base::ParseJSON(*text);
  Meta meta;
  if (!json || !base::DecodeJson(*json, &meta) || meta.id != id) return std::nullopt;
  return meta;
}

// What a change holds of a loaded generation: its records with their units.
base::Result<SnapshotData> DataOf(const docs::Snapshot& snap) {
  SnapshotData data;
  data.format_version = snap.format_version;
  data.chunker_version = snap.chunker_version;
  data.meta = snap.meta;
  data.docs.reserve(snap.docs.size());
  for (size_t i = 0; i < snap.docs.size(); ++i) {
    KELTO_TRY_ASSIGN(PackedUnits units, snap.Packed(i));
    data.docs.push_back({snap.docs[i], std::move(units)});
  }
  return data;
}

// Who holds a collection's change lock, as the holder writes it into the
// lock file: its process, since when, and the command it runs.
struct LockHolder {
  int64_t pid = 0;
  base::Time since;
  std::string command;

  template <typename V>
  void Fields(V& v) {
    v("pid", pid);
    v("since", since, base::kUtc);
    v("command", command);
  }
};

// The command this process runs, as one line fit for a message: the
// program's name and its arguments, what a terminal would not show as it
// is escaped, at most 200 characters.
std::string OwnCommand() {
  std::vector<std::string> words = platform::OwnArguments();
  if (words.empty()) return "";
  words[0] = base::BasePath(words[0]);
  for (std::string& w : words) w = base::EscapeUnprintable(w);
  return TruncRunes(base::Join(words, " "), 200);
}

// Why a change cannot take the lock at `path`, which another process holds:
// who holds it, when the holder says so and is still running. Nothing is
// ever to be deleted: the lock is the holder's open file, which goes with
// it, so a lock whose holder has gone is taken over by the next change.
std::string HeldMessage(const std::string& path) {
  constexpr std::string_view kBusy = "another change to this collection is in progress";
  LockHolder holder;
  bool known = false;
  if (auto text = base::ReadRegularFile(path, 64 << 10)) {
    auto j = base::ParseJSON(*text);
    known = j && base::DecodeJson(*j, &holder) && holder.pid > 0 &&
            holder.pid <= std::numeric_limits<pid_t>::max() &&
            platform::ProcessAlive(static_cast<pid_t>(holder.pid));
  }
  if (known) {
    return fmt::format("{}: process {} ({}) has held {} since {}; try again when it has finished",
                       kBusy, holder.pid, holder.command, path, base::FormatRFC3339(holder.since));
  }
  return fmt::format("{} ({} is locked by a running process); try again when it has finished",
                     kBusy, path);
}

// Takes the change lock of collection `id` in `dir` and says in it who
// holds it. A missing collection folder fails with "collection <id>: not
// found" (code kNotFound).
base::Result<platform::FileLock> LockCollection(const std::string& dir, std::string_view id) {
  std::string path = base::JoinPath(dir, kLockFile);
  auto lock = platform::FileLock::Acquire(path, platform::FileLock::Wait::kNo,
                                          platform::FileLock::Remove::kYes);
  if (lock) {
    // Only a courtesy to those turned away: a note that cannot be written
    // leaves the lock as good.
    LockHolder me{.pid = ::getpid(), .since = base::Time::Now().UTC(), .command = OwnCommand()};
    (void)lock->Note(base::ToJSON(base::EncodeJson(me), -1) + "\n");
    return lock;
  }
  if (lock.error().Is(base::Code::kExists)) return base::Fail(HeldMessage(path));
  if (lock.error().Is(base::Code::kNotFound)) {
    return base::Unexpected(NotFound(fmt::format("collection {}: not found", id)));
  }
  return base::Unexpected(lock.error());
}

// Removes what an interrupted change left: staging folders, temporary
// CURRENT files and generations newer than the current one (made by a
// change that stopped before it replaced CURRENT). Run under the lock;
// errors are ignored.
void CleanStaging(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  std::optional<int64_t> current;
  if (auto name = ReadCurrent(dir)) current = ParseGen(*name);
  for (const auto& name : *names) {
    auto gen = ParseGen(name);
    if (name.starts_with(kStagingPrefix) || name.starts_with(kCurrentTempPrefix) ||
        (gen && current && *gen > *current)) {
      (void)base::RemoveAll(base::JoinPath(dir, name));
    }
  }
}

// Writes a whole file inside a staging folder, flushed to disk.
base::Status WriteSynced(const std::string& path,
                         const std::function<base::Status(base::Sink&)>& write) {
  base::AtomicFile file = base::AtomicFile::InFolder(base::DirPath(path), ".tmp-", kFileMode);
  file.WriteBehind();
  KELTO_TRY(write(file));
  return file.CommitAs(path, base::Replace::kYes, base::Sync::kYes);
}

// Replaces a file through ".<name>.<random>" beside it, flushed to disk
// with its folder.
base::Status WriteAtomic(const std::string& path, std::string_view data) {
  std::string dir = base::DirPath(path);
  base::AtomicFile file =
      base::AtomicFile::InFolder(dir, "." + base::BasePath(path) + ".", kFileMode);
  KELTO_TRY(file.Write(data));
  KELTO_TRY(file.CommitAs(path, base::Replace::kYes, base::Sync::kYes));
  return base::SyncDir(dir);
}

std::string MetaJson(const Meta& meta) { return base::ToJSON(base::EncodeJson(meta), 2) + "\n"; }

// Writes `data` as the next generation of the collection in `dir` (raising
// its generation number) and makes it current; `encode` writes its
// snapshot file and may complete data.meta. On failure the previous
// generation stays current.
base::Status Commit(const base::Context& ctx, const std::string& dir, SnapshotData& data,
                    const std::function<base::Status(base::Sink&)>& encode) {
  std::string previous;
  if (auto name = ReadCurrent(dir)) previous = *name;
  data.meta.generation += 1;
  std::string name = GenName(data.meta.generation);
  KELTO_TRY_ASSIGN(base::TempDir staging, base::TempDir::Make(kStagingPrefix, dir));
  KELTO_TRY(WriteSynced(base::JoinPath(staging.path(), kSnapshotFileName), encode));
  KELTO_TRY(WriteSynced(base::JoinPath(staging.path(), kMetaFile),
                        [&](base::Sink& out) { return out.Write(MetaJson(data.meta)); }));
  KELTO_TRY(base::SyncDir(staging.path()));
  KELTO_TRY(ctx.Check());
  KELTO_TRY(base::Rename(staging.path(), base::JoinPath(dir, name)));
  staging.Release();
  KELTO_TRY(WriteAtomic(base::JoinPath(dir, kCurrent), name + "\n"));
  if (auto names = base::ReadDirNames(dir)) {
    for (const auto& n : *names) {
      if (n.starts_with(kGenPrefix) && n != name && n != previous) {
        (void)base::RemoveAll(base::JoinPath(dir, n));
      }
    }
  }
  return {};
}

// Nanoseconds in base 36, lower case.
std::string Base36(uint64_t n) {
  std::string out;
  do {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<uint64_t> ParseBase36(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    n = n * 36 + static_cast<uint64_t>(d);
  }
  return n;
}

bool EndsWithAny(std::string_view s, std::initializer_list<std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return s.ends_with(e); });
}

// The reason of the failure that drops an import whose feed gave nothing.
constexpr std::string_view kNothingRead = "NOTHING_READ";

// Runs job(i) for each i below `count` on a few threads of its own, at
// most `ahead` jobs past the one the caller waits for, and gives the
// results in the order of i. The destructor lets the running jobs end and
// starts no more.
template <typename T>
class Ahead {
 public:
  Ahead(size_t count, size_t ahead, std::function<T(size_t)> job)
      : count_(count), slots_(std::max<size_t>(ahead, 1) + 1), job_(std::move(job)) {
    const size_t threads = std::min<size_t>({count, slots_.size() - 1, kMostThreads,
                                             std::max(1u, std::thread::hardware_concurrency())});
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { Run(); });
  }
  ~Ahead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // The result of job(i) for the next i; at most `count` calls.
  T Next() {
    std::unique_lock lock(mu_);
    std::optional<T>& slot = slots_[taken_ % slots_.size()];
    cv_.wait(lock, [&] { return slot.has_value(); });
    T out = std::move(*slot);
    slot.reset();
    ++taken_;
    lock.unlock();
    cv_.notify_all();
    return out;
  }

 private:
  static constexpr size_t kMostThreads = 4;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < taken_ + slots_.size(); });
      if (stop_ || next_ >= count_) return;
      const size_t i = next_++;
      lock.unlock();
      T result = job_(i);
      lock.lock();
      slots_[i % slots_.size()] = std::move(result);
      cv_.notify_all();
    }
  }

  const size_t count_;
  std::vector<std::optional<T>> slots_;  // job i's result at i % size until taken
  std::function<T(size_t)> job_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;   // the next job to start
  size_t taken_ = 0;  // the next result to give
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last, so that the rest is made first
};

// A document's passages, where their texts lie (see CutDocument), and
// what the index takes of them.
struct Passages {
  std::vector<Chunk> chunks;
  std::vector<Stretch> stretches;
  IndexBuilder::Texts texts;
};

base::Result<Passages> CutPassages(std::string_view digest, std::string_view title,
                                   const PackedUnits& units) {
  Passages p;
  KELTO_TRY_ASSIGN(p.chunks, ChunkUnits(digest, units, kDefaultChunkTokens, kDefaultOverlapTokens,
                                        &p.stretches));
  // A passage that is a stretch of the lines is read there.
  const std::string_view lines = units.buffer();
  auto text = [&](size_t k) -> std::string_view {
    const Stretch s = p.stretches[k];
    return s.at == kNoStretch ? std::string_view(p.chunks[k].text) : lines.substr(s.at, s.size);
  };
  size_t bytes = 0;
  for (size_t k = 0; k < p.chunks.size(); ++k) bytes += text(k).size();
  p.texts.Reserve(bytes, p.chunks.size());
  // The index reads a passage as IndexedText: the title, the headings of
  // its unit and its text. Those go to it as heads, each heading once
  // where the passages' heading paths part.
  p.texts.Head(0, title);
  uint32_t at = PackedUnits::kNoHeading;
  std::vector<uint32_t> path, next;
  for (size_t k = 0; k < p.chunks.size(); ++k) {
    const uint32_t node = units.heading_node(static_cast<size_t>(p.chunks[k].unit));
    if (node != at) {
      next.clear();
      for (uint32_t n = node; n != PackedUnits::kNoHeading; n = units.node_parent(n))
        next.push_back(n);
      std::reverse(next.begin(), next.end());
      size_t same = 0;
      while (same < path.size() && same < next.size() && path[same] == next[same]) ++same;
      // A path that ends where the last one passed sets its last heading again.
      if (same == next.size() && same > 0) --same;
      if (next.empty()) p.texts.Head(0, title);
      for (size_t d = same; d < next.size(); ++d) p.texts.Head(1 + d, units.node_part(next[d]));
      path.swap(next);
      at = node;
    }
    p.texts.AddText(text(k));
  }
  return p;
}

// The record of a document a change adds, titled `title`, but for its ID.
DocRecord NewRecord(const PackedDocument& doc, std::string title, base::Time added) {
  DocRecord r;
  r.name = doc.about.name;
  r.title = std::move(title);
  r.format = std::string(FormatName(doc.about.format));
  r.digest = doc.about.digest.str();
  r.bytes = doc.about.bytes;
  r.parser_version = doc.about.parser_version;
  for (size_t u = 0; u < doc.units.size(); ++u) {
    if (doc.units.page(u) > 0) {
      ++r.pages;
      const auto flags = doc.units.flags(u);
      if (!flags.empty() && flags.front() == kFlagEmpty) r.empty_pages.push_back(doc.units.page(u));
    } else {
      r.lines = std::max(r.lines, doc.units.end_line(u));
    }
  }
  r.warnings = doc.about.warnings;
  r.added = added;
  return r;
}

}  // namespace

bool IsCollectionID(std::string_view id) {
  return id.size() == 20 && id.starts_with("col_") && IsLowerHex(id.substr(4));
}

std::string DocTitle(const PackedUnits& units) {
  for (size_t u = 0; u < units.size(); ++u) {
    const size_t lines = units.lines(u);
    for (size_t k = 0; k < lines; ++k) {
      std::string_view line = TrimSpace(units.line(u, k));
      if (line.empty()) continue;
      std::string title(TrimSpace(base::TrimLeft(line, "#")));
      if (!line.starts_with('#') && k + 1 < lines) {
        std::string_view next = TrimSpace(units.line(u, k + 1));
        if (!next.empty()) {
          size_t words = CountWords(next, 3);
          bool join = EndsWithAny(title, {",", "—", "-", ":"}) ||
                      (words >= 1 && words <= 3 && !next.ends_with('.') && !next.starts_with('#'));
          if (join) {
            title += ' ';
            title += next;
          }
        }
      }
      return TruncRunes(title, 120);
    }
  }
  return "";
}

namespace {

// IndexedText of a passage whose text is `text`, in pieces; the unused
// ones are empty.
std::array<std::string_view, 5> IndexedParts(std::string_view title, const Chunk& chunk,
                                             std::string_view text) {
  const bool heading = !chunk.locator.heading.empty();
  return {title, heading ? " › " : "", chunk.locator.heading, "\n", text};
}

}  // namespace

void IndexedText(std::string_view title, const Chunk& chunk, std::string* out) {
  out->clear();
  for (std::string_view part : IndexedParts(title, chunk, chunk.text)) out->append(part);
}

Store::Store(std::string root_dir) : root(std::move(root_dir)), now(base::Time::Now) {}

base::Time Store::Now() const { return (now ? now() : base::Time::Now()).UTC(); }

base::Result<std::string> Store::Dir(std::string_view id) const {
  if (!IsCollectionID(id))
    return base::Unexpected(NotFound("collection " + base::Quote(id) + ": not found"));
  return base::JoinPath(root, id);
}

void Store::RemoveOldDeletions(const std::vector<std::string>& names) const {
  const int64_t now_ns = Now().UnixNanos();
  for (const auto& name : names) {
    if (!name.starts_with(kDeletedPrefix)) continue;
    auto dash = name.rfind('-');
    auto started = ParseBase36(std::string_view(name).substr(dash + 1));
    if (!started || now_ns - static_cast<int64_t>(*started) <= kDeletionGraceNanos) continue;
    (void)base::RemoveAll(base::JoinPath(root, name));
  }
}

base::Result<Meta> Store::Create(std::string_view name) const {
  std::string clean(TrimSpace(DisplayName(name)));
  if (clean.empty() || clean == "document") return base::Fail("a collection needs a name");
  KELTO_TRY(base::MakeDirs(root, kDirMode));
  if (auto names = base::ReadDirNames(root)) RemoveOldDeletions(*names);
  KELTO_TRY_ASSIGN(std::string id, NewID("col"));
  std::string dir = base::JoinPath(root, id);
  KELTO_TRY(base::MakeDir(dir, kDirMode));
  SnapshotData data;
  data.meta.id = id;
  data.meta.name = std::move(clean);
  data.meta.created = data.meta.updated = Now();
  data.index = BuildIndex({});
  auto committed = Commit(*base::Context::Background(), dir, data,
                          [&](base::Sink& out) { return EncodeSnapshot(data, out); });
  if (!committed) {
    (void)base::RemoveAll(dir);
    return base::Unexpected(committed.error());
  }
  return data.meta;
}

base::Result<std::vector<Meta>> Store::List() const {
  KELTO_TRY_ASSIGN(auto names, base::ReadDirNamesIfAny(root));
  RemoveOldDeletions(names);
  std::vector<Meta> out;
  for (const auto& name : names) {
    if (!IsCollectionID(name)) continue;
    std::string dir = base::JoinPath(root, name);
    if (!base::IsDir(dir)) continue;
    auto current = ReadCurrent(dir);
    if (!current) continue;
    auto meta = ReadMeta(base::JoinPath(dir, *current), name);
    if (!meta) continue;
    out.push_back(std::move(*meta));
  }
  std::sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

base::Result<docs::Snapshot> Store::Snapshot(std::string_view id) const {
  KELTO_TRY_ASSIGN(std::string dir, Dir(id));
  base::Error last;
  // A concurrent change may remove the generation CURRENT named a moment
  // ago; CURRENT then names its successor.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto current = ReadCurrent(dir);
    if (!current) {
      if (current.error().Is(base::Code::kNotFound)) {
        return base::Unexpected(NotFound(fmt::format("collection {}: not found", id)));
      }
      if (current.error().reason() == kDamaged)
        return base::Unexpected(Damaged(id, current.error().message()));
      return base::Unexpected(current.error());
    }
    const std::string gen_dir = base::JoinPath(dir, *current);
    auto snap = docs::Snapshot::Open(gen_dir);
    if (!snap) {
      last = snap.error();
      if (last.Is(base::Code::kNotFound) && !base::Exists(gen_dir)) {
        last = base::Error(fmt::format("CURRENT names {}, which is missing", *current),
                           base::Code::kNotFound, std::string(kDamaged));
      }
      continue;
    }
    if (snap->meta.id != id) {
      return base::Unexpected(
          base::Error(fmt::format("collection {}: stored data belongs to another collection", id),
                      base::Code::kInvalid, std::string(kDamaged)));
    }
    return snap;
  }
  if (last.reason() == kDamaged) return base::Unexpected(Damaged(id, last.message()));
  return base::Unexpected(last);
}

base::Result<std::optional<Meta>> Store::Describe(std::string_view id) const {
  KELTO_TRY_ASSIGN(std::string dir, Dir(id));
  if (!base::IsDir(dir))
    return base::Unexpected(NotFound(fmt::format("collection {}: not found", id)));
  if (auto current = ReadCurrent(dir)) {
    if (auto meta = ReadMeta(base::JoinPath(dir, *current), id)) return meta;
  }
  for (const auto& [gen, name] : Generations(dir)) {
    if (auto meta = ReadMeta(base::JoinPath(dir, name), id)) return meta;
  }
  return std::optional<Meta>();
}

base::Result<SnapshotData> Store::LoadForChange(std::string_view id) const {
  KELTO_TRY_ASSIGN(docs::Snapshot snap, Snapshot(id));
  auto data = DataOf(snap);
  if (!data && data.error().reason() == kDamaged)
    return base::Unexpected(Damaged(id, data.error().message()));
  return data;
}

base::Result<Meta> Store::Change(const base::Context& ctx, std::string_view id,
                                 const std::function<base::Status(SnapshotData&)>& mutation,
                                 Reindexed* recover, const Incoming* incoming) const {
  KELTO_TRY_ASSIGN(std::string dir, Dir(id));
  KELTO_TRY_ASSIGN(platform::FileLock lock, LockCollection(dir, id));
  CleanStaging(dir);
  auto loaded = LoadForChange(id);
  if (!loaded && recover && loaded.error().reason() == kDamaged) {
    // The newest generation that reads whole stands in for the current
    // one, and the rebuild is numbered above every generation present, so
    // that it replaces none of them before it is current.
    const auto generations = Generations(dir);
    int64_t highest = generations.empty() ? 0 : generations.front().first;
    if (auto current = ReadCurrent(dir))
      highest = std::max(highest, ParseGen(*current).value_or(0));
    for (const auto& [gen, name] : generations) {
      auto snap = docs::Snapshot::Open(base::JoinPath(dir, name));
      if (!snap || snap->meta.id != id) continue;
      auto data = DataOf(*snap);
      if (!data) continue;
      recover->from_generation = gen;
      recover->damage = loaded.error().message();
      data->meta.generation = highest;
      loaded = std::move(data);
      break;
    }
    if (!loaded) {
      return base::Unexpected(base::Error(
          fmt::format("collection {} has no readable generation: {}", id, loaded.error().message()),
          base::Code::kInvalid, std::string(kDamaged)));
    }
  }
  if (!loaded) return base::Unexpected(loaded.error());
  SnapshotData& data = *loaded;
  if (recover && recover->damage.empty()) recover->from_generation = data.meta.generation;
  KELTO_TRY(mutation(data));
  data.meta.updated = Now();
  KELTO_TRY(Commit(ctx, dir, data,
                   [&](base::Sink& out) { return WriteRebuilt(ctx, data, incoming, out); }));
  return data.meta;
}

base::Status Store::WriteRebuilt(const base::Context& ctx, SnapshotData& data,
                                 const Incoming* incoming, base::Sink& out) const {
  data.chunks.clear();
  data.format_version = kSnapshotFormatVersion;
  data.chunker_version = kChunkerVersion;
  IndexBuilder builder;
  // The documents held are cut, and the incoming ones read and cut, a few
  // at a time on threads of their own while one is written.
  struct Prepared {
    std::optional<PackedDocument> doc;  // an incoming document read
    std::string title;                  // its title
    base::Result<Passages> passages = Passages{};
  };
  const size_t held = data.docs.size();
  const size_t count = held + (incoming ? incoming->feed.count : 0);
  constexpr size_t kAhead = 2;
  Ahead<Prepared> ahead(count, kAhead, [&](size_t i) {
    Prepared p;
    if (i < held) {
      const StoredDocument& doc = data.docs[i];
      p.passages = CutPassages(doc.record.digest, doc.record.title, doc.units);
    } else if ((p.doc = incoming->feed.read(i - held))) {
      p.title = DocTitle(p.doc->units);
      p.passages = CutPassages(p.doc->about.digest.str(), p.title, p.doc->units);
    }
    return p;
  });
  size_t taken = 0;
  int written = 0;
  size_t given = 0;  // incoming documents read
  // The document being written, when it is an incoming one.
  std::optional<PackedDocument> current;
  DocRecord record;
  KELTO_TRY_ASSIGN(
      size_t passages,
      EncodeSnapshotCutting(
          data,
          [&](CutDocument* cut) -> base::Result<bool> {
            // Units already written are let go.
            if (taken > 0 && taken <= held) data.docs[taken - 1].units = PackedUnits();
            current.reset();
            for (; taken < count; ++taken) {
              KELTO_TRY(ctx.Check());
              Prepared p = ahead.Next();
              if (taken >= held && incoming->feed.taken) incoming->feed.taken(taken - held);
              if (!p.passages) return base::Unexpected(p.passages.error());
              if (taken < held) {
                cut->record = &data.docs[taken].record;
                cut->units = &data.docs[taken].units;
              } else {
                if (!p.doc) continue;
                ++given;
                KELTO_TRY_ASSIGN(std::optional<DocRecord> admitted,
                                 incoming->admit(*p.doc, std::move(p.title)));
                if (!admitted) continue;
                record = std::move(*admitted);
                current = std::move(p.doc);
                cut->record = &record;
                cut->units = &current->units;
              }
              builder.Add(std::move(p.passages->texts));
              cut->chunks = std::move(p.passages->chunks);
              cut->stretches = std::move(p.passages->stretches);
              cut->unit_headings = true;
              ++taken;
              ++written;
              data.meta.documents = written;
              return true;
            }
            data.meta.documents = written;
            // What the documents took is given back before the index is
            // written out, which takes memory of its own.
            platform::ReleaseFreeMemory();
            if (incoming && incoming->feed.count > 0 && given == 0) {
              return base::Unexpected(
                  base::Error("nothing was read", base::Code::kInvalid, std::string(kNothingRead)));
            }
            return false;
          },
          builder, out));
  data.meta.chunks = static_cast<int>(passages);
  return {};
}

base::Result<ImportResult> Store::Import(const base::Context& ctx, std::string_view id,
                                         std::vector<Document> documents) const {
  std::vector<PackedDocument> packed;
  packed.reserve(documents.size());
  for (Document& doc : documents) packed.push_back(PackedDocument::Of(std::move(doc)));
  return Import(ctx, id, std::move(packed));
}

base::Result<ImportResult> Store::Import(const base::Context& ctx, std::string_view id,
                                         std::vector<PackedDocument> documents) const {
  DocumentFeed feed;
  feed.count = documents.size();
  feed.read = [&](size_t i) -> std::optional<PackedDocument> { return std::move(documents[i]); };
  return Import(ctx, id, feed);
}

base::Result<ImportResult> Store::Import(const base::Context& ctx, std::string_view id,
                                         const DocumentFeed& feed) const {
  ImportResult result;
  std::set<std::string> known;
  int64_t total = 0;
  size_t held = 0;
  const base::Time added = Now();
  Incoming incoming{
      feed,
      [&](const PackedDocument& doc, std::string title) -> base::Result<std::optional<DocRecord>> {
        if (!known.insert(doc.about.digest.str()).second) {
          result.duplicates.push_back(doc.about.name);
          return std::nullopt;
        }
        if (held + result.added.size() + 1 > static_cast<size_t>(std::max(limits.documents, 0))) {
          return base::Unexpected(
              Errf(kLimitExceeded, msg::kCollectionDocuments, limits.documents));
        }
        const int64_t bytes = doc.units.Bytes();
        if (total + bytes > limits.extracted_bytes) {
          return base::Unexpected(Errf(kLimitExceeded, msg::kCollectionText,
                                       HumanBytes(limits.extracted_bytes), doc.about.name));
        }
        total += bytes;
        DocRecord r = NewRecord(doc, std::move(title), added);
        KELTO_TRY_ASSIGN(r.id, NewID("doc"));
        result.added.push_back(r);
        return r;
      }};
  Meta before;
  auto changed = Change(
      ctx, id,
      [&](SnapshotData& data) -> base::Status {
        before = data.meta;
        held = data.docs.size();
        for (const auto& d : data.docs) {
          known.insert(d.record.digest);
          total += d.units.Bytes();
        }
        return {};
      },
      nullptr, &incoming);
  if (!changed && changed.error().reason() == kNothingRead) {
    result.meta = before;
    return result;
  }
  KELTO_TRY_ASSIGN(result.meta, std::move(changed));
  return result;
}

base::Status Store::Remove(const base::Context& ctx, std::string_view id,
                           std::string_view doc_id) const {
  KELTO_TRY(Change(ctx, id, [&](SnapshotData& data) -> base::Status {
    auto it = std::find_if(data.docs.begin(), data.docs.end(),
                           [&](const StoredDocument& d) { return d.record.id == doc_id; });
    if (it == data.docs.end()) {
      return base::Unexpected(NotFound("document " + base::Quote(doc_id) + ": not found"));
    }
    data.docs.erase(it);
    return {};
  }));
  return {};
}

base::Result<Reindexed> Store::Reindex(const base::Context& ctx, std::string_view id) const {
  Reindexed how;
  KELTO_TRY(Change(
      ctx, id, [](SnapshotData&) -> base::Status { return {}; }, &how));
  return how;
}

base::Status Store::Delete(std::string_view id) const {
  KELTO_TRY_ASSIGN(std::string dir, Dir(id));
  KELTO_TRY_ASSIGN(platform::FileLock lock, LockCollection(dir, id));
  // Out of the collections' namespace first: from here on List and Snapshot
  // no longer see it, even when the removal below is cut short.
  std::string gone = base::JoinPath(root, std::string(kDeletedPrefix) + std::string(id) + "-" +
                                              Base36(static_cast<uint64_t>(Now().UnixNanos())));
  KELTO_TRY(base::Rename(dir, gone));
  return base::RemoveAll(gone);
}

}  // namespace kelto::docs
