// Helper of bench/studio-apprun: installs one Hub app whose model is a given
// GGUF file, as an installation from a catalog leaves it.
//
//   kelto-bench-studio-apprun setup HOME MODEL
//       HOME: the installed app bench/echo 1.0.0 (a chat unit pinning
//       MODEL by its digest, with a form of one prompt input) and MODEL in
//       the home's blob store. Prints the installed version's folder.

#include <cstdio>
#include <string>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "hub/catalog.h"
#include "hub/stage.h"

namespace {

using namespace kelto;

// Builds a gzipped source archive holding a manifest and this form, wraps it in a one-app catalog,
// installs that app into HOME and stores the model file in HOME's blob store. The catalog is built
// as JSON and sent through hub::Parse, so the installer gets the same hub::App an installed
// catalog would give. The archive's digest and size go into the release entry, and the model's
// digest goes into both the manifest and the blob path, so the three stay in step. The form asks
// for one required prompt and caps the answer at 16 tokens.
constexpr char kForm[] = R"(schemaVersion: 1
kind: application-ui
layout: form
title: Echo
inputs:
  - {id: prompt, type: textarea, label: Prompt, bind: prompt, required: true}
submit: {label: Run, action: run}
outputs:
  - {id: answer, type: text, label: Answer}
maxTokens: 16
)";

int Fail(const std::string& what) {
  std::fprintf(stderr, "kelto-bench-studio-apprun: %s\n", what.c_str());
  return 1;
}

int Setup(const std::string& home, const std::string& model_path) {
  // The model is read whole, with a cap of 1ull << 32 bytes (4 GiB), because its bytes are needed
  // twice: once to take its digest and once to copy it into the blob store.
  auto weights = base::ReadRegularFile(model_path, 1ull << 32);
  if (!weights) return Fail(weights.error().message());
  const std::string digest = crypto::DigestOf(*weights)->str();
  const std::string source = "hf:bench/echo-model@" + std::string(40, 'c') + "/model.gguf";

  base::StringSink out;
  archive::GzipWriter gz(out);
  archive::TarWriter tar(gz);
  // The manifest pins the model by the digest with its first seven characters dropped, the same
  // substring that names the blob file below.
  const std::string manifest =
      "apiVersion: keltovan-spec/v1\nname: echo\nversion: 1.0.0\nmodels:\n  - source: " + source +
      "\n    sha256: " + digest.substr(7) +
      "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be brief.\n"
      "hardware:\n  prefer: [cpu]\n";
  (void)tar.WriteFile({.name = "kelto.yaml", .mode = 0644}, manifest);
  (void)tar.WriteFile({.name = "app-ui.yaml", .mode = 0644}, kForm);
  // The tar writer writes into the gzip writer, so tar must close first; its trailing blocks have
  // to reach the gzip stream before that stream is finished.
  if (auto st = tar.Close(); !st) return Fail(st.error().message());
  if (auto st = gz.Close(); !st) return Fail(st.error().message());
  // The archive is a reference into out, so it stays valid only while out lives, which covers the
  // rest of Setup.
  const std::string& archive = out.data();

  base::Json release = {
      {"version", "1.0.0"},
      {"status", "published"},
      {"published", "2024-02-01"},
      {"unitRef", "echo:1.0.0"},
      {"source",
       {{"url", "https://" + std::string(hub::OfficialDownloadHosts()[0]) + "/echo.tar.gz"},
        {"digest", crypto::DigestOf(archive)->str()},
        {"bytes", static_cast<int64_t>(archive.size())}}},
      {"model",
       {{"name", "Bench model"},
        {"source", source},
        {"digest", digest},
        {"bytes", static_cast<int64_t>(weights->size())},
        {"license", "MIT"}}},
      {"capabilities", base::Json::array()},
      {"recommendedRamBytes", int64_t{1} << 30},
      {"secrets", base::Json::array()}};
  base::Json catalog = {{"schemaVersion", 4},
                        {"sequence", 1},
                        {"generated", "bench"},
                        {"apps",
                         {{{"id", "bench/echo"},
                           {"name", "Echo"},
                           {"summary", "Answers a prompt"},
                           {"categories", {"bench"}},
                           {"publisher", "bench"},
                           {"license", "MIT"},
                           {"sourceUrl", "https://example.com/echo"},
                           {"releases", {release}}}}}};
  // The catalog is serialized and parsed back, so the release and app go through the same checks a
  // real catalog does.
  auto parsed = hub::Parse(base::ToJSON(catalog, 2));
  if (!parsed) return Fail(parsed.error().message());

  if (auto st = base::MakeDirs(home, 0700); !st) return Fail(st.error().message());
  // The installer reads its source from a file, so the archive is written to a temporary file that
  // lives until Setup returns.
  auto file = base::TempFile::Make("kelto-bench-apprun-", ".tar.gz");
  if (!file) return Fail(file.error().message());
  if (auto st = base::WriteFile(file->path(), archive, 0600); !st)
    return Fail(st.error().message());
  base::Context ctx;
  hub::Installer installer{.home = home};
  const hub::App& app = parsed->apps[0];
  auto staged =
      installer.Begin(ctx, app, app.releases[0], "bench", "bench-catalog.json", file->path());
  if (!staged) return Fail(staged.error().message());
  // Only after Activate makes the version current does the model go into the blob store; an
  // install that fails leaves no blob behind.
  auto record = installer.Activate(*staged, std::nullopt);
  if (!record) return Fail(record.error().message());
  const std::string blob = base::JoinPath(home, "blobs/sha256/" + digest.substr(7));
  if (auto st = base::MakeDirs(base::DirPath(blob), 0755); !st) return Fail(st.error().message());
  if (auto st = base::WriteFile(blob, *weights, 0644); !st) return Fail(st.error().message());
  // The installed version's folder is the only thing printed on standard output; errors go to
  // stderr through Fail.
  std::printf("%s\n", record->dir.c_str());
  return 0;
}

}  // namespace

// Only the exact form "setup HOME MODEL" is accepted; anything else prints the usage line and
// exits with 1.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "setup" && argc == 4) return Setup(argv[2], argv[3]);
  return Fail("usage: setup HOME MODEL");
}
