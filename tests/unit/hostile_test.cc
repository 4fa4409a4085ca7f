// Archives made to hurt: names that climb out, links and devices, bad tags,
// oversized manifests, blobs that lie about their digest and a gzip bomb.
// Each is refused or defused, and leaves nothing in the temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit/export.h"
#include "unit/extract.h"
#include "unit/layout.h"
#include "unit/local.h"

namespace kelto::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Sha(std::string_view bytes) { return crypto::DigestOf(bytes)->str(); }
std::string Hex(std::string_view bytes) { return std::string(crypto::DigestOf(bytes)->hex()); }

// Tar bytes of `entries`; an entry with content is a regular file.
struct TarEntry {
  std::string name;
  // Defaults to a regular file, so an entry that sets only a name and content becomes a file; Tar
  // writes content only for regular entries and goes by the type, not by whether content is set.
  archive::EntryType type = archive::EntryType::kRegular;
  std::string content;
  std::string linkname;
};
// Builds the whole archive in memory; failures are EXPECTs rather than ASSERTs, so a bad entry is
// reported with its name and the remaining entries are still written.
std::string Tar(const std::vector<TarEntry>& entries) {
  base::StringSink out;
  archive::TarWriter tar(out);
  for (const TarEntry& e : entries) {
    archive::TarHeader h{.name = e.name, .type = e.type, .linkname = e.linkname};
    // Only directories get an explicit mode here; every other type keeps whatever TarHeader
    // defaults to.
    if (e.type == archive::EntryType::kDirectory) h.mode = 0755;
    if (h.IsRegular()) {
      EXPECT_TRUE(tar.WriteFile(h, e.content)) << e.name;
    } else {
      // Links, devices and pipes carry no data, so only their header goes into the archive.
      EXPECT_TRUE(tar.WriteHeader(h)) << e.name;
    }
  }
  EXPECT_TRUE(tar.Close());
  return out.data();
}

// Compresses `data` as one gzip stream in memory; Close runs before data() is read so the stream
// is complete in the returned bytes.
std::string Gzip(std::string_view data) {
  base::StringSink out;
  archive::GzipWriter gz(out);
  EXPECT_TRUE(gz.Write(data));
  EXPECT_TRUE(gz.Close());
  return out.data();
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700));
    // A unit already stored, whose index must survive every refusal.
    kelto::testing::WriteTestFile(tmp_.Join("u/kelto.yaml"),
                                  "apiVersion: keltovan-spec/v1\nname: kept\nversion: \"1\"\n"
                                  "models:\n  - source: ollama:x\n");
    ASSERT_TRUE(Build(ctx_, store_, tmp_.Join("u"), {}));
    // Snapshot of index.json holding the one unit stored above; every refusal in these tests must
    // leave exactly these bytes.
    index_ = IndexBytes();
  }
  void TearDown() override {
    // TMPDIR points here through env_, so any temporary folder the code under test makes and
    // forgets fails the test; SetUp created the folder, so the dereference has a list to read.
    EXPECT_THAT(*base::ReadDirNames(tmpdir_), IsEmpty()) << "left in the temporary folder";
    // The ingest folder holds blobs still being written; a refused import must leave none of its
    // partial blobs there either.
    EXPECT_THAT(*base::ReadDirNames(base::JoinPath(store_.UnitsDir(), "ingest")), IsEmpty());
  }
  std::string IndexBytes() {
    return kelto::testing::ReadTestFile(base::JoinPath(store_.UnitsDir(), "index.json"));
  }
  // A portable file holding `entries` as the layout.
  std::string Klv(const std::vector<TarEntry>& entries) {
    // Every call writes the same in.klv, replacing the previous case's file.
    std::string path = tmp_.Join("in.klv");
    kelto::testing::WriteTestFile(path, Tar(entries));
    return path;
  }
  // The layout entries of one artifact: config and manifest, with `tag`.
  std::vector<TarEntry> Layout(const std::string& tag, const std::string& manifest,
                               const std::vector<std::pair<std::string, std::string>>& blobs,
                               int64_t manifest_size = -1) {
    // The index entry for the manifest: a negative manifest_size uses the real size, and any other
    // value lets the entry claim a size the bytes do not have. The tag is JSON-encoded, so dashes
    // and blanks reach the importer as given.
    std::string entry =
        R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + Sha(manifest) +
        R"(","size":)" + std::to_string(manifest_size < 0 ? manifest.size() : manifest_size) +
        R"(,"annotations":{"org.opencontainers.image.ref.name":)" + base::Json(tag).dump() + "}}";
    std::vector<TarEntry> out = {
        {.name = "oci-layout", .content = R"({"imageLayoutVersion":"1.0.0"})"},
        {.name = "index.json", .content = R"({"schemaVersion":2,"manifests":[)" + entry + "]}"},
        {.name = "blobs/sha256/" + Hex(manifest), .content = manifest}};
    // Each extra blob is named by the `hex` it is given, so a case can store content under a
    // digest it does not match.
    for (const auto& [hex, content] : blobs)
      out.push_back({.name = "blobs/sha256/" + hex, .content = content});
    return out;
  }
  // A manifest with no layers whose config descriptor carries the given digest and size, so a case
  // can point it at a digest the stored config does not have.
  std::string Manifest(const std::string& config_digest, int64_t config_size) {
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
           R"("config":{"mediaType":"application/vnd.keltovan.unit.config.v1+json","digest":")" +
           config_digest + R"(","size":)" + std::to_string(config_size) + R"(},"layers":[]})";
  }

  base::ContextPtr ctx_ptr_ = base::Context::Background();
  const base::Context& ctx_ = *ctx_ptr_;
  kelto::testing::TempHome tmp_;
  // Members are built in declaration order: tmpdir_ needs tmp_ first, and env_ right below needs
  // tmpdir_.
  std::string tmpdir_ = tmp_.Join("tmp");
  kelto::testing::ScopedEnv env_{"TMPDIR", tmpdir_};
  store::Store store_{tmp_.Join("home")};
  std::string index_;
};

TEST_F(HostileTest, UntarKeepsInsideTheDestination) {
  struct Case {
    std::string name;
  } refused[] = {{"../x"}, {"a/../../x"}, {"/etc/x"}, {"."}, {"a/.."}, {"./"}};
  for (const Case& c : refused) {
    std::string dest = tmp_.Join("dest");
    base::StringSource in(
        Tar({{.name = "ok", .content = "fine"}, {.name = c.name, .content = "x"}}));
    // Each round puts the good entry "ok" first, so extraction is under way when the bad name is
    // met.
    auto st = Untar(ctx_, in, dest);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(),
              "refusing to extract " + base::Json(c.name).dump() + " outside destination");
    // Untar does not roll back: the entry written before the refusal remains.
    EXPECT_EQ(kelto::testing::ReadTestFile(base::JoinPath(dest, "ok")), "fine")
        << "what came before stays";
    EXPECT_FALSE(base::Exists(tmp_.Join("x")));
    // Cleared so the next round starts with no destination folder.
    ASSERT_TRUE(base::RemoveAll(dest));
  }

  // Links, devices and pipes are skipped without a word; only files and
  // folders are made.
  std::string dest = tmp_.Join("dest");
  base::StringSource in(Tar({
      {.name = "d", .type = archive::EntryType::kDirectory},
      {.name = "d/sym", .type = archive::EntryType::kSymlink, .linkname = "/etc/passwd"},
      {.name = "hard", .type = archive::EntryType::kHardLink, .linkname = "/etc/passwd"},
      {.name = "tty", .type = archive::EntryType::kCharDevice},
      {.name = "disk", .type = archive::EntryType::kBlockDevice},
      {.name = "pipe", .type = archive::EntryType::kFifo},
      {.name = "d/f", .content = "data"},
  }));
  ASSERT_TRUE(Untar(ctx_, in, dest));
  // Only "d" is left at the top, and only "f" inside it: the symlink, hard link, both devices and
  // the pipe were not created.
  EXPECT_THAT(*base::ReadDirNames(dest), ElementsAre("d"));
  EXPECT_THAT(*base::ReadDirNames(tmp_.Join("dest/d")), ElementsAre("f"));
}

TEST_F(HostileTest, ExtractionStopsAtItsLimit) {
  // Each entry holds 300 KiB, 307200 bytes. Against a limit of 700 KiB (716800), a and b bring
  // 614400 bytes of content and c would bring 921600, so c is refused before it starts.
  std::string big(300 << 10, 'a');
  std::string tar = Tar({{.name = "a", .content = big},
                         {.name = "b", .content = big},
                         {.name = "c", .content = big}});
  base::StringSource in(Gzip(tar));
  std::string dest = tmp_.Join("dest");
  auto st = UntarGz(ctx_, in, dest, {.max_bytes = 700 << 10, .what = "layer"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "layer: archive expands beyond 716800 bytes");
  // The entry that would pass the limit was never started.
  EXPECT_THAT(*base::ReadDirNames(dest), ElementsAre("a", "b"));
}

TEST_F(HostileTest, GzipBombLayerIsRefusedByUnpack) {
  // One entry declaring 2 GiB of zeros, which gzip carries in a few KiB.
  archive::TarHeader h{.name = "bomb", .size = int64_t{2} << 30};
  base::StringSink header;
  {
    archive::TarWriter tar(header);
    // The writer lives only in this scope and is never closed, so it is gone before header.data()
    // is read.
    ASSERT_TRUE(tar.WriteHeader(h));
  }
  std::string layer = Gzip(header.data());
  // 64 gzip members of 1 MiB of zeros are appended; concatenated members read as one stream that
  // inflates to 64 MiB, far less than the header declares.
  std::string zeros = Gzip(std::string(1 << 20, '\0'));
  for (int i = 0; i < 64; ++i) layer += zeros;

  auto units = OpenUnitStore(store_);
  ASSERT_TRUE(units);
  ImageManifest m;
  m.config = *units->PushBytes(kConfigMediaType, R"({"Name":"bomb","Version":"1"})");
  Descriptor bomb = *units->PushBytes(kSourceMediaType, layer);
  m.layers = {bomb};
  auto d = units->PushBytes(kImageManifestMediaType, EncodeManifest(m));
  ASSERT_TRUE(units->Tag(*d, "bomb:1"));

  std::string dest = tmp_.Join("dest");
  auto map = Unpack(ctx_, store_, "bomb:1", dest);
  ASSERT_FALSE(map);
  // Unpack applies a 1 GiB limit to a source layer. The layer only inflates to about 64 MiB, so
  // the refusal rests on the 2 GiB the header declares, and the message names the layer by digest.
  EXPECT_EQ(map.error().message(),
            "source layer " + bomb.digest + ": archive expands beyond 1073741824 bytes");
  EXPECT_THAT(*base::ReadDirNames(dest), IsEmpty());
}

TEST_F(HostileTest, ImportRefusesHostilePortableFiles) {
  std::string config = R"({"Name":"x","Version":"1"})";
  std::string manifest = Manifest(Sha(config), static_cast<int64_t>(config.size()));
  std::string big_manifest = manifest;
  // Puts a "pad" field of 4194304 bytes before the final brace, so the manifest exceeds the 4 MiB
  // limit whatever the rest weighs.
  big_manifest.insert(big_manifest.size() - 1, ",\"pad\":\"" + std::string(4 << 20, 'p') + "\"");
  // The config descriptor names a digest the stored config bytes do not have.
  std::string wrong_config = Manifest(Sha("something else"), static_cast<int64_t>(config.size()));

  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string error;  // a prefix of the error
  } cases[] = {
      {"tag starting with -", Layout("-x", manifest, {{Hex(config), config}}),
       "refusing to import \"-x\": not a valid unit reference"},
      {"tag with a blank", Layout("a b", manifest, {{Hex(config), config}}),
       "refusing to import \"a b\": not a valid unit reference"},
      {"tag too long", Layout(std::string(256, 'a'), manifest, {{Hex(config), config}}),
       "refusing to import \"" + std::string(256, 'a') + "\": not a valid unit reference"},
      {"manifest over 4 MiB", Layout("big:1", big_manifest, {{Hex(config), config}}),
       "manifest " + Sha(big_manifest) + ": larger than 4194304 bytes"},
      {"manifest larger than its index entry says",
       Layout("liar:1", big_manifest, {{Hex(config), config}}, 100),
       "manifest " + Sha(big_manifest) + ": larger than 4194304 bytes"},
      {"blob whose bytes do not match its digest",
       Layout("swap:1", wrong_config, {{Hex("something else"), config}}),
       "blob " + Sha("something else") + ": content does not match its digest"},
      {"entry climbing out",
       {{.name = "../escape", .content = "x"}},
       "refusing to extract \"../escape\" outside destination"},
      {"digest that is a path",
       {{.name = "index.json",
         .content = R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":)"
                    R"("sha256:../../../etc/passwd","size":1,"annotations":)"
                    R"({"org.opencontainers.image.ref.name":"p:1"}}]})"}},
       ""},
  };
  // In the "liar" case the index entry says 100 bytes, yet the refusal is the same 4 MiB one; the
  // last case has no error text, so only "invalid digest" is looked for.
  for (const Case& c : cases) {
    const std::string file = Klv(c.entries);
    auto tags = ImportFile(ctx_, store_, file);
    ASSERT_FALSE(tags) << c.what;
    if (!c.error.empty()) {
      // Every failure of the file names the file the user gave.
      EXPECT_EQ(tags.error().message(),
                c.error.starts_with("refusing to import ") ? c.error : file + ": " + c.error)
          << c.what;
    } else {
      EXPECT_THAT(tags.error().message(), HasSubstr("invalid digest")) << c.what;
    }
    // Compared byte for byte, so even a rewrite with the same tags would fail.
    EXPECT_EQ(IndexBytes(), index_) << c.what << ": the local index changed";
    EXPECT_FALSE(base::Exists(tmp_.Join("escape")));
  }
  // After all eight refusals only the unit stored in SetUp is listed.
  EXPECT_THAT(*List(ctx_, store_), ElementsAre("kept:1"));
  EXPECT_THAT(*base::ReadDirNames(store_.UnitsDir() + "/ingest"), IsEmpty());
}

TEST_F(HostileTest, ImportErrorsNameTheFileNotWhereItWasUnpacked) {
  std::string config = R"({"Name":"x","Version":"1"})";
  std::string whole = Tar(Layout("x:1", Manifest(Sha(config), static_cast<int64_t>(config.size())),
                                 {{Hex(config), config}}));
  const std::string file = tmp_.Join("cut.klv");
  // Keeps half the archive plus 100 bytes, cutting it inside a blob entry; the pattern accepts any
  // blob name, since which blob is cut depends on the archive's layout.
  kelto::testing::WriteTestFile(file, whole.substr(0, whole.size() / 2 + 100));
  auto tags = ImportFile(ctx_, store_, file);
  ASSERT_FALSE(tags);
  EXPECT_THAT(
      tags.error().message(),
      ::testing::MatchesRegex(file + ": archive entry \"blobs/sha256/[0-9a-f]{64}\" is truncated"));

  // A layout of another version fails on a file unpacked from it: named
  // by the file's own entry name.
  kelto::testing::WriteTestFile(
      file, Tar({{.name = "oci-layout", .content = R"({"imageLayoutVersion":"9"})"}}));
  tags = ImportFile(ctx_, store_, file);
  ASSERT_FALSE(tags);
  // The error names the entry "oci-layout" after the file path, not the folder the file was
  // unpacked into.
  EXPECT_EQ(tags.error().message(), file + ": oci-layout: unsupported layout version \"9\"");
  EXPECT_THAT(*base::ReadDirNames(store_.UnitsDir() + "/ingest"), IsEmpty());
}

}  // namespace
}  // namespace kelto::unit
