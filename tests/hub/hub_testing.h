#pragma once

// Helpers of the Hub tests: signing keys and signatures made with the
// openssl command (never committed), catalog documents, and the
// publisher's host stand-in on 127.0.0.x:443 of the tests' own network
// namespace.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/process.h"

namespace kelto::hubtest {

// The openssl command with `args`; fails the test (ADD_FAILURE) and gives
// "" when it fails.
std::string Openssl(const std::vector<std::string>& args);

// An Ed25519 key pair made by `openssl genpkey -algorithm ed25519`.
struct SigningKey {
  std::string pem;   // the private key file
  std::string text;  // "ed25519:<base64 of the 32 public bytes>"
  std::string id;    // the key id
};
SigningKey NewKey(const std::string& dir, const std::string& name);

// The signature of `message` by `key`, as `openssl pkeyutl -sign -rawin`
// makes it, in standard base64.
std::string SignRaw(const SigningKey& key, std::string_view message);
// A signature file for `catalog` (signed over the signing context and its
// bytes) with one entry per key.
std::string SignatureFile(std::string_view catalog, const std::vector<SigningKey>& keys);

// A trusted-keys file in `dir` listing `keys`; gives its path.
std::string TrustFile(const std::string& dir, const std::vector<SigningKey>& keys);

// An Ollama model and a Hugging Face model as a release pins them.
base::Json OllamaModel();
base::Json HfModel();
// A published release of `version` with a source on the first official
// download host and `model`.
base::Json PublishedRelease(std::string_view version, base::Json model);
// An app with one category and `releases`. (Lists are vectors here: a
// braced list of one JSON value is that value under some compilers.)
base::Json AppWith(std::string_view id, std::string_view name, std::string_view summary,
                   const std::vector<base::Json>& releases);
// A schema 4 catalog of `apps` with `sequence`.
base::Json CatalogOf(int64_t sequence, const std::vector<base::Json>& apps);
// The catalog most tests use: acme/notes (1.0.0 and 1.1.0 published, 0.9.0
// revoked; a Hugging Face model, an evaluation with a gate), beta/logs
// (2.0.0, an Ollama model, storage and a secret), gamma/old (deprecated
// only).
base::Json SampleCatalog(int64_t sequence);
// The text of a catalog document as a publisher writes it.
std::string Text(const base::Json& catalog);

// Writes `catalog` to `path` and its signature by `keys` to `path`.sig.
void WriteSigned(const std::string& path, std::string_view catalog,
                 const std::vector<SigningKey>& keys);

// The publisher's host stand-in serving `root` over https on 127.0.0.2 to
// 127.0.0.6, port 443, with a certificate of a test authority made with
// `openssl req` (CaFile() for SSL_CERT_FILE). Stopped when it goes.
class HubHost {
 public:
  explicit HubHost(const std::string& dir);
  ~HubHost();
  HubHost(const HubHost&) = delete;
  HubHost& operator=(const HubHost&) = delete;

  void Start();
  void Stop();
  // The folder served.
  const std::string& root() const { return root_; }
  // Where `rel` (such as "hub/catalog.v4.json") is served on 127.0.0.3.
  std::string Url(std::string_view rel) const;
  // The logged requests, one "<host> <METHOD> <path> <If-None-Match>" each.
  std::vector<std::string> Requests() const;
  const std::string& CaFile() const { return ca_; }

 private:
  std::string dir_, root_, ca_, cert_, key_, log_;
  std::optional<platform::Child> child_;
};

// PublishedRelease of `app_id` (unit <slug>:<version>, recommending 1 MiB
// of memory) whose source is `archive`, which `host` serves: written to its
// folder as <app_id>-<version>.tar.gz and named at 127.0.0.2.
base::Json HostedRelease(const HubHost& host, std::string_view app_id, const std::string& version,
                         const std::string& archive, base::Json model);

}  // namespace kelto::hubtest
