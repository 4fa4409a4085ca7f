/*
 * Tests the runtime package layer: the package-path rule, metadata validation and its JSON form,
 * and the import, verify, resolve, list, activate and compatibility calls. The fixture turns a
 * testpkg::Package into a gzip tar and imports it into a fresh home, then inspects what lands
 * under the runtimes root. Most tests are tables of cases. Each case starts from a new Basic()
 * package or its metadata, applies one edit and compares the error text, either exactly or by
 * prefix. Files of Basic() are declared in the order server, CLI, libggml.so, LICENSE, so
 * files[0..3] and entries[1..4] refer to them.
 */
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "platform/host.h"
#include "runtime/package_testing.h"
#include "testing/testing.h"

namespace kelto::runtime {
namespace {

using ::testing::HasSubstr;
using testpkg::Basic;
using testpkg::DirEntry;
using testpkg::Entry;
using testpkg::FileEntry;
using testpkg::Header;
using testpkg::Package;

// Each test gets its own TempHome and a context that is never cancelled; the home used by the
// runtime calls is the "home" folder inside it.
class RuntimeTest : public ::testing::Test {
 protected:
  // Writes the package's archive and imports it.
  base::Result<Installed> ImportPackage(const Package& p) {
    // Every call rewrites the same archive path, so a second import in one test reads only the
    // package passed last.
    std::string path = dir_.Join("pkg.tar.gz");
    testing::WriteTestFile(path, p.Archive());
    return Import(ctx_, home(), path);
  }
  std::string home() const { return dir_.Join("home"); }
  // Everything under runtimes/, as paths below it.
  std::vector<std::string> RuntimesTree() {
    std::vector<std::string> out;
    // A std::function rather than a plain lambda, so the walk can call itself for subfolders.
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                           const std::string& rel) {
      auto names = base::ReadDirNames(d);
      // A folder that cannot be read adds nothing, so a home without a runtimes root yields an
      // empty list rather than an error.
      if (!names) return;
      for (const auto& n : *names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        out.push_back(r);
        if (base::IsDir(base::JoinPath(d, n))) walk(base::JoinPath(d, n), r);
      }
    };
    walk(Root(home()), "");
    return out;
  }

  base::Context ctx_;
  testing::TempHome dir_;
};

// Empty paths and paths with an embedded NUL count as not relative. A path that normalises to the
// package root itself (".", "./", "a/..") is treated as escaping, just like one that climbs above
// it. "a/../b" and "bin//x" pass because they stay inside.
TEST(PackagePath, Rule) {
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {"bin/llama-server", ""},
      {"a/../b", ""},
      {"bin//x", ""},
      {"", "path must be relative"},
      {"/abs", "path must be relative"},
      {std::string("a\0b", 3), "path must be relative"},
      {".", "path escapes package"},
      {"./", "path escapes package"},
      {"a/..", "path escapes package"},
      {"..", "path escapes package"},
      {"../x", "path escapes package"},
      {"a/../../x", "path escapes package"},
  };
  for (const auto& c : cases) {
    auto st = CheckPackagePath(c.path);
    // gtest evaluates the streamed message only when the check fails, so error() is read only on a
    // failed status.
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.err) << c.path;
    }
  }
}

// The cases show the order of checks. The schema comes before missing keys, and all missing keys
// are gathered into one message in alphabetical order. The remaining checks each stop at their own
// first problem.
TEST(Metadata, ValidateReportsTheFirstProblem) {
  using Edit = std::function<void(Metadata&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string err;  // empty: valid
  } cases[] = {
      {"valid", [](Metadata&) {}, ""},
      {"digests with and without prefix",
       [](Metadata& m) {
         // Drops the 7-character "sha256:" prefix that AddPayload puts on the payload digest. The
         // file digest gets the prefix instead, so both forms must be accepted.
         m.payload_digest = m.payload_digest.substr(7);
         m.files[0].sha256 = "sha256:" + m.files[0].sha256;
       },
       ""},
      {"empty schema and engine",
       [](Metadata& m) {
         // The expected text lists "engine, schema" alphabetically, not in field order.
         m.schema.clear();
         m.engine.clear();
       },
       "runtime metadata missing: engine, schema"},
      {"missing keys sorted",
       [](Metadata& m) {
         m.libc.clear();
         m.accelerator.clear();
         m.files.clear();
       },
       "runtime metadata missing: accelerator, files, libc"},
      {"no licence", [](Metadata& m) { m.licenses.clear(); }, "runtime metadata missing: licenses"},
      {"other schema wins over missing keys",
       [](Metadata& m) {
         // The schema is wrong and engine is empty, yet only the schema is reported.
         m.schema = "keltovan-spec/runtime/v2";
         m.engine.clear();
       },
       "unsupported runtime schema \"keltovan-spec/runtime/v2\""},
      {"engine with a slash", [](Metadata& m) { m.engine = "llama/cpp"; },
       "runtime engine must be one path segment"},
      {"engine with a backslash", [](Metadata& m) { m.engine = "llama\\cpp"; },
       "runtime engine must be one path segment"},
      {"version ..", [](Metadata& m) { m.version = ".."; },
       "runtime version must be one path segment"},
      {"arch .", [](Metadata& m) { m.arch = "."; }, "runtime arch must be one path segment"},
      {"short payload digest", [](Metadata& m) { m.payload_digest = "sha256:abc"; },
       "runtime payload_digest must be SHA-256"},
      {"file escapes", [](Metadata& m) { m.files[1].path = "../x"; },
       "file \"../x\": path escapes package"},
      {"absolute file", [](Metadata& m) { m.files[1].path = "/x"; },
       "file \"/x\": path must be relative"},
      {"duplicate file", [](Metadata& m) { m.files.push_back(m.files[0]); },
       "duplicate file metadata \"bin/llama-server\""},
      {"short file digest", [](Metadata& m) { m.files[2].sha256 = "abc"; },
       "invalid integrity metadata for \"lib/libggml.so\""},
      {"negative size", [](Metadata& m) { m.files[2].size = -1; },
       "invalid integrity metadata for \"lib/libggml.so\""},
      {"server not declared", [](Metadata& m) { m.executable = "bin/other"; },
       "server executable \"bin/other\" is not declared in files"},
      {"cli not declared", [](Metadata& m) { m.cli_executable = "bin/other"; },
       "CLI executable \"bin/other\" is not declared in files"},
      {"library path absolute",
       [](Metadata& m) {
         // The first entry is valid, so the second one is what fails. Library-path errors carry no
         // "file ..." prefix, unlike the errors for file paths.
         m.library_paths = {"lib", "/usr/lib"};
       },
       "path must be relative"},
      {"library path escapes", [](Metadata& m) { m.library_paths = {"../lib"}; },
       "path escapes package"},
  };
  // Each case edits a fresh copy of Basic().md, so edits never accumulate from one case to the
  // next.
  for (const auto& c : cases) {
    Metadata m = Basic().md;
    c.edit(m);
    auto st = m.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    }
  }
}

// The ID is engine/version/os/arch/hex, e.g. "llama.cpp/b9637/linux/arm64/<64 hex digits>". The
// install path is that ID under home/runtimes.
TEST(Metadata, IdentityAndJsonForm) {
  Metadata m = Basic("linux", "arm64").md;
  // The ID holds the bare hex, so it is the same whether or not the digest carries the "sha256:"
  // prefix.
  std::string hex = m.payload_digest.substr(7);
  EXPECT_EQ(m.ID(), "llama.cpp/b9637/linux/arm64/" + hex);
  m.payload_digest = hex;
  EXPECT_EQ(m.ID(), "llama.cpp/b9637/linux/arm64/" + hex);
  EXPECT_EQ(InstallPath("/h", m), "/h/runtimes/llama.cpp/b9637/linux/arm64/" + hex);

  // Keys in declared order; optional ones and a file's zero mode left out.
  m.notices.clear();
  // A zero mode is left out of the JSON. files[1] keeps the 0755 default from AddPayload and is
  // written as a number.
  m.files[0].mode = 0;
  auto j = base::ParseJSON(FormatMetadata(m));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // ElementsAre checks order, so this pins the key order of FormatMetadata, with the cleared
  // notices left out.
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "schema", "engine", "version", "upstream_revision", "os", "arch",
                        "accelerator", "libc", "executable", "cli_executable", "library_paths",
                        "protocol", "licenses", "build_provenance", "payload_digest", "files"));
  EXPECT_FALSE((*j)["files"][0].contains("mode"));
  EXPECT_EQ((*j)["files"][1]["mode"], 0755);

  // Unknown keys are ignored; a value of the wrong kind is a decoding error.
  auto read = ParseMetadata(R"({"schema":"keltovan-spec/runtime/v1","future":1})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->schema, kSchema);
  // A wrong-kind value fails parsing, and the error names its place, here "files[0].size".
  auto bad = ParseMetadata(R"({"files":[{"path":"x","size":"big"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "files[0].size: expected an integer");
}

// Import unpacks into InstallPath with the declared modes, both folder and executable at 0755.
// Importing the same archive again returns the same ID, and no ".import-" entry is left at the top
// of the runtimes tree.
TEST_F(RuntimeTest, ImportInstallsAndReimportKeepsTheInstall) {
  Package p = Basic();
  auto pkg = ImportPackage(p);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->id, p.md.ID());
  EXPECT_EQ(pkg->path, InstallPath(home(), p.md));
  EXPECT_EQ(testing::ReadTestFile(base::JoinPath(pkg->path, "bin/llama-cli")),
            "#!/bin/sh\necho cli\n");
  EXPECT_TRUE(base::Exists(base::JoinPath(pkg->path, "LICENSE")));
  auto exe = base::Stat(base::JoinPath(pkg->path, "bin/llama-server"));
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->mode & 0777, 0755u);
  auto install = base::Stat(pkg->path);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->mode & 0777, 0755u);
  EXPECT_THAT(NoticeFiles(pkg->path, pkg->metadata),
              ::testing::ElementsAre(base::JoinPath(pkg->path, "LICENSE")));

  auto again = ImportPackage(p);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, pkg->id);
  for (const auto& e : RuntimesTree()) EXPECT_FALSE(e.starts_with(".import-")) << e;

  // An altered install is found out by the next import.
  testing::WriteTestFile(base::JoinPath(pkg->path, "bin/llama-cli"), "#!/bin/sh\necho CLI\n");
  auto corrupt = ImportPackage(p);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(),
            "installed runtime is corrupt: file bin/llama-cli digest mismatch");
}

// The same files under other metadata are refused, not dropped silently.
TEST_F(RuntimeTest, ReimportWithADifferentRuntimeJsonIsRefused) {
  Package p = Basic();
  auto pkg = ImportPackage(p);
  ASSERT_TRUE(pkg) << pkg.error().message();
  const std::string before = testing::ReadTestFile(base::JoinPath(pkg->path, "runtime.json"));
  Package q = Basic();
  q.md.build_provenance = "rebuilt elsewhere";
  auto again = ImportPackage(q);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "runtime " + p.md.ID() +
                                         " is already installed with a different runtime.json; "
                                         "remove " +
                                         pkg->path + " to install this one");
  EXPECT_EQ(testing::ReadTestFile(base::JoinPath(pkg->path, "runtime.json")), before);
  for (const auto& e : RuntimesTree()) EXPECT_FALSE(e.starts_with(".import-")) << e;
}

// Each case adds, drops or damages one entry of a fresh Basic() package. The import must fail, and
// the runtimes tree must be completely empty afterwards.
TEST_F(RuntimeTest, HostileArchivesLeaveNothingBehind) {
  using Edit = std::function<void(Package&)>;
  // Builds an entry with a raw tar type flag. The error reports the flag's character code: '2' is
  // 50, '1' is 49, '6' is 54 and '7' is 55.
  auto typed = [](const char* name, char flag) {
    Entry e{Header(name, static_cast<archive::EntryType>(flag)), ""};
    e.h.linkname = "bin/llama-server";
    return e;
  };
  // Adds empty undeclared files. Basic() archives six entries including runtime.json, so many(4097
  // - 6) makes 4097 in total, and the count limit trips before the undeclared-file check.
  auto many = [](int files) {
    return [files](Package& p) {
      for (int i = 0; i < files; ++i)
        p.entries.push_back(FileEntry("more/" + std::to_string(i), ""));
    };
  };
  // A folder entry whose header claims a size but carries no content. The claimed size still
  // counts toward the extraction limit.
  auto claimed = [](const char* name, int64_t size) {
    Entry e = DirEntry(name);
    e.h.declared_size = size;
    return e;
  };
  struct Case {
    const char* what;
    Edit edit;
    std::string err;
  } cases[] = {
      {"dot slash", [](Package& p) { p.entries.insert(p.entries.begin(), DirEntry("./")); },
       "unsafe runtime entry \"./\": path escapes package"},
      {"absolute", [](Package& p) { p.entries.push_back(FileEntry("/tmp/kelto-x", "x")); },
       "unsafe runtime entry \"/tmp/kelto-x\": path must be relative"},
      {"climbs out", [](Package& p) { p.entries.push_back(FileEntry("../x", "x")); },
       "unsafe runtime entry \"../x\": path escapes package"},
      {"climbs out later", [](Package& p) { p.entries.push_back(FileEntry("bin/../../x", "x")); },
       "unsafe runtime entry \"bin/../../x\": path escapes package"},
      {"symbolic link", [&](Package& p) { p.entries.push_back(typed("bin/ln", '2')); },
       "runtime archive entry \"bin/ln\" has unsupported type 50"},
      {"hard link", [&](Package& p) { p.entries.push_back(typed("bin/hard", '1')); },
       "runtime archive entry \"bin/hard\" has unsupported type 49"},
      {"fifo", [&](Package& p) { p.entries.push_back(typed("bin/fifo", '6')); },
       "runtime archive entry \"bin/fifo\" has unsupported type 54"},
      {"contiguous file", [&](Package& p) { p.entries.push_back(typed("bin/c", '7')); },
       "runtime archive entry \"bin/c\" has unsupported type 55"},
      {"4097 entries", many(4097 - 6), "runtime archive has too many entries"},
      {"over 4 GiB declared",
       [&](Package& p) {
         // 2 GiB plus (2 GiB - 3000) is 3000 bytes under 4 GiB. The 3000-byte library alone fills
         // that gap, and the scripts, LICENSE and runtime.json push the total over.
         p.entries.push_back(claimed("big1", int64_t{2} << 30));
         p.entries.push_back(claimed("big2", (int64_t{2} << 30) - 3000));  // with the payload
       },
       "runtime archive exceeds extraction limit"},
      {"duplicate", [](Package& p) { p.entries.push_back(FileEntry("bin//llama-cli", "x")); },
       "duplicate runtime archive entry \"bin/llama-cli\""},
      {"runtime.json only in a subfolder", [](Package& p) { p.metadata_name = "pkg/runtime.json"; },
       "runtime archive has no runtime.json"},
      {"no runtime.json", [](Package& p) { p.metadata_name.clear(); },
       "runtime archive has no runtime.json"},
      {"runtime.json not JSON", [](Package& p) { p.metadata_json = "{"; },
       "parse runtime metadata: invalid JSON"},
      {"invalid metadata", [](Package& p) { p.md.libc.clear(); }, "runtime metadata missing: libc"},
      {"declared file missing",
       [](Package& p) { p.entries.erase(p.entries.begin() + 2); },  // bin/llama-cli
       "required file bin/llama-cli: stat "},
      {"declared file altered",
       [](Package& p) { p.entries[3].content = std::string(3000, 'G'); },  // lib/libggml.so
       "file lib/libggml.so digest mismatch"},
      {"file not declared",
       [](Package& p) { p.entries.push_back(FileEntry("lib/libextra.so", "x", 0644)); },
       "file lib/libextra.so is not declared in runtime.json"},
  };
  // Messages are compared by prefix, because some end in text from the failing system call, such
  // as the stat error for a missing file.
  for (const auto& c : cases) {
    Package p = Basic();
    c.edit(p);
    auto pkg = ImportPackage(p);
    ASSERT_FALSE(pkg) << c.what;
    EXPECT_TRUE(pkg.error().message().starts_with(c.err))
        << c.what << ": " << pkg.error().message();
    EXPECT_THAT(RuntimesTree(), ::testing::IsEmpty()) << c.what;
  }
}

// Shows that both import limits accept a package that meets them exactly: 4096 entries, and
// exactly 4 GiB once declared sizes, content sizes and the runtime.json text are added up.
TEST_F(RuntimeTest, ImportLimitsAreInclusive) {
  // 4096 entries: runtime.json, the six of the basic package and more.
  Package p = Basic();
  // AddPayload declares each file, so verification passes, unlike the undeclared files of many().
  for (int i = 0; i < 4096 - 6; ++i) p.AddPayload("more/" + std::to_string(i), "");
  auto pkg = ImportPackage(p);
  EXPECT_TRUE(pkg) << pkg.error().message();

  // Exactly 4 GiB declared, most of it by entries without content.
  Package q = Basic();
  // The empty payloads of p add no bytes to the payload digest, so without a new version q would
  // get p's ID and be refused as a different runtime.json.
  q.md.version = "b2";
  int64_t carried = 0;
  // Adds each entry's claimed and real sizes, then the runtime.json text, so the claim entry fills
  // the total to exactly 4 << 30 bytes.
  for (const auto& e : q.entries) carried += e.h.declared_size + e.h.size;
  carried += static_cast<int64_t>(FormatMetadata(q.md).size());
  Entry claim = DirEntry("claimed");
  claim.h.declared_size = (int64_t{4} << 30) - carried;
  q.entries.push_back(claim);
  auto exact = ImportPackage(q);
  EXPECT_TRUE(exact) << exact.error().message();

  // The old NUL type flag is a regular file.
  Package r = Basic();
  r.md.version = "b3";
  r.AddPayload("old-style", "x");
  // AddPayload appends, so back() is "old-style". Its type becomes the NUL flag while the declared
  // metadata stays as it was.
  r.entries.back().h.type = archive::EntryType::kOldRegular;
  auto old = ImportPackage(r);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_TRUE(base::IsRegularFile(base::JoinPath(old->path, "old-style")));
}

// Import succeeds even though notices point outside the package, use an absolute path or name a
// missing file. NoticeFiles then keeps only LICENSE, the one that exists inside the install.
TEST_F(RuntimeTest, NoticesOutsideThePackageArePassedOver) {
  testing::WriteTestFile(dir_.Join("x"), "outside");
  Package p = Basic();
  p.md.notices = {"../../x", "LICENSE", "/etc/passwd", "missing"};
  auto pkg = ImportPackage(p);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_THAT(NoticeFiles(pkg->path, pkg->metadata),
              ::testing::ElementsAre(base::JoinPath(pkg->path, "LICENSE")));
}

// Verify by ID passes on the fresh install. Then VerifyDir checks the unchanged files against
// edited copies of the metadata, so every failure comes from the metadata side.
TEST_F(RuntimeTest, VerifyChecksEveryFile) {
  Package p = Basic();
  auto pkg = ImportPackage(p);
  ASSERT_TRUE(pkg) << pkg.error().message();
  auto ok = Verify(ctx_, home(), pkg->id);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, pkg->id);

  std::string dir = pkg->path;
  Metadata m = pkg->metadata;
  struct Case {
    const char* what;
    std::function<void(Metadata&)> edit;
    std::string err;
  } cases[] = {
      {"upper-case digest",
       [](Metadata& m) {
         // Upper-case hex is reported as a digest mismatch, so the comparison is case-sensitive.
         for (auto& c : m.files[0].sha256) c = static_cast<char>(std::toupper(c));
       },
       "file bin/llama-server digest mismatch"},
      {"size differs", [](Metadata& m) { m.files[1].size += 1; },
       "file bin/llama-cli size/type mismatch"},
      {"a folder", [](Metadata& m) { m.files[1].path = "lib"; }, "file lib size/type mismatch"},
      {"missing", [](Metadata& m) { m.files[1].path = "bin/gone"; },
       "required file bin/gone: stat "},
      {"payload", [](Metadata& m) { m.payload_digest = std::string(64, '0'); },
       "runtime payload digest mismatch"},
      {"a file no longer declared",
       [&dir](Metadata& m) {
         // Drops LICENSE, the last file, and recomputes the payload digest over the other files'
         // contents in declared order. All declared checks then pass, and only the extra file on
         // disk fails.
         std::string all;
         for (size_t i = 0; i + 1 < m.files.size(); ++i)
           all += testing::ReadTestFile(base::JoinPath(dir, m.files[i].path));
         m.files.pop_back();
         m.payload_digest = testpkg::Hex(all);
       },
       "file LICENSE is not declared in runtime.json"},
  };
  // Each case edits a copy of m, so the cases stay independent.
  for (const auto& c : cases) {
    Metadata changed = m;
    c.edit(changed);
    auto st = VerifyDir(ctx_, dir, changed);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << c.what << ": " << st.error().message();
  }

  // Cancelled verification stops with the context's error.
  base::Context cancelled;
  // VerifyDir honours cancellation and returns the context's own error text.
  cancelled.Cancel();
  auto stopped = VerifyDir(cancelled, dir, m);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
}

TEST_F(RuntimeTest, ResolveChecksTheIdentity) {
  Package a = Basic();
  Package b = Basic();
  b.md.version = "b9999";
  auto pa = ImportPackage(a);
  auto pb = ImportPackage(b);
  ASSERT_TRUE(pa && pb);

  auto r = Resolve(home(), pa->id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, pa->path);

  // Identities that climb out with ".." are rejected as malformed.
  for (std::string id : {"../x", "../../etc", "llama.cpp/../../x"}) {
    auto bad = Resolve(home(), id);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message(), "invalid runtime id") << id;
  }
  // Another package's runtime.json at this identity's place.
  std::string id_b = pb->id;
  // Places b's runtime.json under a made-up identity. Resolve derives the ID from the metadata it
  // reads, sees that it differs from the path, and refuses.
  std::string forged = "llama.cpp/b9637/" + platform::HostOS() + "/" + platform::HostArch() + "/" +
                       std::string(64, 'f');
  testing::WriteTestFile(base::JoinPath(Root(home()), forged + "/runtime.json"),
                         testing::ReadTestFile(base::JoinPath(pb->path, "runtime.json")));
  auto mismatch = Resolve(home(), forged);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "runtime identity does not match its path");

  // An unknown but well-formed ID fails when its runtime.json is read, and the message comes from
  // the filesystem.
  auto missing = Resolve(home(), "llama.cpp/nothing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));

  // List shows every valid runtime.json, the forged one too, by identity.
  auto list = List(home());
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i.id);
  std::vector<std::string> want = {pa->id, id_b, id_b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// A home with nothing imported gives an empty list, not an error.
TEST_F(RuntimeTest, ListOfAnEmptyHome) { EXPECT_TRUE(List(home()).empty()); }

// Activate writes current.json for the package's engine: keys in alphabetical order, absolute
// executable and library paths, a UTC timestamp ending in "Z", no final newline, and mode 0600.
TEST_F(RuntimeTest, ActivateWritesCurrentJson) {
  Package p = Basic();
  auto pkg = ImportPackage(p);
  ASSERT_TRUE(pkg) << pkg.error().message();
  ASSERT_TRUE(Activate(home(), pkg->id));
  std::string current = CurrentPath(home(), "llama.cpp");
  std::string text = testing::ReadTestFile(current);
  EXPECT_FALSE(text.ends_with("\n"));
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("activated_at", "cli", "id", "library_paths", "name",
                                           "server", "version"));
  std::string abs = base::AbsPath(pkg->path);
  EXPECT_EQ((*j)["cli"], abs + "/bin/llama-cli");
  EXPECT_EQ((*j)["server"], abs + "/bin/llama-server");
  EXPECT_EQ((*j)["library_paths"], base::Json::array({abs + "/lib"}));
  EXPECT_EQ((*j)["id"], pkg->id);
  EXPECT_EQ((*j)["name"], "llama.cpp");
  EXPECT_EQ((*j)["version"], "b9637");
  EXPECT_TRUE((*j)["activated_at"].get<std::string>().ends_with("Z"));
  auto info = base::Stat(current);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);

  // Without a one-shot executable or libraries.
  Package bare = Basic();
  // bare has the same payload as p, so only the new version keeps its ID apart from p's.
  bare.md.version = "b2";
  bare.md.cli_executable.clear();
  bare.md.library_paths.clear();
  auto pb = ImportPackage(bare);
  ASSERT_TRUE(pb) << pb.error().message();
  ASSERT_TRUE(Activate(home(), pb->id));
  j = base::ParseJSON(testing::ReadTestFile(current));
  ASSERT_TRUE(j);
  // A package without a CLI or libraries still activates, with an empty "cli" string and an empty
  // library list.
  EXPECT_EQ((*j)["cli"], "");
  EXPECT_EQ((*j)["library_paths"], base::Json::array());

  // Another architecture: refused, current.json as it was.
  std::string other_arch = platform::HostArch() == "arm64" ? "amd64" : "arm64";
  auto foreign = ImportPackage(Basic(platform::HostOS(), other_arch));
  ASSERT_TRUE(foreign) << foreign.error().message();
  std::string before = testing::ReadTestFile(current);
  auto st = Activate(home(), foreign->id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "runtime targets " + platform::HostOS() + "/" + other_arch +
                                      ", host is " + platform::HostOS() + "/" +
                                      platform::HostArch());
  EXPECT_EQ(testing::ReadTestFile(current), before);
  auto names = base::ReadDirNames(base::DirPath(current));
  ASSERT_TRUE(names);
  for (const auto& name : *names) EXPECT_FALSE(name.starts_with(".current-")) << name;

  // Another engine gets its own file, which no engine reads.
  Package other = Basic();
  // A different engine gives a different ID and its own current file, so the llama.cpp file keeps
  // its earlier content.
  other.md.engine = "whisper.cpp";
  auto po = ImportPackage(other);
  ASSERT_TRUE(po) << po.error().message();
  ASSERT_TRUE(Activate(home(), po->id));
  EXPECT_TRUE(base::Exists(CurrentPath(home(), "whisper.cpp")));
  EXPECT_EQ(testing::ReadTestFile(current), before);
}

// The refusal names the package's target first, then the host, as os/arch.
TEST(Compatible, NamesBothTargets) {
  Metadata m = Basic("linux", "arm64").md;
  EXPECT_TRUE(Compatible("linux", "arm64", m));
  auto st = Compatible("linux", "amd64", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "runtime targets linux/arm64, host is linux/amd64");
}

}  // namespace
}  // namespace kelto::runtime
