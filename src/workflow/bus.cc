/*
 * Implements the shared-state bus. OpenBus returns a memory bus or a file bus. For a file bus it
 * resolves the log path, fetches the passphrase when sealing, opens the log for appending, and
 * derives a key from the salt of the log's first record or from a fresh salt. FileBus::Publish
 * encodes a record, seals it when keyed and appends it, while Messages opens a new LogReader on
 * the same file. A LogReader keeps its offset, line count and salt-to-key cache across calls, so
 * each Read resumes where the last successful one stopped.
 */
#include "workflow/bus.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "crypto/state_key.h"
#include "platform/append_file.h"
#include "platform/confined.h"

namespace kelto::workflow {
namespace {

constexpr std::string_view kDefaultLog = "./.kelto/state.jsonl";
constexpr std::string_view kSealed = "aes256-gcm";
constexpr size_t kNonceSize = 12;
// Unseal refuses a decoded record shorter than this head.
constexpr size_t kSealedHead = crypto::kStateSaltSize + kNonceSize;
constexpr size_t kReadChunk = 1 << 20;

// KELTO_STATE_KEY, when it holds more than white space.
base::Result<std::string> Passphrase() {
  std::string pass = base::Getenv(crypto::kStateKeyEnv);
  // Only white space counts as unset; a key with text keeps any spaces around it.
  if (base::TrimSpace(pass).empty()) {
    return base::Errorf(base::Code::kInvalid,
                        "shared_state.encryption is {} but {} is not set \u2014 export a key, or "
                        "drop the encryption field",
                        kSealed, crypto::kStateKeyEnv);
  }
  return pass;
}

// The salt of the first record of the log at `path`, when it has a sealed
// one.
std::optional<std::string> FirstSalt(const std::string& path) {
  // Any failure to open or read gives no salt, and the caller makes a fresh one.
  auto in = base::FileSource::OpenRegular(path);
  if (!in) return std::nullopt;
  // Only the first 64 KiB are read; the first record is found only if its first 40 characters lie
  // inside them.
  std::string head(64 << 10, '\0');
  auto n = base::ReadFull(*in, head.data(), head.size());
  if (!n) return std::nullopt;
  head.resize(*n);
  // Only the first non-blank line decides; a plain JSON line begins with "{", which is not base64,
  // so it gives no salt.
  for (std::string_view line : base::Split(head, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    // 40 base64 characters hold the salt, the nonce and two bytes more.
    if (line.size() < 40) return std::nullopt;
    // 40 is a multiple of 4, so this prefix decodes on its own without padding.
    auto bytes = base::Base64Decode(line.substr(0, 40));
    if (!bytes || bytes->size() < crypto::kStateSaltSize) return std::nullopt;
    return bytes->substr(0, crypto::kStateSaltSize);
  }
  return std::nullopt;
}

// The log `log` (StateLogPath of `path` and `base_dir`) opened for
// appending, its folders made first. A relative path stays beneath the base
// folder: it may pass through symbolic links only to places beneath it.
base::Result<platform::AppendFile> OpenLog(std::string_view path, const std::string& base_dir,
                                           const std::string& log) {
  // An absolute path, or any path when no base folder is given, is opened as it stands without
  // confinement.
  const std::string given(path.empty() ? kDefaultLog : path);
  if (base::IsAbsPath(given) || base_dir.empty()) {
    KELTO_TRY(base::MakeDirs(base::DirPath(log), 0755));
    return platform::AppendFile::Open(log, 0600);
  }
  const std::string rel = base::CleanPath(given);
  // The lambda routes every failure of the confined open through the one permission check below.
  auto opened = [&]() -> base::Result<platform::AppendFile> {
    KELTO_TRY(base::MakeDirs(base_dir, 0755));
    KELTO_TRY_ASSIGN(
        platform::ConfinedDir root,
        platform::ConfinedDir::Open(base_dir, platform::ConfinedDir::Links::kFollowInside));
    // A log directly in the base folder has "." as its folder and needs none made.
    if (const std::string dir = base::DirPath(rel); dir != ".") {
      KELTO_TRY(root.MakeDirs(dir, 0755));
    }
    return platform::AppendFile::OpenIn(root, rel, 0600, log);
  }();
  // A permission error is reported as the path leading outside the base folder, quoting the path
  // as written; other errors pass unchanged.
  if (!opened && opened.error().Is(base::Code::kPermission)) {
    return base::Wrap(opened.error(), fmt::format("shared_state.path {} leads outside {}",
                                                  base::Quote(given), base_dir));
  }
  return opened;
}

class MemoryBus : public Bus {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<Message>> Messages() override {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so callers never see the vector while it is being
    // appended to.
    return messages_;
  }
  base::Status Publish(const Message& m) override {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

class FileBus : public Bus {
 public:
  FileBus(platform::AppendFile file, std::string salt, std::string key)
      : file_(std::move(file)), salt_(std::move(salt)), key_(std::move(key)) {}

  base::Status Close() override {
    std::lock_guard lock(mu_);
    // A second Close does nothing and succeeds.
    if (closed_) return base::Ok();
    closed_ = true;
    return file_.Close();
  }

  base::Result<std::vector<Message>> Messages() override {
    // Each call opens a new reader at offset zero, so every run's messages come back, and a sealed
    // log needs the passphrase again.
    KELTO_TRY_ASSIGN(LogReader reader, LogReader::Open(file_.path(), !key_.empty()));
    // false: a last line without a line feed is decoded too.
    return reader.Read(/*whole_lines_only=*/false);
  }

  base::Status Publish(const Message& m) override {
    // Encoding and sealing run outside the lock, so only the append is serialized between threads.
    std::string line = EncodeMessage(m);
    if (!key_.empty()) {
      KELTO_TRY_ASSIGN(line, Seal(line));
    }
    // The count includes the line feed: a 16,777,215-byte record plus its feed is exactly 16 MiB
    // and passes, and one byte more fails, matching the reader's limit.
    if (line.size() + 1 > kMaxLogLine) {
      return base::Errorf(base::Code::kInvalid,
                          "the record is {} bytes, over the log's limit of 16 MiB a line",
                          line.size() + 1);
    }
    line += '\n';
    std::lock_guard lock(mu_);
    // After Close every Publish fails instead of writing to a closed file.
    if (closed_) return base::Fail("publish on a closed bus", base::Code::kIO);
    return file_.Append(line);
  }

 private:
  base::Result<std::string> Seal(std::string_view json) const {
    // The nonce is fresh for each record, while salt and key are the same for every record of this
    // bus.
    KELTO_TRY_ASSIGN(std::string nonce, crypto::RandomBytes(kNonceSize));
    KELTO_TRY_ASSIGN(std::string sealed, crypto::AesGcmSeal(key_, nonce, json));
    // Salt, then nonce, then ciphertext: Unseal splits the decoded record at the same offsets.
    return base::Base64Encode(salt_ + nonce + sealed);
  }

  std::mutex mu_;
  platform::AppendFile file_;
  bool closed_ = false;
  std::string salt_;
  std::string key_;  // empty: records are plain
};

}  // namespace

base::Json ToJson(const Message& m) { return base::EncodeJson(m); }

std::string EncodeMessage(const Message& m) { return base::ToJSON(ToJson(m), -1); }

std::string StateLogPath(std::string_view path, const std::string& base_dir) {
  std::string log(path.empty() ? kDefaultLog : path);
  if (!base::IsAbsPath(log) && !base_dir.empty()) log = base::JoinPath(base_dir, log);
  return log;
}

base::Result<std::unique_ptr<Bus>> OpenBus(std::string_view backend, std::string_view path,
                                           std::string_view encryption,
                                           const std::string& base_dir) {
  // A memory bus ignores path, encryption and base_dir.
  if (backend.empty() || backend == "memory") return std::make_unique<MemoryBus>();
  if (backend != "file") {
    return base::Errorf(base::Code::kInvalid, "unsupported shared_state.backend {}",
                        base::Quote(backend));
  }
  const std::string log = StateLogPath(path, base_dir);
  // The passphrase is fetched before the log is opened, so a missing key creates no file or
  // folder.
  std::string pass;
  if (encryption == kSealed) {
    KELTO_TRY_ASSIGN(pass, Passphrase());
  }
  KELTO_TRY_ASSIGN(platform::AppendFile file, OpenLog(path, base_dir, log));
  std::string salt, key;
  if (encryption == kSealed) {
    // FirstSalt runs after OpenLog, so a newly created, empty log gives no salt and gets a fresh
    // one; otherwise the log keeps a single salt.
    if (auto first = FirstSalt(log)) {
      salt = std::move(*first);
    } else {
      KELTO_TRY_ASSIGN(salt, crypto::RandomBytes(crypto::kStateSaltSize));
    }
    KELTO_TRY_ASSIGN(key, crypto::StateKeyFromPassphrase(pass, salt));
  }
  // Without encryption, salt and key stay empty and records are written plain.
  return std::make_unique<FileBus>(std::move(file), std::move(salt), std::move(key));
}

base::Result<LogReader> LogReader::Open(std::string path, bool sealed) {
  std::string pass;
  if (sealed) {
    KELTO_TRY_ASSIGN(pass, Passphrase());
  }
  // The reader keeps the passphrase rather than a key, because each record's salt chooses its key
  // in Unseal.
  return LogReader(std::move(path), std::move(pass), sealed);
}

base::Result<std::string> LogReader::Unseal(std::string_view line) {
  auto bytes = base::Base64Decode(line);
  if (!bytes)
    return base::Fail("record is not base64 \u2014 was this state file written unencrypted?");
  if (bytes->size() < kSealedHead) return base::Fail("record is too short to be encrypted");
  std::string_view all = *bytes;
  std::string_view salt = all.substr(0, crypto::kStateSaltSize);
  // The comparator is transparent, so lookup by string_view copies nothing; each distinct salt is
  // derived once per reader.
  auto known = keys_.find(salt);
  if (known == keys_.end()) {
    KELTO_TRY_ASSIGN(std::string key, crypto::StateKeyFromPassphrase(passphrase_, salt));
    known = keys_.emplace(std::string(salt), std::move(key)).first;
  }
  // The nonce is the 12 bytes after the salt, and everything after kSealedHead goes to AesGcmOpen.
  auto plain = crypto::AesGcmOpen(known->second, all.substr(crypto::kStateSaltSize, kNonceSize),
                                  all.substr(kSealedHead));
  // Any failure to open is reported as a key mismatch.
  if (!plain) {
    return base::Errorf(
        "decrypt failed \u2014 {} does not match the key this state was written with",
        crypto::kStateKeyEnv);
  }
  return plain;
}

base::Result<Message> LogReader::Decode(std::string_view line) {
  std::string opened;
  if (sealed_) {
    KELTO_TRY_ASSIGN(opened, Unseal(line));
    // line now views opened, which lives until the function returns.
    line = opened;
  }
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(line));
  Message m;
  KELTO_TRY(base::DecodeJson(j, &m));
  return m;
}

base::Result<std::vector<Message>> LogReader::Read(bool whole_lines_only) {
  std::vector<Message> out;
  KELTO_TRY(ReadEach(whole_lines_only, [&out](Message&& m) {
    out.push_back(std::move(m));
    return base::Ok();
  }));
  return out;
}

base::Status LogReader::ReadEach(bool whole_lines_only,
                                 const std::function<base::Status(Message&&)>& each) {
  auto in = base::FileSource::OpenRegular(path_);
  if (!in) {
    // A missing log is no error: nothing is read and the offset stays where it was.
    if (in.error().Is(base::Code::kNotFound)) return base::Ok();
    return base::Unexpected(in.error());
  }
  // The reader's state is worked on in copies and stored back only at the end, so a failed call
  // leaves it unchanged.
  uint64_t offset = offset_;
  int64_t line_no = line_;
  bool any_read = any_read_;
  // Offset 500 with a 120-byte file restarts at 0; an equal or larger file is resumed. If Size
  // fails, the offset is kept.
  if (auto size = in->Size(); size && *size < offset) {
    offset = 0;  // replaced or cut: read it again
    line_no = 0;
    any_read = false;
  }
  if (offset > 0) KELTO_TRY(in->Skip(offset));

  const auto fail = [&](int64_t n, const base::Error& cause) {
    return base::Wrap(cause, fmt::format("{} line {}", path_, n));
  };
  // Damaged lines met before any line of the log read: reported once one
  // does, else the first of them fails the read.
  std::vector<base::Error> held;
  const auto take = [&](std::string_view line) -> base::Status {
    auto m = Decode(line);
    if (!m) {
      base::Error damaged = base::Wrapped(m.error(), fmt::format("{} line {}", path_, line_no));
      // Without a report callback, the first damaged line fails the call.
      if (!report_) return base::Unexpected(std::move(damaged));
      // Once any line has read, damage is reported at once and skipped.
      if (any_read) {
        report_(damaged);
      } else {
        held.push_back(std::move(damaged));
      }
      return base::Ok();
    }
    // The first good line hands the held errors to report_ in order before its own message is
    // passed on.
    for (const base::Error& e : held) report_(e);
    held.clear();
    any_read = true;
    // An error from each ends the call like a damaged line, and the state is not saved.
    return each(std::move(*m));
  };
  // Lines whole in the buffer are read where they lie; only a line that
  // runs past the end of a chunk is copied out.
  std::string buf(kReadChunk, '\0');
  std::string pending;
  uint64_t consumed = offset;  // up to the end of the last line taken
  while (true) {
    KELTO_TRY_ASSIGN(size_t n, in->Read(buf.data(), buf.size()));
    // bytes_read_ counts every read, even in a call that later fails.
    bytes_read_ += n;
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // A line with no feed yet carries over in pending to the next chunk; a line past the limit
        // fails under the number it would have had.
        if (pending.size() + chunk.size() >= kMaxLogLine) {
          return fail(line_no + 1, base::Error("line is longer than 16 MiB"));
        }
        pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl);
      if (!pending.empty()) {
        if (pending.size() + line.size() >= kMaxLogLine) {
          return fail(line_no + 1, base::Error("line is longer than 16 MiB"));
        }
        pending.append(line);
        // line views pending until pending.clear() below, which runs after take has used it.
        line = pending;
      }
      ++line_no;
      // Counts the line and its feed: a 10-byte line read from offset 0 leaves consumed at 11.
      // Blank lines advance it too.
      consumed += line.size() + 1;
      if (!base::TrimSpace(line).empty()) KELTO_TRY(take(line));
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // With whole_lines_only, a trailing partial line is left for a later call, so a follower never
  // decodes half a record; otherwise it is taken and consumed reaches the end of the file.
  if (!pending.empty() && !whole_lines_only) {
    ++line_no;
    consumed += pending.size();
    if (!base::TrimSpace(pending).empty()) KELTO_TRY(take(pending));
  }
  // If no line read but some were damaged, the call fails with the first damage even when report_
  // is set.
  if (!held.empty()) return base::Unexpected(std::move(held.front()));
  // The reader advances only here, after every line has been taken.
  offset_ = consumed;
  line_ = line_no;
  any_read_ = any_read;
  return base::Ok();
}

}  // namespace kelto::workflow
