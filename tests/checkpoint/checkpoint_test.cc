/*
 * Exercises checkpoint saving and loading through in-memory sinks and sources. Save writes a gzip
 * tar of manifest, conversation, memory, context and optionally sealed weights, which can be
 * wrapped in encrypted frames. Load reads it back into a session and extracts weights into a
 * directory when one is given. Helpers build archives by hand, split encrypted files into frames
 * and tamper with them, so each refusal message can be pinned. StateKeyEnv sets the key for one
 * test and unsets it on destruction, and later tests cover the store, replacing a file only once
 * the new one is whole, cancellation, and the binary on deeply nested JSON.
 */
#include "checkpoint/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "checkpoint/frames.h"
#include "crypto/crypto.h"
#include "testing/testing.h"

namespace kelto::checkpoint {
namespace {

using ::testing::HasSubstr;

// Expected text when frames fail to authenticate; cases add the "not a KeltoVan checkpoint: "
// prefix when the failing frame is the first one read.
const std::string kDecryptFail =
    "decrypt failed \u2014 KELTO_STATE_KEY does not match the key this checkpoint was written "
    "with";

// Sets KELTO_STATE_KEY for one test (unset for nullptr).
class StateKeyEnv {
 public:
  explicit StateKeyEnv(const char* value) { Set(value); }
  ~StateKeyEnv() { unsetenv(kStateKeyEnv); }
  // Overwrites any value already present; nullptr removes the variable, which Load and Save treat
  // the same as a blank key.
  void Set(const char* value) {
    if (value)
      setenv(kStateKeyEnv, value, 1);
    else
      unsetenv(kStateKeyEnv);
  }
};

// Sets every field a checkpoint stores to a recognizable value. Its four messages cover a user
// turn, an assistant tool call, that call's result and a final answer.
session::Session Sample() {
  session::Session s = session::New("work", "agent:1.0");
  s.unit_digest = "sha256:" + std::string(64, 'a');
  s.model = "hf:org/repo/m.gguf";
  s.backend = "llama.cpp/server";
  s.device = "gpu";
  s.system = "be brief";
  s.context = 4096;
  s.tokens_out = 77;
  s.memory = nlohmann::json::parse(R"({"k": [1, 2], "a": "b"})");
  s.AddUser("what time is it?");
  s.AddAssistant("", {{.id = "c1", .name = "get_time", .arguments = "{}"}});
  s.AddToolResult("c1", "get_time", "09:00 <utc>");
  s.AddAssistant("It is nine.", {});
  return s;
}

// Runs Save into memory and returns the bytes; a failed save is recorded as a test failure and
// still returns whatever was written. The manifest is copied out only on success.
std::string SaveBytes(const session::Session& s, Encrypt encrypt = Encrypt::kNo,
                      Seal seal = Seal::kNo, const std::string& weights = "",
                      Manifest* manifest = nullptr) {
  base::StringSink out;
  auto m = Save(base::Context(), out, s, {encrypt, seal, weights, nullptr});
  EXPECT_TRUE(m.has_value()) << m.error().message();
  if (manifest && m) *manifest = *m;
  return out.data();
}

// Loads from memory with an optional extraction directory; the progress callback appends each
// reported line to lines when given and drops it otherwise.
base::Result<Restored> LoadBytes(std::string data, const std::string& dir = "",
                                 ManifestOnly only = ManifestOnly::kNo,
                                 std::vector<std::string>* lines = nullptr) {
  base::StringSource in(std::move(data));
  return Load(base::Context(), in, dir, only, [lines](const std::string& l) {
    if (lines) lines->push_back(l);
  });
}

struct Entry {
  archive::TarHeader h;
  std::string content;
};

// Unpacks an unencrypted checkpoint into its tar entries in order. The loop ends at the
// end-of-archive marker, where Next yields an empty header, or at the first error, which is also
// recorded as a failure. Each entry body is read with a 1 GiB cap.
std::vector<Entry> Entries(std::string plain) {
  base::StringSource src(std::move(plain));
  archive::GzipReader gz(src);
  archive::TarReader tar(gz);
  std::vector<Entry> out;
  for (;;) {
    auto h = tar.Next();
    EXPECT_TRUE(h.has_value()) << h.error().message();
    if (!h || !*h) return out;
    out.push_back({**h, *tar.ReadAll(1 << 30)});
  }
}

// A gzip tar of the given entries, written as a checkpoint's would be.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  base::StringSink sink;
  archive::GzipWriter gz(sink);
  archive::TarWriter tar(gz);
  for (const auto& [name, content] : entries) {
    // Only name and mode are set, so every other header field keeps TarHeader's defaults.
    archive::TarHeader h;
    h.name = name;
    h.mode = 0600;
    EXPECT_TRUE(tar.WriteFile(h, content).has_value());
  }
  // Tar is closed before gzip so its end marker goes through the compressor before the gzip
  // trailer is written.
  EXPECT_TRUE(tar.Close().has_value());
  EXPECT_TRUE(gz.Close().has_value());
  return sink.data();
}

// A minimal manifest in the format this build reads; tests splice extra fields in by inserting
// before its final closing brace.
std::string ManifestText(const std::string& session_name = "work") {
  return R"({"version": "keltovan-spec/state/v1", "unit": {"name": "u", "version": "1"},
             "session": {"name": ")" +
         session_name + R"(", "turns": 1, "messages": 1}, "created_at": "2026-01-01T00:00:00Z"})";
}

// Byte offsets of each frame (its length field) in an encrypted file.
std::vector<size_t> FrameOffsets(const std::string& data) {
  std::vector<size_t> out;
  // Frames start at byte 28, after the 12-byte magic line and 16 further header bytes. Each frame
  // is a 4-byte big-endian length followed by that many bytes, so the next offset is pos + 4 +
  // length.
  for (size_t pos = 28; pos < data.size();) {
    out.push_back(pos);
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    pos += 4 + ((b(pos) << 24) | (b(pos + 1) << 16) | (b(pos + 2) << 8) | b(pos + 3));
  }
  return out;
}

// Random bytes barely compress, so entry sizes and frame counts stay predictable from the size
// asked for.
std::string RandomFile(const testing::TempHome& home, const std::string& name, size_t size) {
  std::string path = home.Join(name);
  testing::WriteTestFile(path, *crypto::RandomBytes(size));
  return path;
}

TEST(Checkpoint, RoundTrip) {
  session::Session s = Sample();
  Manifest written;
  std::string data = SaveBytes(s, Encrypt::kNo, Seal::kNo, "", &written);
  auto r = LoadBytes(data);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const session::Session& b = r->session;
  EXPECT_EQ(b.version, session::kFormat);
  EXPECT_EQ(b.name, "work");
  EXPECT_EQ(b.unit, "agent:1.0");
  EXPECT_EQ(b.messages, s.messages);
  EXPECT_EQ(b.memory, s.memory);
  EXPECT_EQ(b.system, s.system);
  EXPECT_EQ(b.context, 4096);
  EXPECT_EQ(b.turns, 2);
  EXPECT_EQ(b.tokens_out, 77);
  EXPECT_EQ(b.unit_digest, s.unit_digest);
  EXPECT_EQ(b.model, s.model);
  EXPECT_EQ(b.backend, s.backend);
  EXPECT_EQ(b.device, s.device);
  EXPECT_EQ(b.created, s.created);
  // updated is not copied from the saved session but set to the manifest's creation time.
  EXPECT_EQ(b.updated, written.created_at);
  EXPECT_TRUE(r->sealed_model.empty());
}

// References split at the first colon: "a:b:c" gives name "a" and version "b:c". A trailing colon
// leaves an empty version, which is dropped when the reference is rebuilt.
TEST(Checkpoint, UnitReferencesSurvive) {
  struct Case {
    std::string in, name, version, out;
  } cases[] = {{"agent", "agent", "", "agent"},
               {"agent:1.0", "agent", "1.0", "agent:1.0"},
               {"agent:", "agent", "", "agent"},
               {"a:b:c", "a", "b:c", "a:b:c"}};
  for (const auto& c : cases) {
    session::Session s = session::New("w", c.in);
    Manifest m;
    auto r = LoadBytes(SaveBytes(s, Encrypt::kNo, Seal::kNo, "", &m));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(m.unit.name, c.name);
    EXPECT_EQ(m.unit.version, c.version);
    EXPECT_EQ(r->session.unit, c.out) << c.in;
  }
}

TEST(Checkpoint, PlainFormEntries) {
  testing::TempHome home;
  session::Session s = Sample();
  std::string weights = RandomFile(home, "w.gguf", 3000);
  Manifest m;
  auto entries = Entries(SaveBytes(s, Encrypt::kNo, Seal::kYes, weights, &m));
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.h.name);
    EXPECT_EQ(e.h.mode, 0600u);
    EXPECT_EQ(e.h.uid, 0);
    EXPECT_EQ(e.h.gid, 0);
    EXPECT_EQ(e.h.uname, "");
    // Entry times are the manifest's creation time rounded to the nearest second: 12.6 s gives 13,
    // 12.4 s gives 12.
    EXPECT_EQ(e.h.mtime, m.created_at.unix_seconds + (m.created_at.nanos >= 500000000 ? 1 : 0));
  }
  // Entries come in a fixed order, with the weights stored under model/ by their base file name.
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "conversation.jsonl", "memory.json",
                                             "context.json", "model/w.gguf"}));
  EXPECT_EQ(entries[0].content, base::ToJSON(ToJson(m), 2));
  EXPECT_EQ(entries[1].content,
            "{\"role\":\"user\",\"content\":\"what time is it?\"}\n"
            "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"get_time\","
            "\"arguments\":\"{}\"}]}\n"
            "{\"role\":\"tool\",\"content\":\"09:00 \\u003cutc\\u003e\",\"tool_call_id\":\"c1\","
            "\"name\":\"get_time\"}\n"
            "{\"role\":\"assistant\",\"content\":\"It is nine.\"}\n");
  // Memory is indented two spaces with keys sorted, so "a" precedes "k" although the session set
  // "k" first.
  EXPECT_EQ(entries[2].content, "{\n  \"a\": \"b\",\n  \"k\": [\n    1,\n    2\n  ]\n}");
  EXPECT_THAT(entries[3].content,
              ::testing::StartsWith("{\n  \"context\": 4096,\n  \"system\": \"be brief\",\n  "
                                    "\"tokens_out\": 77,\n  \"turns\": 2,\n  \"updated\": "));
  EXPECT_EQ(entries[4].content, testing::ReadTestFile(weights));
  EXPECT_EQ(m.size.conversation_bytes, static_cast<int64_t>(entries[1].content.size()));
  // total_bytes sums conversation, memory, context and weights (3000 here); the manifest itself is
  // not counted.
  EXPECT_EQ(m.size.total_bytes,
            static_cast<int64_t>(entries[1].content.size() + entries[2].content.size() +
                                 entries[3].content.size()) +
                3000);
  EXPECT_TRUE(m.model.sealed);
  EXPECT_EQ(m.model.sealed_as, "model/w.gguf");
  EXPECT_EQ(m.model.size_bytes, 3000);

  // An empty session still writes every entry: an empty conversation, and "{}" for memory.
  session::Session empty = session::New("e", "u");
  auto plain = Entries(SaveBytes(empty, Encrypt::kNo, Seal::kNo, "", &m));
  EXPECT_EQ(plain[1].content, "");
  EXPECT_EQ(plain[2].content, "{}");
  EXPECT_EQ(m.size.conversation_bytes, 0);
  EXPECT_THAT(plain[0].content, HasSubstr("\"messages\": 0"));
}

TEST(Checkpoint, SealedWeightsExtractWithTheirDigestChecked) {
  testing::TempHome home;
  // 2 << 20 bytes is 2 MiB, reported as "2.0 MB" in the progress line.
  std::string weights = RandomFile(home, "model-q4.gguf", 2 << 20);
  session::Session s = Sample();
  std::string data = SaveBytes(s, Encrypt::kNo, Seal::kYes, weights);

  std::vector<std::string> lines;
  std::string dir = home.Join("restored");
  auto r = LoadBytes(data, dir, ManifestOnly::kNo, &lines);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sealed_model, base::JoinPath(dir, "model-q4.gguf"));
  EXPECT_EQ(testing::ReadTestFile(r->sealed_model), testing::ReadTestFile(weights));
  EXPECT_EQ(lines, std::vector<std::string>{"extracting sealed weights to " + r->sealed_model +
                                            " (2.0 MB)"});
  EXPECT_EQ(*base::ReadDirNames(dir), std::vector<std::string>{"model-q4.gguf"});

  lines.clear();
  // Without a directory the load still succeeds; it skips the weights and reports that it did.
  auto skipped = LoadBytes(data, "", ManifestOnly::kNo, &lines);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->sealed_model.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"checkpoint carries sealed weights, but no directory "
                                            "was given to extract them into; skipping"});

  // Weights that are not what the manifest names never land.
  std::string manifest = ManifestText();
  // Pins a digest the random weights do not have, so extraction must refuse them.
  manifest.insert(manifest.size() - 1, R"(, "model": {"digest": "sha256:)" + std::string(64, '0') +
                                           R"(", "sealed": true})");
  std::string other = home.Join("other");
  auto bad = LoadBytes(Archive({{"manifest.json", manifest},
                                {"model/model-q4.gguf", testing::ReadTestFile(weights)}}),
                       other);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(),
              HasSubstr("sealed weights model-q4.gguf do not match the checkpoint's model digest"));
  // The mismatch leaves the target directory empty: refused weights are not kept under any name.
  EXPECT_TRUE(base::ReadDirNames(other)->empty());
}

// Restoring a sealed checkpoint again writes no weights: those extracted
// before are used when their digest is the manifest's. Damaged ones are
// extracted anew.
TEST(Checkpoint, SealedWeightsRestoredAgainAreNotWrittenAgain) {
  testing::TempHome home;
  std::string weights = RandomFile(home, "model-q4.gguf", 2 << 20);
  std::string data = SaveBytes(Sample(), Encrypt::kNo, Seal::kYes, weights);
  std::string dir = home.Join("restored");
  ASSERT_TRUE(LoadBytes(data, dir, ManifestOnly::kNo, nullptr));
  const std::string target = base::JoinPath(dir, "model-q4.gguf");
  // Kept for SameFile below, which shows the second load reused the file instead of rewriting it.
  const base::FileInfo first = *base::Stat(target);

  std::vector<std::string> lines;
  auto again = LoadBytes(data, dir, ManifestOnly::kNo, &lines);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->sealed_model, target);
  EXPECT_EQ(lines, std::vector<std::string>{"sealed weights already at " + target});
  EXPECT_TRUE(base::Stat(target)->SameFile(first)) << "the weights were written again";

  std::string damaged = testing::ReadTestFile(target);
  // Flipping one bit changes the digest, so the next load must extract again instead of trusting
  // the file by its name.
  damaged[100] ^= 0x01;
  ASSERT_TRUE(base::OverwriteFile(target, damaged, 0644));
  lines.clear();
  auto mended = LoadBytes(data, dir, ManifestOnly::kNo, &lines);
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(lines,
            std::vector<std::string>{"extracting sealed weights to " + target + " (2.0 MB)"});
  EXPECT_EQ(testing::ReadTestFile(target), testing::ReadTestFile(weights));
  EXPECT_EQ(*base::ReadDirNames(dir), std::vector<std::string>{"model-q4.gguf"});
}

TEST(Checkpoint, SealErrors) {
  session::Session s = Sample();
  base::StringSink out;
  // Sealing with no resolved weights path fails, naming the session's unit in the message.
  EXPECT_EQ(
      Save(base::Context(), out, s, {Encrypt::kNo, Seal::kYes, "", nullptr}).error().message(),
      "--seal needs the model weights, but none were resolved for agent:1.0");
  EXPECT_EQ(
      Save(base::Context(), out, s, {Encrypt::kNo, Seal::kYes, "/nonexistent/w.gguf", nullptr})
          .error()
          .message(),
      "seal model: stat /nonexistent/w.gguf: no such file or directory");

  // Weights other than those the session's digest names are refused when
  // saving, not only when the checkpoint is restored elsewhere.
  testing::TempHome home;
  std::string weights = RandomFile(home, "w.gguf", 100);
  std::string actual = crypto::HashFile(base::Context(), weights)->str();
  s.model_digest = "sha256:" + std::string(64, '0');
  EXPECT_EQ(
      Save(base::Context(), out, s, {Encrypt::kNo, Seal::kYes, weights, nullptr}).error().message(),
      "seal model: " + weights + " is " + actual + ", but the session's model digest is " +
          s.model_digest);
  // Dropping the 7-character "sha256:" prefix leaves the bare hex, which must be accepted as the
  // same pin.
  s.model_digest = actual.substr(7);  // a bare pin names the same weights
  EXPECT_TRUE(
      Save(base::Context(), out, s, {Encrypt::kNo, Seal::kYes, weights, nullptr}).has_value());
}

TEST(Checkpoint, ReadingRefusesDamagedOrUnsafeInput) {
  std::string manifest = ManifestText();
  std::string big_header;
  {
    // The only header claims kMaxSmallEntry + 1 bytes but no body follows, so Load must reject the
    // entry from its declared size alone.
    base::StringSink sink;
    archive::GzipWriter gz(sink);
    archive::TarWriter tar(gz);
    archive::TarHeader h;
    h.name = "manifest.json";
    h.size = kMaxSmallEntry + 1;
    ASSERT_TRUE(tar.WriteHeader(h).has_value());
    ASSERT_TRUE(gz.Close().has_value());
    big_header = sink.data();
  }
  struct Case {
    std::string data, err;
  } cases[] = {
      {"", "not a KeltoVan checkpoint: EOF"},
      {"abc", "not a KeltoVan checkpoint: gzip: invalid header"},
      {Archive({{"../x", "x"}}), "checkpoint contains an unsafe path \"../x\""},
      {Archive({{"/x", "x"}}), "checkpoint contains an unsafe path \"/x\""},
      {Archive({{"manifest.json", manifest}, {"a/../../x", "x"}}),
       "checkpoint contains an unsafe path \"a/../../x\""},
      {Archive({{"..x", "x"}}), "checkpoint contains an unsafe path \"..x\""},
      {Archive({{"conversation.jsonl", ""}}), "checkpoint has no manifest.json"},
      {Archive({{"manifest.json", "[1]"}}), "checkpoint manifest: expected a JSON object"},
      {Archive({{"manifest.json", R"({"version": "keltovan-spec/state/v9"})"}}),
       "checkpoint is format \"keltovan-spec/state/v9\", this build reads "
       "\"keltovan-spec/state/v1\""},
      {Archive({{"manifest.json", manifest},
                {"conversation.jsonl", "{\"role\":\"user\"}\n\n{oops}\n"}}),
       ""},  // filled below: the decoder's text after the line number
      {big_header, "checkpoint entry manifest.json is too large"},
  };
  for (const auto& c : cases) {
    auto r = LoadBytes(c.data);
    ASSERT_FALSE(r.has_value()) << c.err;
    if (c.err.empty())
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("conversation line 3: "));
    else
      EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Checkpoint, ReadsWhatItKnowsAndSkipsTheRest) {
  // "./manifest.json" is still found as the manifest and the unknown entry is skipped. Blank
  // conversation lines are ignored, memory that is not JSON becomes null, and fields absent from
  // context.json keep their defaults.
  std::string data =
      Archive({{"./manifest.json", ManifestText()},
               {"notes.txt", "ignored"},
               {"conversation.jsonl", "\n{\"role\":\"user\",\"content\":\"hi\"}\n\n"},
               {"memory.json", "not json"},
               {"context.json", R"({"system": "s", "turns": 5})"}});
  auto r = LoadBytes(data);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->session.messages.size(), 1u);
  EXPECT_TRUE(r->session.memory->is_null());
  EXPECT_EQ(r->session.system, "s");
  EXPECT_EQ(r->session.turns, 5);
  EXPECT_EQ(r->session.tokens_out, 0);

  // Manifest only: a broken conversation after the manifest is never read.
  std::string broken = Archive({{"manifest.json", ManifestText()}, {"conversation.jsonl", "{"}});
  // ManifestOnly stops after the manifest, so the broken conversation behind it fails only a full
  // load.
  EXPECT_TRUE(LoadBytes(broken, "", ManifestOnly::kYes).has_value());
  EXPECT_FALSE(LoadBytes(broken).has_value());
}

TEST(Frames, OneMebibyteIsOneFrame) {
  StateKeyEnv key("pass");
  struct Case {
    size_t plain;
    std::vector<uint32_t> lengths;
  } cases[] = {{1 << 20, {12 + (1 << 20) + 16}}, {(1 << 20) + 1, {12 + (1 << 20) + 16, 29}}};
  for (const auto& c : cases) {
    base::StringSink out;
    auto w = FrameWriter::New(out);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write(std::string(c.plain, 'z')).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
    // FrameWriter's output is everything after the magic line, including the 16 bytes before its
    // first frame. Prepending the magic lines the data up with FrameOffsets.
    std::string data = "KELTOSTATE2\n" + out.data();
    std::vector<uint32_t> lengths;
    for (size_t off : FrameOffsets(data)) {
      auto b = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(data[off + i]));
      };
      lengths.push_back((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
    }
    EXPECT_EQ(lengths, c.lengths) << c.plain;
  }
}

TEST(Frames, EncryptedCheckpointsAndTheirFailures) {
  testing::TempHome home;
  StateKeyEnv key(" spaced key ");
  // (2 << 20) + 5000 random bytes of weights, plus the small entries and tar overhead, need three
  // 1 MiB frames.
  std::string weights = RandomFile(home, "w.gguf", (2 << 20) + 5000);  // three frames
  session::Session s = Sample();
  Manifest m;
  std::string data = SaveBytes(s, Encrypt::kYes, Seal::kYes, weights, &m);
  EXPECT_EQ(m.encryption, "aes256-gcm");
  ASSERT_TRUE(data.starts_with("KELTOSTATE2\n"));
  auto offsets = FrameOffsets(data);
  ASSERT_EQ(offsets.size(), 3u);
  // The last frame carries plain text beyond its length, nonce and tag, so the split really is
  // three frames and not two plus an empty one.
  EXPECT_EQ(offsets.back() + 4 + 12 + 16 < data.size(), true);

  auto ok = LoadBytes(data, home.Join("restored"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->session.messages, s.messages);
  EXPECT_EQ(testing::ReadTestFile(ok->sealed_model), testing::ReadTestFile(weights));

  auto frame = [&](size_t i) {
    size_t end = i + 1 < offsets.size() ? offsets[i + 1] : data.size();
    return data.substr(offsets[i], end - offsets[i]);
  };
  // Overwrites the first frame's big-endian length field at byte 28.
  auto with_length = [&](uint32_t len) {
    std::string d = data;
    d[28] = static_cast<char>(len >> 24);
    d[29] = static_cast<char>(len >> 16);
    d[30] = static_cast<char>(len >> 8);
    d[31] = static_cast<char>(len);
    return d;
  };
  // The magic line and the 16 header bytes, shared by every tampered case.
  std::string head = data.substr(0, 28);
  struct Case {
    std::string data, err;
  } cases[] = {
      {head + frame(1) + frame(0) + frame(2), "not a KeltoVan checkpoint: " + kDecryptFail},
      {head + frame(0) + frame(2) + frame(1), kDecryptFail},
      {head + frame(0) + frame(0) + frame(2), kDecryptFail},
      {data.substr(0, offsets[1] + 100), "encrypted checkpoint is truncated"},
      {data.substr(0, offsets[1] + 2), "encrypted checkpoint is truncated"},
      {data.substr(0, 20), "encrypted checkpoint is truncated"},
      {with_length(11),
       "not a KeltoVan checkpoint: encrypted checkpoint is corrupt (bad frame length)"},
      {with_length(1048653),
       "not a KeltoVan checkpoint: encrypted checkpoint is corrupt (bad frame length)"},
      {head + frame(0) + frame(1), "unexpected EOF"},  // cut at a frame boundary
  };
  // Frames are bound to their position, so reordered or repeated frames fail to decrypt; a failure
  // in the first frame carries the prefix used for unrecognized files. Length 11 is shorter than a
  // nonce, and 1048653 exceeds the largest frame, 12 + 1048576 + 16 = 1048604. Dropping the last
  // whole frame passes the frame layer and surfaces as the archive's unexpected EOF.
  for (const auto& c : cases) {
    auto r = LoadBytes(c.data);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }

  // The pass phrase is taken exactly as set; blank counts as unset.
  key.Set("spaced key");
  // The file was written with the surrounding spaces; the trimmed phrase is a different key, so
  // decryption fails.
  EXPECT_EQ(LoadBytes(data).error().message(), "not a KeltoVan checkpoint: " + kDecryptFail);
  const std::string unset =
      "this checkpoint is encrypted, but KELTO_STATE_KEY is not set \u2014 export the key it was "
      "written with";
  // Three spaces and an unset variable give the same refusal, from Load even in manifest-only
  // mode, and from Save.
  for (const char* blank : {"   ", static_cast<const char*>(nullptr)}) {
    key.Set(blank);
    EXPECT_EQ(LoadBytes(data, "", ManifestOnly::kYes).error().message(), unset);
    base::StringSink out;
    EXPECT_EQ(
        Save(base::Context(), out, s, {Encrypt::kYes, Seal::kNo, "", nullptr}).error().message(),
        "--encrypt needs KELTO_STATE_KEY to be set");
    // Save has already written the magic line before finding that no key is set.
    EXPECT_EQ(out.data(), "KELTOSTATE2\n");
  }
}

TEST(Frames, VersionOneFilesOpen) {
  StateKeyEnv key("old pass");
  session::Session s = Sample();
  std::string plain = SaveBytes(s);
  std::string v1 = "KELTOSTATE1\n";
  // Version 1 derives the AES key as the raw SHA-256 of the phrase and begins frames right after
  // its magic line. Each frame is sealed with its index as associated data, and its length counts
  // nonce plus sealed bytes.
  std::string k = *crypto::Sha256Raw("old pass");
  for (size_t i = 0, off = 0; off < plain.size(); ++i, off += kFramePlain) {
    std::string nonce = *crypto::RandomBytes(12);
    std::string sealed = *crypto::AesGcmSeal(k, nonce, plain.substr(off, kFramePlain), FrameAAD(i));
    uint32_t len = static_cast<uint32_t>(12 + sealed.size());
    v1 += std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                      static_cast<char>(len >> 8), static_cast<char>(len)};
    v1 += nonce + sealed;
  }
  auto r = LoadBytes(v1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->session.messages, s.messages);
}

// An encrypted checkpoint written here is opened by a script that knows only
// the file format and Node's own crypto and zlib modules.
TEST(Frames, IndependentDecryptorOpensOurFiles) {
  testing::TempHome home;
  StateKeyEnv key("node can read this");
  std::string weights = RandomFile(home, "w.gguf", (1 << 20) + 10);
  Manifest m;
  std::string data = SaveBytes(Sample(), Encrypt::kYes, Seal::kYes, weights, &m);
  std::string path = home.Join("c.state.klv");
  testing::WriteTestFile(path, data);
  std::string out_path = home.Join("out.txt");
  // The child process inherits KELTO_STATE_KEY as set above; its stdout and stderr both go to
  // out_path so a failure can show them.
  std::string cmd =
      "node " + std::string(KELTO_TEST_DATA) + "/decrypt.js " + path + " > " + out_path + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = testing::ReadTestFile(out_path);
  ASSERT_EQ(rc, 0) << "node must be installed to run this test\n" << out;
  EXPECT_THAT(out, HasSubstr("manifest.json 0000600 "));
  // Each entry is printed with its name, octal mode and size; 1048586 is (1 << 20) + 10, the
  // weights' size.
  EXPECT_THAT(out, HasSubstr("model/w.gguf 0000600 1048586\n"));
  EXPECT_THAT(out, HasSubstr(base::ToJSON(ToJson(m), 2)));
}

TEST(Checkpoint, ListTheStore) {
  testing::TempHome home;
  store::Store st{home.path()};
  auto none = List(st, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  std::string dir = home.Join("checkpoints");
  auto put = [&](const std::string& file, const std::string& data, int age_seconds) {
    std::string path = base::JoinPath(dir, file);
    testing::WriteTestFile(path, data);
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  };
  session::Session other = session::New("other", "u");
  put("work-1.state.klv", SaveBytes(Sample()), 30);
  put("other-1.state.klv", SaveBytes(other), 20);
  put("junk.state.klv", "garbage", 10);
  // A file named only by the suffix lists under an empty name; its session is still "work".
  put(".state.klv", SaveBytes(Sample()), 40);
  put("notes.txt", "x", 0);
  // A directory with the checkpoint suffix is left out of the listing.
  testing::WriteTestFile(base::JoinPath(dir, "dir.state.klv/x"), "");
  // A pipe is listed without being read (reading it would wait forever).
  ASSERT_EQ(mkfifo(base::JoinPath(dir, "pipe.state.klv").c_str(), 0600), 0);
  std::filesystem::last_write_time(
      base::JoinPath(dir, "pipe.state.klv"),
      std::filesystem::file_time_type::clock::now() - std::chrono::seconds(50));

  auto all = List(st, "");
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& s : *all) names.push_back(s.name);
  // Newest first by modification time: junk (10 s old), other-1 (20), work-1 (30), the unnamed one
  // (40), pipe (50). notes.txt lacks the suffix; unreadable files still appear, with no manifest.
  EXPECT_EQ(names, (std::vector<std::string>{"junk", "other-1", "work-1", "", "pipe"}));
  EXPECT_FALSE(all->back().manifest.has_value());
  EXPECT_FALSE((*all)[0].manifest.has_value());
  EXPECT_EQ((*all)[2].manifest->session.name, "work");
  EXPECT_EQ((*all)[2].path, base::JoinPath(dir, "work-1.state.klv"));
  base::Json j = ToJson((*all)[0]);
  // The listing's JSON uses capitalized keys; Size is the file's byte count, 7 for "garbage".
  EXPECT_TRUE(j["Manifest"].is_null());
  EXPECT_EQ(j["Size"], 7);

  // Filtering goes by the manifest's session name, not the file name, so the unnamed file saved
  // from Sample matches too.
  auto work = List(st, "work");
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(work->size(), 2u);
  EXPECT_EQ((*work)[0].name, "work-1");
}

TEST(Checkpoint, ManifestString) {
  Manifest m;
  m.version = kFormat;
  m.unit = {"agent", "1.0", "sha256:abc"};
  m.session.name = "work";
  m.session.turns = 2;
  m.session.messages = 4;
  m.created_at = base::Time::FromUnix(1765647901);
  m.runtime.backend = "llama.cpp";
  // The fields are conversation, model and total bytes; 3000 bytes shows as 2.9 KB because 3000 /
  // 1024 is 2.93.
  m.size = {2048, 0, 3000};
  EXPECT_EQ(m.String(),
            "Checkpoint  keltovan-spec/state/v1\n"
            "Unit:       agent:1.0\n"
            "  digest:   sha256:abc\n"
            "Session:    work (2 turns, 4 messages)\n"
            "Created:    " +
                base::FormatRFC3339(m.created_at.Local()) +
                "\n"
                "Last ran:   llama.cpp on \n"
                "Size:       2.0 KB conversation (2.9 KB total)\n");
  // 1 << 30 bytes prints as 1.0 GB, and a nonzero model size adds a weights figure to the size
  // line.
  m.model = {"hf:o/r/m.gguf", "", true, "model/m.gguf", 1 << 30};
  m.size.model_bytes = 1 << 30;
  m.encryption = "aes256-gcm";
  EXPECT_THAT(m.String(), HasSubstr("Model:      hf:o/r/m.gguf\n"
                                    "  sealed:   model/m.gguf (1.0 GB) \u2014 this checkpoint is "
                                    "self-contained\n"));
  EXPECT_THAT(m.String(), HasSubstr("Encryption: aes256-gcm\nSize:       2.0 KB conversation, "
                                    "1.0 GB weights (2.9 KB total)\n"));
}

// Saving gigabytes of weights stops soon after the context is cancelled and
// leaves no file behind: not in the store, not under a temporary name.
TEST(Checkpoint, CancelledSealedSaveLeavesNothing) {
  testing::TempHome home;
  store::Store st{home.Join("home")};
  std::string weights = home.Join("big.gguf");
  testing::WriteTestFile(weights, "");
  // Extending an empty file to 8 GiB makes it sparse and too big for sealing to finish before the
  // cancel 200 ms later.
  ASSERT_EQ(::truncate(weights.c_str(), 8ll << 30), 0);  // sparse: costs no disk
  session::Session s = Sample();
  s.model = weights;
  s.model_digest.clear();
  ASSERT_TRUE(base::MakeDirs(home.Join("out"), 0755));

  for (bool to_store : {true, false}) {
    base::Context ctx;
    std::thread canceller([&ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    SaveOptions opts{Encrypt::kNo, Seal::kYes, weights, nullptr};
    auto r = to_store ? SaveToStore(ctx, st, "work", s, opts)
                      : SaveToPath(ctx, home.Join("out/work.state.klv"), s, opts);
    canceller.join();
    ASSERT_FALSE(r) << to_store;
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_TRUE(r.error().Is(base::Code::kCancelled));
  }
  // Neither the store directory nor the output directory keeps a partial or temporary file after
  // cancellation.
  EXPECT_TRUE(base::ReadDirNames(Dir(st))->empty());
  EXPECT_TRUE(base::ReadDirNames(home.Join("out"))->empty());
}

TEST(Checkpoint, SaveToStoreAndPath) {
  testing::TempHome home;
  store::Store st{home.Join("home")};
  session::Session s = Sample();
  base::Context ctx;
  auto first = SaveToStore(ctx, st, "work", s, {});
  ASSERT_TRUE(first) << first.error().message();
  auto second = SaveToStore(ctx, st, "work", s, {});
  ASSERT_TRUE(second) << second.error().message();
  // Two saves within one second get two names; only finished files show.
  auto names = *base::ReadDirNames(Dir(st));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(first->path, second->path);
  // The returned size matches the file on disk, and checkpoints are written readable by their
  // owner only.
  EXPECT_EQ(first->size, static_cast<int64_t>(base::Stat(first->path)->size));
  EXPECT_EQ(base::Stat(first->path)->mode, 0600u);
  auto listed = List(st, "work");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  // An existing file is replaced only once the new checkpoint is whole.
  std::string path = home.Join("w.state.klv");
  testing::WriteTestFile(path, "old");
  auto out = SaveToPath(ctx, path, s, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->manifest.session.messages, 4);
  base::StringSource in(testing::ReadTestFile(path));
  EXPECT_TRUE(Load(ctx, in, "", ManifestOnly::kYes, nullptr));
  // Only the store directory and the replaced file remain, so no temporary file is left beside the
  // target.
  EXPECT_EQ(*base::ReadDirNames(home.path()), (std::vector<std::string>{"home", "w.state.klv"}));
}

}  // namespace
}  // namespace kelto::checkpoint

namespace kelto::checkpoint {
namespace {

// JSON nested far deeper than any record: read as a plain decode error, not
// followed down until the stack runs out.
TEST(CheckpointDeepJson, IsADecodeErrorNotACrash) {
  testing::TempHome home;
  // An empty KELTO_STATE_KEY counts as unset.
  std::map<std::string, std::string> env = {{"KELTOVAN_HOME", home.path()},
                                            {"KELTO_STATE_KEY", ""}};
  // 100000 levels of nesting, far past the 512-level limit, yet only a few hundred bytes once
  // gzipped because the brackets repeat.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');

  // A few hundred bytes of checkpoint.
  std::string klv =
      Archive({{"manifest.json", ManifestText()},
               {"conversation.jsonl", R"({"role":"user","content":)" + deep + "}\n"}});
  EXPECT_LT(klv.size(), 1000u);
  testing::WriteTestFile(home.Join("deep.state.klv"), klv);
  // Runs the real binary, so the whole error path is checked: exit status 1, nothing on stdout,
  // one line on stderr.
  auto r = testing::RunKelto({"checkpoint", "inspect", home.Join("deep.state.klv"), "--transcript"},
                             env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: conversation line 1: invalid JSON: nested deeper than 512 levels\n");

  // A session file: show names it, list passes over it.
  testing::WriteTestFile(
      home.Join("sessions/deep.json"),
      R"({"version":"keltovan-spec/session/v1","name":"deep","memory":{"a":)" + deep + "}}");
  r = testing::RunKelto({"session", "show", "deep"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: read session deep: invalid JSON: nested deeper than 512 levels\n");
  // Listing passes over the unreadable session instead of failing and, with no readable session,
  // prints JSON null.
  r = testing::RunKelto({"session", "list", "--json"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

}  // namespace
}  // namespace kelto::checkpoint
