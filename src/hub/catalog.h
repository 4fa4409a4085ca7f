#pragma once

// The Hub catalog: one JSON document listing ready-made chat apps. Each app
// has releases; a release points to a unit source archive (download address,
// SHA-256 digest, size) and pins exactly one model that the user's machine
// fetches itself (an Ollama model or a GGUF file on Hugging Face); apps never
// carry model weights.
//
// Parse is the only way a Catalog is made, and a Catalog it gives is complete
// and consistent in every rule below: later code relies on that and does not
// check again. Everything here is pure: no file, no network, no state beyond
// fixed tables built once. A Catalog is never changed after Parse, so it may
// be read from several threads.
//
// Lengths are counted in bytes, although the messages say "characters".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace kelto::hub {

// Largest catalog Parse reads, and the byte cap of every catalog read.
inline constexpr size_t kMaxCatalogBytes = 4194304;
// Largest source archive a release may name.
inline constexpr int64_t kMaxSourceBytes = 16777216;

// A release's unit source archive, a gzip tar.
struct AppSource {
  std::string url;     // an official download address (CheckDownloadURL)
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  int64_t bytes = 0;   // 1 to kMaxSourceBytes

  template <typename V>
  void Fields(V& v) {
    v("url", url);
    v("digest", digest);
    v("bytes", bytes);
  }
  bool operator==(const AppSource&) const = default;
};

// The one model a release pins.
struct Model {
  std::string name;
  std::string source;  // "ollama:<name>:<tag>" or "hf:<org>/<repo>@<commit>/<file>.gguf"
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  int64_t bytes = 0;   // may be 0 (absent) for an Ollama model
  std::string license;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("source", source);
    v("digest", digest);
    v("bytes", bytes, base::kOmitEmpty);
    v("license", license);
  }
  bool operator==(const Model&) const = default;

  // Whether the source begins with "ollama:".
  bool IsOllama() const;
  // The source without a leading "ollama:" (the whole source without one).
  std::string OllamaRef() const;
  // "ollama pull <ref>": the command a user runs to fetch the model.
  std::string PullCommand() const;
  // "Ollama" for an Ollama source, else "Hugging Face".
  std::string Origin() const;
};

// The publisher's acceptance-test result for a release, shown before an
// install. The gate a user's own run must meet comes from the app's suite.
struct Evaluation {
  std::string suite;
  int64_t passed = 0;
  int64_t total = 0;
  std::string backend;
  std::string device;
  std::string host;    // may be empty
  std::string record;  // the publisher's record id; informational
  int64_t min_passed = 0;
  // Absent and present-but-empty differ: any presence needs schema 3.
  base::List<std::string> required;
  base::List<std::string> failed;

  template <typename V>
  void Fields(V& v) {
    v("suite", suite);
    v("passed", passed);
    v("total", total);
    v("backend", backend);
    v("device", device);
    v("host", host, base::kOmitEmpty);
    v("record", record, base::kOmitEmpty);
    v("minPassed", min_passed, base::kOmitEmpty);
    v("required", required, base::kOmitEmpty);
    v("failed", failed, base::kOmitEmpty);
  }
  bool operator==(const Evaluation&) const = default;
};

// An example invocation of the app, shown with the release.
struct Sample {
  std::string command;
  std::string input;  // may be empty
  std::string output;

  template <typename V>
  void Fields(V& v) {
    v("command", command);
    v("input", input, base::kOmitEmpty);
    v("output", output);
  }
  bool operator==(const Sample&) const = default;
};

struct Release {
  std::string version;         // semantic: 1.2.3 or 1.2.3-rc.1
  std::string status;          // "published", "deprecated" or "revoked" ("draft" never validates)
  std::string published;       // YYYY-MM-DD
  std::string changelog;       // may be empty
  std::string revoked_reason;  // may be empty
  std::string unit_ref;        // name:version of the unit inside the archive
  std::optional<AppSource> source;
  std::optional<Model> model;
  int64_t recommended_ram_bytes = 0;
  // Always present in a parsed catalog (possibly empty).
  base::List<std::string> capabilities;  // "network", "storage", "documents"
  base::List<std::string> secrets;       // UPPER_SNAKE names, never values
  std::optional<Evaluation> evaluation;
  std::optional<Sample> sample;

  template <typename V>
  void Fields(V& v) {
    v("version", version);
    v("status", status);
    v("published", published, base::kOmitEmpty);
    v("changelog", changelog, base::kOmitEmpty);
    v("revokedReason", revoked_reason, base::kOmitEmpty);
    v("unitRef", unit_ref, base::kOmitEmpty);
    v("source", source, base::kOmitEmpty);
    v("model", model, base::kOmitEmpty);
    v("recommendedRamBytes", recommended_ram_bytes, base::kOmitEmpty);
    v("capabilities", capabilities);
    v("secrets", secrets);
    v("evaluation", evaluation, base::kOmitEmpty);
    v("sample", sample, base::kOmitEmpty);
  }
  bool operator==(const Release&) const = default;

  // The status is "published" or "deprecated".
  bool Installable() const;
  // The problems of this release alone, in rule order (its version's form
  // is the app's to check).
  std::vector<std::string> Problems() const;
};

struct App {
  std::string id;  // publisher/slug
  std::string name;
  std::string summary;
  std::string description;  // may be empty
  std::vector<std::string> categories;
  std::string publisher;  // the part of the id before "/"
  std::string license;    // an SPDX expression
  std::string source_url;
  std::string support_url;  // may be empty
  base::List<std::string> use_cases;
  base::List<std::string> limitations;
  std::vector<hub::Release> releases;

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("summary", summary);
    v("description", description, base::kOmitEmpty);
    v("categories", categories);
    v("publisher", publisher);
    v("license", license);
    v("sourceUrl", source_url);
    v("supportUrl", support_url, base::kOmitEmpty);
    v("useCases", use_cases, base::kOmitEmpty);
    v("limitations", limitations, base::kOmitEmpty);
    v("releases", releases);
  }
  bool operator==(const App&) const = default;

  // The highest-versioned release whose status is exactly "published" (the
  // earlier one among equal versions), or null. Deprecated and revoked
  // releases never count. Points into this app.
  const hub::Release* Latest() const;
  // "" or "latest": Latest, else "<id> has no published release". Otherwise
  // the first release with exactly that version, whatever its status, else
  // "<id> has no release <version>". Points into this app.
  base::Result<const hub::Release*> Release(std::string_view version) const;
  // The problems of this app and its releases, in rule order, without the
  // app id in front.
  std::vector<std::string> Problems() const;
};

struct Catalog {
  int64_t schema_version = 0;  // 2, 3 or 4
  int64_t sequence = 0;        // raised by the publisher with every catalog
  std::string generated;       // the publisher's stamp; free text
  std::vector<App> apps;

  template <typename V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("sequence", sequence);
    v("generated", generated);
    v("apps", apps);
  }
  bool operator==(const Catalog&) const = default;

  // Every problem at once: "invalid catalog:\n  - <problem>\n  - ...".
  base::Status Validate() const;
  // The first app whose id is exactly `id`, else "no app %q in the catalog;
  // try `kelto hub search`". Points into this catalog.
  base::Result<const App*> Find(std::string_view id) const;
  // The apps with a published release whose id, name, summary or
  // categories contain `query` (trimmed; any case; empty matches all), and
  // with `category` among their categories when it is not empty (exactly),
  // sorted by id. Point into this catalog.
  std::vector<const App*> Search(std::string_view query, std::string_view category) const;
};

// Decodes and validates one catalog document. Refused: more than
// kMaxCatalogBytes ("catalog is larger than 4194304 bytes", before any
// decoding); JSON that does not decode into the records, keys matched
// without regard to letter case and any undeclared key at any level
// refused ("parse catalog: <reader's message>"); anything but white space
// after the document ("parse catalog: trailing data"); and every problem
// Validate finds.
base::Result<Catalog> Parse(std::string_view data);

// Whether CheckURL allows a "mailto:" address beside https.
enum class Mail { kRefused, kAllowed };

// Nothing when `text` parses as an https URL (scheme in any case) with a
// host and no user information, or, with Mail::kAllowed, as "mailto:" and
// a non-empty address. A text that does not parse gives the URL parser's
// error ("parse \"...\": ..."), anything else "%q must be an https URL".
base::Status CheckURL(std::string_view text, Mail mail);

// Nothing when `text` is a plain https URL (no user information, query or
// fragment) whose host, exactly as written and without a port, is an
// official download host. A parse failure gives the parser's error; a
// plain https URL on another host, or with a port, gives "host %q is not an
// official download host" (the host as written, port included); anything
// else "%q must be a plain https URL". Downloads call it again before every
// request.
base::Status CheckDownloadURL(std::string_view text);

// The hosts release archives may be downloaded from, and the two asset
// hosts a download may be redirected to but a catalog may not name (build
// settings).
std::span<const char* const> OfficialDownloadHosts();
std::span<const char* const> RedirectOnlyHosts();

// Whether `id` has the form of an app id: a publisher of 1 to 39 and a
// slug of 1 to 63 lower-case letters, digits and "-", each beginning with
// a letter or digit, joined by "/".
bool IsAppID(std::string_view id);

// An app reference, "publisher/slug@version", split at the last "@". With
// no "@", or when the last "@" is the first character, the whole text is
// the id and the version is empty.
std::pair<std::string, std::string> SplitRef(std::string_view ref);

// -1, 0 or 1 as version `a` ranks below, equal to or above `b`: major,
// minor and patch numerically, then a version without a pre-release above
// one with, then pre-release parts as byte strings (so beta.10 < beta.2).
// When either text is not semantic, a plain byte-wise comparison.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace kelto::hub
