/*
 * Builds the notes app fixtures used across the hub tests: the files of a release at a given
 * version, a gzip-compressed tar of any file map, a Release whose source digest and size are
 * computed from one archive, and an App wrapping a single release. Callers chain them as
 * NotesFiles, Pack, NotesRelease and NotesApp, because the release must describe the very bytes
 * that were packed. NotesModel feeds both the manifest and the release, so the two name the same
 * model. A helper also lists the writable files under a directory.
 */
#include "release_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::hubtest {

hub::Model NotesModel() {
  return {.name = "Tiny Chat",
          .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.Q4_K_M.gguf",
          .digest = "sha256:" + std::string(64, 'b'),
          .bytes = 1610612736,
          .license = "Apache-2.0"};
}

std::map<std::string, std::string> NotesFiles(std::string_view version) {
  hub::Model m = NotesModel();
  return {
      {"kelto.yaml", "apiVersion: keltovan-spec/v1\nname: notes\nversion: " + std::string(version) +
                         "\nmodels:\n  - source: " + m.source +
                         "\n    sha256: " + std::string(base::Digest::WithoutPrefix(m.digest)) +
                         "\nentrypoint:\n  type: chat\n  system_prompt: Summarise the notes.\n"},
      {"prompts/notes.md", "Keep decisions and dates.\n"},
  };
}

std::string Pack(const std::map<std::string, std::string>& files) {
  base::StringSink out;
  archive::GzipWriter gz(out);
  archive::TarWriter tar(gz);
  std::set<std::string> dirs;
  for (const auto& [name, _] : files) {
    // Walks each name up to ".", e.g. "a/b/c" adds "a/b" and "a". The set removes duplicates and
    // sorts, so "a" comes before "a/b".
    for (std::string dir = base::DirPath(name); dir != "."; dir = base::DirPath(dir)) {
      dirs.insert(dir);
    }
  }
  // Directory entries are written before any file entry.
  for (const std::string& dir : dirs) {
    EXPECT_TRUE(
        tar.WriteHeader({.name = dir + "/", .type = archive::EntryType::kDirectory, .mode = 0755}));
  }
  for (const auto& [name, content] : files) {
    // Only names ending in .sh get execute bits.
    uint32_t mode = name.ends_with(".sh") ? 0755 : 0644;
    EXPECT_TRUE(tar.WriteFile({.name = name, .mode = mode}, content));
  }
  // The tar is closed before the gzip stream, so the tar trailer is compressed before gzip
  // finishes.
  EXPECT_TRUE(tar.Close());
  EXPECT_TRUE(gz.Close());
  return out.data();
}

hub::Release NotesRelease(std::string_view version, std::string_view archive, std::string url) {
  // An empty url defaults to the first official download host.
  if (url.empty()) {
    url = "https://" + std::string(hub::OfficialDownloadHosts()[0]) + "/acme/notes-" +
          std::string(version) + ".tar.gz";
  }
  hub::Release r;
  r.version = std::string(version);
  r.status = "published";
  r.published = "2024-02-01";
  r.unit_ref = "notes:" + std::string(version);
  // Digest and size come from the archive argument, so it must be the same bytes that are later
  // installed.
  r.source = hub::AppSource{.url = url,
                            .digest = crypto::DigestOf(archive)->str(),
                            .bytes = static_cast<int64_t>(archive.size())};
  r.model = NotesModel();
  // Marks capabilities and secrets as given without adding any entries.
  r.capabilities.set_given(true);
  r.secrets.set_given(true);
  return r;
}

hub::App NotesApp(const hub::Release& release) {
  hub::App app;
  app.id = "acme/notes";
  app.name = "Meeting notes";
  app.summary = "Turns meeting notes into decisions";
  app.categories = {"writing"};
  app.publisher = "acme";
  app.license = "MIT";
  app.source_url = "https://example.com/notes";
  app.releases = {release};
  return app;
}

std::vector<std::string> WritableFiles(const std::string& dir) {
  platform::SpawnOptions opts;
  // -perm /222 matches files with a write bit for user, group or other.
  opts.argv = {"find", dir, "-perm", "/222", "-type", "f"};
  auto r = kelto::testing::RunCaptured(opts);
  // Failure is a nonfatal expectation, and the list is then returned empty; blank lines from
  // find's output are dropped.
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
  std::vector<std::string> out;
  if (r) {
    for (const std::string& line : base::Split(r->out, "\n")) {
      if (!line.empty()) out.push_back(line);
    }
  }
  return out;
}

}  // namespace kelto::hubtest
