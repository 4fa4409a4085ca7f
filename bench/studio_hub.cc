// Helper of bench/studio-hub: prepares a home with a verified catalog and
// installed apps, and the body of a 16 MiB file import.
//
//   kelto-bench-studio-hub setup WORK APPS
//       WORK/home: APPS installed apps (bench/app-01 ...), each of 40 text
//       files of 24 KiB, and the verified copy of WORK/catalog.json, signed
//       by a new key trusted through WORK/trusted-keys; the catalog also
//       lists bench/big, whose source is WORK/import.bin (16 MiB). Writes
//       WORK/import.b64 (that file in base64), WORK/import.json (the
//       import request carrying it) and WORK/refused.json (the same request
//       with its first four base64 characters changed: a file of the same
//       size that is the source of no release).

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/catalog.h"
#include "hub/fetch.h"
#include "hub/sign.h"
#include "hub/stage.h"
#include "lib/driver.h"
#include "lib/hub_fixture.h"

namespace {

using namespace kelto;
using benchlib::Fail;
using benchlib::kHubModel;

// The source archive of unit `name` 1.0.0: its manifest and 40 text files.
std::string Archive(const std::string& name, std::mt19937& rng) {
  base::StringSink out;
  archive::GzipWriter gz(out);
  archive::TarWriter tar(gz);
  (void)tar.WriteFile({.name = "kelto.yaml", .mode = 0644}, benchlib::HubUnitManifest(name));
  const std::string words[] = {"notes ", "meeting ", "decision ", "date ",    "owner ",
                               "risk ",  "action ",  "agenda\n",  "summary\n"};
  // Each file takes words until it reaches 24 KiB (24576 bytes). Since the longest word, "decision
  // ", is 9 bytes, each file ends up between 24576 and 24584 bytes.
  for (int i = 0; i < 40; ++i) {
    std::string text;
    while (text.size() < 24 * 1024) text += words[rng() % 9];
    (void)tar.WriteFile({.name = "docs/file-" + std::to_string(i) + ".md", .mode = 0644}, text);
  }
  (void)tar.Close();
  (void)gz.Close();
  // A failed write or close is ignored here, so the bytes returned are whatever the sink holds;
  // the same bytes get hashed into the release and installed, so they always agree with each
  // other.
  return out.data();
}

// Every release pins the shared fixture model and version 1.0.0. The digest and size come from the
// exact archive bytes the installer is given later, so the install's source check compares against
// these values.
base::Json Release(const std::string& unit, const std::string& archive, const std::string& url) {
  return {{"version", "1.0.0"},
          {"status", "published"},
          {"published", "2024-02-01"},
          {"unitRef", unit + ":1.0.0"},
          {"source",
           {{"url", url},
            {"digest", crypto::DigestOf(archive)->str()},
            {"bytes", static_cast<int64_t>(archive.size())}}},
          {"model",
           {{"name", kHubModel.name},
            {"source", kHubModel.source},
            {"digest", kHubModel.digest},
            {"bytes", kHubModel.bytes},
            {"license", kHubModel.license}}},
          {"capabilities", base::Json::array()},
          {"recommendedRamBytes", int64_t{4} << 30},
          {"secrets", base::Json::array()}};
}

base::Json App(const std::string& id, base::Json release) {
  return {{"id", id},
          {"name", id},
          {"summary", "A bench app"},
          {"categories", {"bench"}},
          {"publisher", "bench"},
          {"license", "MIT"},
          {"sourceUrl", "https://example.com/" + id},
          {"releases", {std::move(release)}}};
}

int Setup(const std::string& work, int apps) {
  const std::string home = base::JoinPath(work, "home");
  if (auto st = base::MakeDirs(home, 0700); !st) return Fail(st.error().message());
  // Every source URL is placed on the first official download host, which lets the releases pass
  // the catalog's URL rules.
  const std::string host = "https://" + std::string(hub::OfficialDownloadHosts()[0]) + "/";

  // The fixed seed makes every run produce the same bytes. The big file takes its draws first and
  // the app archives take the later ones, so reordering these steps changes every archive.
  std::mt19937 rng(11);
  // 16 << 20 is 16,777,216 bytes. Each byte is the low byte of one draw.
  std::string big(16 << 20, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  if (auto st = base::WriteFile(base::JoinPath(work, "import.bin"), big, 0644); !st)
    return Fail(st.error().message());
  // The base64 text is 4 × ceil(16777216 / 3) = 22,369,624 characters. It is kept in its own file
  // and also embedded in the two request bodies.
  const std::string b64 = base::Base64Encode(big);
  if (auto st = base::WriteFile(base::JoinPath(work, "import.b64"), b64, 0644); !st)
    return Fail(st.error().message());
  if (auto st = base::WriteFile(base::JoinPath(work, "import.json"),
                                "{\"name\":\"big.tar.gz\",\"data\":\"" + b64 + "\"}", 0644);
      !st)
    return Fail(st.error().message());
  // Four base64 characters decode to three bytes, so replacing the first four changes only the
  // first three bytes of the decoded file and keeps its size, which means its digest no longer
  // matches bench/big's source.
  if (auto st =
          base::WriteFile(base::JoinPath(work, "refused.json"),
                          "{\"name\":\"big.tar.gz\",\"data\":\"AAAA" + b64.substr(4) + "\"}", 0644);
      !st)
    return Fail(st.error().message());

  base::Json list = base::Json::array();
  // bench/big is listed first, at index 0. The install loop begins at index 1 for this reason, and
  // it relies on the loaded catalog keeping this order.
  list.push_back(App("bench/big", Release("big", big, host + "big.tar.gz")));
  std::vector<std::string> archives;
  for (int i = 1; i <= apps; ++i) {
    // "app-%02d" gives app-01 to app-99 and more digits above that, all within 16 bytes.
    char slug[16];
    std::snprintf(slug, sizeof slug, "app-%02d", i);
    archives.push_back(Archive("app" + std::to_string(i), rng));
    list.push_back(
        App(std::string("bench/") + slug,
            Release("app" + std::to_string(i), archives.back(), host + slug + ".tar.gz")));
  }
  // This exact text is signed and written out unchanged; re-serializing it in any other way would
  // break the signature.
  const std::string text = base::ToJSON(
      base::Json{{"schemaVersion", 4}, {"sequence", 1}, {"generated", "bench"}, {"apps", list}}, 2);

  auto key = crypto::Ed25519Generate();
  if (!key) return Fail(key.error().message());
  // The signed message is the signing context followed by the catalog text, so it only verifies
  // when read with that same prefix.
  std::string message(hub::SigningContext());
  message += text;
  auto sig = crypto::Ed25519Sign(key->seed, message);
  if (!sig) return Fail(sig.error().message());
  const std::string catalog = base::JoinPath(work, "catalog.json");
  base::Json sigs = {{"signatures",
                      {{{"keyId", hub::KeyID(key->public_key)},
                        {"algorithm", "ed25519"},
                        {"signature", base::Base64Encode(*sig)}}}}};
  const std::string trusted = base::JoinPath(work, "trusted-keys");
  // Three files are written: the catalog, its signature file next to it, and a trusted-keys file
  // holding one "ed25519:" line with the public key in base64.
  for (auto [path, data] : {std::pair{catalog, text},
                            {catalog + ".sig", base::ToJSON(sigs, 2)},
                            {trusted, "ed25519:" + base::Base64Encode(key->public_key) + "\n"}}) {
    if (auto st = base::WriteFile(path, data, 0644); !st) return Fail(st.error().message());
  }
  // The variable has to be set before Load runs, because it is how the catalog's verification
  // finds the new key.
  if (::setenv(hub::kTrustedKeysEnv, trusted.c_str(), 1) != 0) return Fail("setenv");

  base::Context ctx;
  // Load verifies the signature against the trusted key and gives the key id that is passed on to
  // each install.
  auto loaded = hub::Source{.home = home, .location = catalog}.Load(ctx);
  if (!loaded) return Fail(loaded.error().message());
  hub::Installer installer{.home = home};
  for (int i = 1; i <= apps; ++i) {
    const hub::App& app = loaded->apps[static_cast<size_t>(i)];
    // A single source file is overwritten for each app, so each Begin reads the archive of the app
    // it installs.
    const std::string file = base::JoinPath(work, "source.tar.gz");
    if (auto st = base::WriteFile(file, archives[static_cast<size_t>(i - 1)], 0644); !st)
      return Fail(st.error().message());
    // The position i in the loaded apps matches archives[i - 1], because bench/big takes index 0
    // in both the list order and the URL order.
    auto staged = installer.Begin(ctx, app, app.releases[0], loaded->key_id, catalog, file);
    if (!staged) return Fail(staged.error().message());
    if (auto done = installer.Activate(*staged, std::nullopt); !done)
      return Fail(done.error().message());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // atoi gives 0 for text that is not a number. With 0 apps, only bench/big is listed and nothing
  // is installed.
  if (mode == "setup" && argc == 4) return Setup(argv[2], std::atoi(argv[3]));
  return Fail("usage: setup WORK APPS");
}
