/*
 * Writes session checkpoints as gzip-compressed tar archives, optionally wrapped in encrypted
 * frames, reads them back, and lists those in the store. Save builds the manifest from the session
 * and serializes the conversation, memory and context. It then streams the tar entries through
 * TarWriter, GzipWriter, a FrameWriter when encrypting, and finally the caller's sink. Load peeks
 * at the first bytes to choose between FrameReader and a replay of the plain bytes, then walks the
 * entries by cleaned name. It stages sealed weights in atomic files, commits them only after their
 * digest checks, and rebuilds the session from the manifest and then context.json. List runs Load
 * in manifest-only mode on each stored file to fill its listing.
 */
#include "checkpoint/checkpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "chat/message.h"
#include "checkpoint/frames.h"
#include "crypto/crypto.h"
#include "store/resolve.h"

namespace kelto::checkpoint {

namespace {

using base::Json;

// "context.json": what a session carries beside its conversation and memory.
struct ContextFile {
  int64_t context = 0;
  std::string system;
  int64_t tokens_out = 0;
  int64_t turns = 0;
  base::Time updated;

  // Keys are written in this order, with "updated" in UTC. Load takes system, context, turns and
  // tokens_out back from this file, but not "updated": the restored session's updated time comes
  // from the manifest's created_at.
  template <typename V>
  void Fields(V& v) {
    v("context", context);
    v("system", system);
    v("tokens_out", tokens_out);
    v("turns", turns);
    v("updated", updated, base::kUtc);
  }
};

// Used when a small entry's header size exceeds kMaxSmallEntry; `what` names the entry in the
// message.
base::Status Short(const char* what) {
  return base::Errorf(base::Code::kInvalid, "checkpoint entry {} is too large", what);
}

// A tar header of a checkpoint entry: mode 0600, owner 0, the given time.
archive::TarHeader EntryHeader(std::string name, int64_t size, int64_t mtime) {
  archive::TarHeader h;
  h.name = std::move(name);
  h.type = archive::EntryType::kRegular;
  h.mode = 0600;
  h.size = size;
  h.mtime = mtime;
  return h;
}

// Extracted weights waiting for their digest to be checked.
struct Pending {
  // Holds the extracted bytes until Load's digest check passes and calls Commit.
  base::AtomicFile file;
  std::string target;
  base::Digest digest;  // of what was extracted
};

}  // namespace

// ---------------------------------------------------------------- manifest

Json ToJson(const Manifest& m) { return base::EncodeJson(m); }

base::Result<Manifest> ManifestFromJson(const Json& j) {
  // Anything other than an object is refused before field decoding, so an array or a scalar gives
  // a clear error.
  if (!j.is_object()) return base::Fail("expected a JSON object", base::Code::kInvalid);
  Manifest m;
  KELTO_TRY(base::DecodeJson(j, &m));
  return m;
}

std::string Manifest::String() const {
  std::string s = fmt::format("Checkpoint  {}\n", version);
  s += fmt::format("Unit:       {}", unit.name);
  // A unit with version "2" named "chat" prints as "chat:2"; an empty version prints the name
  // alone.
  if (!unit.version.empty()) s += ":" + unit.version;
  s += "\n";
  if (!unit.digest.empty()) s += fmt::format("  digest:   {}\n", unit.digest);
  s += fmt::format("Session:    {} ({} turns, {} messages)\n", session.name, session.turns,
                   session.messages);
  // The time is stored in UTC but shown in local time here.
  s += fmt::format("Created:    {}\n", base::FormatRFC3339(created_at.Local()));
  if (!model.source.empty()) s += fmt::format("Model:      {}\n", model.source);
  if (model.sealed) {
    s += fmt::format("  sealed:   {} ({}) \u2014 this checkpoint is self-contained\n",
                     model.sealed_as, base::HumanSize(model.size_bytes));
  } else if (!model.source.empty()) {
    s += "  weights:  resolved on restore, not embedded\n";
  }
  if (!runtime.backend.empty())
    s += fmt::format("Last ran:   {} on {}\n", runtime.backend, base::ToUpper(runtime.device));
  if (!encryption.empty()) s += fmt::format("Encryption: {}\n", encryption);
  s += fmt::format("Size:       {} conversation", base::HumanSize(size.conversation_bytes));
  if (size.model_bytes > 0) s += fmt::format(", {} weights", base::HumanSize(size.model_bytes));
  s += fmt::format(" ({} total)\n", base::HumanSize(size.total_bytes));
  return s;
}

Json ToJson(const Stored& s) { return base::EncodeJson(s); }

// ---------------------------------------------------------------- save

base::Result<Manifest> Save(const base::Context& ctx, base::Sink& out, const session::Session& s,
                            const SaveOptions& opts) {
  const std::string& weights = opts.weights;
  const Encrypt encrypt = opts.encrypt;
  const Seal seal = opts.seal;
  const Progress& progress = opts.progress;
  Manifest m;
  m.version = kFormat;
  m.created_at = base::Time::Now().UTC();
  // The unit string is split at its first colon only: "chat:2:1" gives name "chat" and version
  // "2:1". Without a colon, substr(0, npos) keeps the whole string as the name and the version
  // stays empty.
  size_t colon = s.unit.find(':');
  m.unit.name = s.unit.substr(0, colon);
  if (colon != std::string::npos) m.unit.version = s.unit.substr(colon + 1);
  m.unit.digest = s.unit_digest;
  m.model.source = s.model;
  m.model.digest = s.model_digest;
  m.runtime.backend = s.backend;
  m.runtime.device = s.device;
  m.session.name = s.name;
  m.session.turns = s.turns;
  m.session.messages = static_cast<int64_t>(s.messages.size());
  m.session.created = s.created;

  std::string conversation;
  // Each message becomes one compact line (indent -1) ending in "\n". conversation_bytes counts
  // those newlines too.
  for (const auto& msg : s.messages) conversation += base::ToJSON(chat::ToJson(msg), -1) + "\n";
  m.size.conversation_bytes = static_cast<int64_t>(conversation.size());
  Json memory_json = Json::object();
  // A memory that is not an object is written as "{}". ConvertJson limits the nesting depth to
  // kMaxJsonDepth.
  if (s.memory->is_object()) base::ConvertJson(*s.memory, &memory_json, base::kMaxJsonDepth);
  std::string memory = base::ToJSON(memory_json, 2);
  ContextFile context_file{.context = s.context,
                           .system = s.system,
                           .tokens_out = s.tokens_out,
                           .turns = s.turns,
                           .updated = s.updated};
  std::string context = base::ToJSON(base::EncodeJson(context_file), 2);

  int64_t weights_size = 0;
  if (seal == Seal::kYes) {
    if (weights.empty())
      return base::Errorf("--seal needs the model weights, but none were resolved for {}", s.unit);
    // The size taken here goes into the manifest, the total and the tar header written for the
    // weights later.
    auto info = base::Stat(weights);
    if (!info) return base::Wrap(info.error(), "seal model");
    weights_size = static_cast<int64_t>(info->size);
    m.model.sealed = true;
    m.model.sealed_as = "model/" + base::BasePath(weights);
    m.model.size_bytes = weights_size;
    m.size.model_bytes = weights_size;
    if (progress)
      progress(fmt::format("sealing {} ({}) into the checkpoint", weights,
                           base::HumanSize(weights_size)));
    // A reader checks extracted weights against the manifest's digest: the
    // weights sealed must be the ones it names.
    auto digest = crypto::HashFile(ctx, weights);
    if (!digest) {
      // A cancelled hash is reported as the context's own error, not wrapped as a seal failure.
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      return base::Wrap(digest.error(), "seal model");
    }
    // With no digest in the session, the computed one is adopted. Otherwise both are normalized
    // and must be equal, or the save fails before anything is written to `out`.
    if (m.model.digest.empty()) {
      m.model.digest = digest->str();
    } else if (auto want = store::NormalizeDigest(m.model.digest); !want || *want != *digest) {
      return base::Errorf(base::Code::kInvalid,
                          "seal model: {} is {}, but the session's model digest is {}", weights,
                          digest->str(), m.model.digest);
    }
  }
  if (encrypt == Encrypt::kYes) m.encryption = "aes256-gcm";
  // The total is the sum of the memory, conversation and context payloads plus the weights. It
  // leaves out the manifest itself and the tar and gzip overhead.
  m.size.total_bytes =
      static_cast<int64_t>(memory.size() + conversation.size() + context.size()) + weights_size;
  // The manifest is serialized only now, after the seal and encryption fields and the total are
  // set, because it is the first entry written.
  std::string manifest = base::ToJSON(ToJson(m), 2);

  std::unique_ptr<FrameWriter> frames;
  base::Sink* sink = &out;
  // The magic goes out before FrameWriter::New. When no key is set, New fails after the magic is
  // already in `out`.
  if (encrypt == Encrypt::kYes) {
    KELTO_TRY(out.Write(kMagicV2));
    KELTO_TRY_ASSIGN(frames, FrameWriter::New(out));
    sink = frames.get();
  }
  archive::GzipWriter gz(*sink);
  archive::TarWriter tar(gz);
  // The archive time is rounded to the nearest second: 10.5 s gives 11, and 10.49 s gives 10.
  int64_t mtime = m.created_at.unix_seconds + (m.created_at.nanos >= 500000000 ? 1 : 0);
  // The order matters. The manifest comes first, so a manifest-only Load can stop early and Load
  // already knows the model digest when it reaches the weights.
  for (auto [name, data] : {std::pair<const char*, const std::string&>{"manifest.json", manifest},
                            {"conversation.jsonl", conversation},
                            {"memory.json", memory},
                            {"context.json", context}}) {
    KELTO_TRY(tar.WriteHeader(EntryHeader(name, static_cast<int64_t>(data.size()), mtime)));
    KELTO_TRY(tar.Write(data));
  }
  if (seal == Seal::kYes) {
    KELTO_TRY_ASSIGN(auto file, base::FileSource::Open(weights));
    KELTO_TRY(tar.WriteHeader(EntryHeader(m.model.sealed_as, weights_size, mtime)));
    // The weights are streamed from the file into the entry rather than held in memory.
    KELTO_TRY(tar.WriteFrom(ctx, file));
  }
  // Closing goes from the inside out: the tar trailer, then the gzip footer, then the last partial
  // frame. Each close pushes bytes into the next layer, so it must run before that layer closes.
  KELTO_TRY(tar.Close());
  KELTO_TRY(gz.Close());
  if (frames) KELTO_TRY(frames->Close());
  return m;
}

// ---------------------------------------------------------------- load

namespace {

// Reads the rest of the current entry whole, within the size cap.
base::Result<std::string> ReadSmall(archive::TarReader& tar, const archive::TarHeader& h,
                                    const char* name) {
  if (h.size > kMaxSmallEntry) return base::Unexpected(Short(name).error());
  return tar.ReadAll(kMaxSmallEntry);
}

// Trailing newlines are dropped and blank lines skipped. Line numbers in errors still count blank
// lines and start at 1, so they match the file. Messages are appended to `out`.
base::Status ParseConversation(std::string_view data, std::vector<chat::Message>* out) {
  while (data.ends_with('\n')) data.remove_suffix(1);
  if (data.empty()) return {};
  auto lines = base::Split(data, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]).empty()) continue;
    auto j = base::ParseJSON(lines[i]);
    if (!j) return base::Wrap(j.error(), fmt::format("conversation line {}", i + 1));
    auto msg = chat::MessageFromJson(*j);
    if (!msg) return base::Wrap(msg.error(), fmt::format("conversation line {}", i + 1));
    out->push_back(std::move(*msg));
  }
  return {};
}

// Streams sealed weights into a temporary file beside `target`, hashing
// them on the way.
base::Result<Pending> Extract(const base::Context& ctx, archive::TarReader& tar,
                              const std::string& target) {
  // The weights are written under a temporary name and only appear under `target` on Commit, which
  // Load calls after the digest check.
  base::AtomicFile file(target, 0644);
  KELTO_TRY(file.Open());
  crypto::HashingSink hash;
  base::TeeSink tee(file, hash);
  // The tee feeds every byte to both the file and the hash, so the digest covers exactly what was
  // written. The copy runs until the tar reader ends the current entry.
  KELTO_TRY(base::Copy(ctx, tar, tee));
  KELTO_TRY_ASSIGN(base::Digest digest, hash.Finish());
  return Pending{std::move(file), target, std::move(digest)};
}

// Whether `target` holds the weights already, from an earlier restore:
// a plain file of `size` bytes whose digest is `digest`. Restoring the same
// checkpoint again then writes nothing.
bool HoldsWeights(const base::Context& ctx, const std::string& target, int64_t size,
                  const std::string& digest) {
  // Lstat makes a symbolic link fail the regular-file test. The cheap size check runs before the
  // full hash, so a file of the wrong size is never read.
  auto want = store::NormalizeDigest(digest);
  auto info = base::Lstat(target);
  if (!want || !*want || !info || !info->IsRegular() || static_cast<int64_t>(info->size) != size)
    return false;
  auto got = crypto::HashFile(ctx, target);
  return got && *got == **want;
}

}  // namespace

base::Result<Restored> Load(const base::Context& ctx, base::Source& in, const std::string& dir,
                            ManifestOnly only, const Progress& progress) {
  // Progress is optional, so every message goes through this guard.
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  // 1-2: the encrypted forms begin with a magic; anything else is plain.
  std::string head(kMagicV2.size(), '\0');
  // A source shorter than the magic gives a short read. The trimmed head then matches neither
  // magic and takes the plain path.
  KELTO_TRY_ASSIGN(size_t got, base::ReadFull(in, head.data(), head.size()));
  head.resize(got);
  std::unique_ptr<FrameReader> frames;
  std::unique_ptr<base::PrefixSource> plain;
  base::Source* stream = nullptr;
  if (head == kMagicV2 || head == kMagicV1) {
    // A version 1 stream has no salt. FrameReader::New reads the salt only for version 2.
    KELTO_TRY_ASSIGN(frames, FrameReader::New(in, head == kMagicV1));
    stream = frames.get();
  } else {
    // Replays the peeked bytes before the rest of `in`, so gzip sees the stream from its start.
    plain = std::make_unique<base::PrefixSource>(head, in);
    stream = plain.get();
  }
  // 3: a wrong pass phrase shows here, through the first frame.
  archive::GzipReader gz(*stream);
  if (auto st = gz.ReadHeader(); !st) return base::Wrap(st.error(), "not a KeltoVan checkpoint");

  Restored r;
  r.session.version = session::kFormat;
  bool have_manifest = false;
  std::optional<std::string> context;
  std::vector<Pending> pending;
  std::string reused;  // weights found extracted already
  // The reader's own refusals are off: unsafe names are rejected below with a checkpoint error,
  // and links are skipped by the regular-file test.
  archive::TarReader tar(gz, {.refuse_unsafe_names = false, .refuse_links = false});
  for (;;) {
    // Cancellation is checked between entries. Extract's copy also takes `ctx` for the weights.
    KELTO_TRY(ctx.Check());
    KELTO_TRY_ASSIGN(auto h, tar.Next());
    if (!h) break;
    if (archive::UnsafeName(h->name))
      return base::Errorf(base::Code::kInvalid, "checkpoint contains an unsafe path {}",
                          base::Quote(h->name));
    if (!h->IsRegular()) continue;  // only files carry checkpoint data
    std::string name = base::CleanPath(h->name);
    if (name == "manifest.json") {
      KELTO_TRY_ASSIGN(std::string data, ReadSmall(tar, *h, "manifest.json"));
      auto j = base::ParseJSON(data);
      if (!j) return base::Wrap(j.error(), "checkpoint manifest");
      auto m = ManifestFromJson(*j);
      if (!m) return base::Wrap(m.error(), "checkpoint manifest");
      // The version must match kFormat exactly; there is no compatibility range.
      if (m->version != kFormat)
        return base::Errorf(base::Code::kInvalid, "checkpoint is format {}, this build reads {}",
                            base::Quote(m->version), base::Quote(kFormat));
      r.manifest = std::move(*m);
      have_manifest = true;
      // In manifest-only mode, nothing after the manifest is read or decrypted.
      if (only == ManifestOnly::kYes) return r;
    } else if (name == "conversation.jsonl") {
      KELTO_TRY_ASSIGN(std::string data, ReadSmall(tar, *h, "conversation.jsonl"));
      // The messages are appended, so a second conversation entry would add its messages after the
      // first.
      KELTO_TRY(ParseConversation(data, &r.session.messages));
    } else if (name == "memory.json") {
      KELTO_TRY_ASSIGN(std::string data, ReadSmall(tar, *h, "memory.json"));
      // A memory entry that fails to parse, is not an object or is too deep is ignored, leaving
      // the session's default memory.
      auto j = base::ParseJSON(data);
      nlohmann::json memory;
      if (j && j->is_object() && base::ConvertJson(*j, &memory, base::kMaxJsonDepth))
        r.session.memory = std::move(memory);
    } else if (name == "context.json") {
      // It is kept as raw text and applied after the loop, so its values override those taken from
      // the manifest.
      KELTO_TRY_ASSIGN(context, ReadSmall(tar, *h, "context.json"));
    } else if (name.starts_with("model/")) {
      if (dir.empty()) {
        say("checkpoint carries sealed weights, but no directory was given to extract them "
            "into; skipping");
        continue;
      }
      KELTO_TRY(base::MakeDirs(dir, 0755));
      // Only the base name is used, so "model/a/w.bin" lands as `dir`/w.bin.
      std::string target = base::JoinPath(dir, base::BasePath(name));
      // Reuse needs the manifest's digest, so it applies only when the manifest came earlier in
      // the archive, as Save writes it.
      if (have_manifest && HoldsWeights(ctx, target, h->size, r.manifest.model.digest)) {
        say(fmt::format("sealed weights already at {}", target));
        reused = target;
        continue;
      }
      say(fmt::format("extracting sealed weights to {} ({})", target, base::HumanSize(h->size)));
      KELTO_TRY_ASSIGN(Pending p, Extract(ctx, tar, target));
      pending.push_back(std::move(p));
    }
  }
  // A missing manifest fails after the whole archive was read, and before any pending weights are
  // committed.
  if (!have_manifest) return base::Errorf(base::Code::kInvalid, "checkpoint has no manifest.json");

  // Extracted weights land only when they are what the manifest names.
  if (!reused.empty()) r.sealed_model = reused;
  for (auto& p : pending) {
    // With no digest in the manifest, extracted weights are committed unchecked.
    if (!r.manifest.model.digest.empty()) {
      auto want = store::NormalizeDigest(r.manifest.model.digest);
      // On a mismatch Load fails at once. Entries earlier in `pending` have already been
      // committed, and this one and later ones are not.
      if (!want || *want != p.digest)
        return base::Errorf(base::Code::kInvalid,
                            "sealed weights {} do not match the checkpoint's model digest {} "
                            "(got {})",
                            base::BasePath(p.target), r.manifest.model.digest, p.digest.str());
    }
    KELTO_TRY(p.file.Commit());
    // With several weight entries, the last one committed is reported. It also replaces any reused
    // path.
    r.sealed_model = p.target;
  }

  // 7: the session, from the manifest and then context.json.
  session::Session& s = r.session;
  const Manifest& m = r.manifest;
  s.name = m.session.name;
  // This rebuilds the "name:version" form that Save split, so a unit round-trips.
  s.unit = m.unit.name + (m.unit.version.empty() ? "" : ":" + m.unit.version);
  s.unit_digest = m.unit.digest;
  s.model = m.model.source;
  s.model_digest = m.model.digest;
  s.backend = m.runtime.backend;
  s.device = m.runtime.device;
  s.created = m.session.created;
  // The session's updated time becomes the checkpoint's creation time. context.json's "updated" is
  // not applied.
  s.updated = m.created_at;
  s.turns = m.session.turns;
  // An empty, malformed or undecodable context.json leaves the values taken from the manifest,
  // including its turn count.
  if (context && !context->empty()) {
    auto j = base::ParseJSON(*context);
    if (j && j->is_object()) {
      ContextFile c;
      if (base::DecodeJson(*j, &c)) {
        s.system = c.system;
        s.context = c.context;
        s.turns = c.turns;
        s.tokens_out = c.tokens_out;
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------- store

std::string Dir(const store::Store& store) { return store.CheckpointsDir(); }

base::Result<std::vector<Stored>> List(const store::Store& store, std::string_view session_name) {
  std::string dir = Dir(store);
  KELTO_TRY_ASSIGN(auto names, base::ReadDirNamesIfAny(dir));
  std::vector<Stored> out;
  // A default-constructed context is passed to the manifest-only Load below.
  base::Context never;
  for (const auto& file : names) {
    if (!file.ends_with(kSuffix)) continue;
    std::string path = base::JoinPath(dir, file);
    auto info = base::Stat(path);
    // A directory is skipped. A file that cannot be stat'ed is skipped too, rather than failing
    // the whole listing.
    if (!info || info->IsDir()) continue;
    Stored s;
    s.path = path;
    // The suffix is stripped: "notes.state.klv" gives the name "notes".
    s.name = file.substr(0, file.size() - std::string_view(kSuffix).size());
    // Only a regular file has a size to report; a pipe lists as 0 bytes.
    s.size = info->IsRegular() ? static_cast<int64_t>(info->size) : 0;
    s.modified = info->modified.Local();
    // Only a regular file is opened: a pipe would keep the listing waiting.
    if (auto src = base::FileSource::OpenRegular(path)) {
      // The directory is empty and there is no progress callback. An unreadable or foreign file
      // just leaves the manifest unset.
      auto r = Load(never, *src, "", ManifestOnly::kYes, nullptr);
      if (r) s.manifest = std::move(r->manifest);
    }
    // With a session filter, files without a readable manifest are dropped along with those of
    // other sessions.
    if (!session_name.empty() && (!s.manifest || s.manifest->session.name != session_name))
      continue;
    out.push_back(std::move(s));
  }
  // A stable sort keeps the directory-read order for equal modification times.
  std::stable_sort(out.begin(), out.end(),
                   [](const Stored& a, const Stored& b) { return a.modified > b.modified; });
  return out;
}

}  // namespace kelto::checkpoint
