#pragma once

// Installed Hub apps, the reading side: the record installed.json that names
// an app's active version (and at most one earlier version kept for
// rollback), where it lives, how it is read, and whether the model a release
// pins is already on this computer. Readers take no lock; writers replace
// the record whole, so a reader sees an old or a new record, never a mix.
//
// Layout under the store root:
//   hub/apps/<publisher>/<slug>/             the app folder (AppDir)
//   hub/apps/<publisher>/<slug>/installed.json
//   hub/apps/<publisher>/<slug>/<version>/   one version's read-only files
// Names beginning "." in the app folder are staging leftovers, never
// versions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "hub/catalog.h"

namespace kelto::hub {

// The acceptance tests of one installed version as run on this computer.
struct LocalEvaluation {
  std::string record;  // id of the saved evaluation report; may be empty
  std::string suite;
  int64_t passed = 0;
  int64_t total = 0;  // passed plus failed
  bool gate_passed = false;
  int64_t min_passed = 0;
  std::vector<std::string> required;
  std::vector<std::string> reasons;  // why the gate failed
  std::vector<std::string> failed;   // names of the cases that did not pass
  std::string backend;
  std::string device;
  std::string runtime;       // engine name and version; may be empty
  std::string model_digest;  // may be empty
  base::Time ran_at;

  template <typename V>
  void Fields(V& v) {
    v("record", record, base::kOmitEmpty);
    v("suite", suite);
    v("passed", passed);
    v("total", total);
    v("gatePassed", gate_passed);
    v("minPassed", min_passed);
    v("required", required, base::kOmitEmpty);
    v("reasons", reasons, base::kOmitEmpty);
    v("failed", failed, base::kOmitEmpty);
    v("backend", backend);
    v("device", device);
    v("runtime", runtime, base::kOmitEmpty);
    v("modelDigest", model_digest, base::kOmitEmpty);
    v("ranAt", ran_at, base::kUtc);
  }
  bool operator==(const LocalEvaluation&) const = default;
};

// One installed version: every key of the record but "previous".
struct InstalledVersion {
  std::string id;
  std::string version;
  std::string unit_ref;
  std::string source_digest;
  std::string model_source;  // may be empty
  std::string model_digest;  // may be empty
  int64_t model_bytes = 0;
  std::string dir;          // the version folder, as built from the home at install time
  std::string catalog_key;  // id of the key that verified the catalog
  std::string catalog;      // location of the catalog the release came from
  base::Time installed_at;
  std::string tree;  // digest of the version folder at staging; may be empty
  std::optional<LocalEvaluation> evaluation;

  template <typename V>
  void VersionFields(V& v) {
    v("id", id);
    v("version", version);
    v("unitRef", unit_ref);
    v("sourceDigest", source_digest);
    v("modelSource", model_source, base::kOmitEmpty);
    v("modelDigest", model_digest, base::kOmitEmpty);
    v("modelBytes", model_bytes, base::kOmitEmpty);
    v("dir", dir);
    v("catalogKey", catalog_key);
    v("catalog", catalog);
    v("installedAt", installed_at, base::kUtc);
    v("tree", tree, base::kOmitEmpty);
    v("evaluation", evaluation, base::kOmitEmpty);
  }
  template <typename V>
  void Fields(V& v) {
    VersionFields(v);
  }
  bool operator==(const InstalledVersion&) const = default;

  // Whether the version is complete: a source digest and a kelto.yaml in
  // its folder.
  bool Current() const;
  // Nothing when the version's files are complete and unchanged: "<id>@<v>
  // is missing files; install it again" unless Current; a version without a
  // tree digest passes unread; "<id>@<v>: <why>" when its tree cannot be
  // read; "<id>@<v> has files that differ from the verified release;
  // install it again to repair it".
  base::Status Verify() const;
};

// installed.json: the active version, and the earlier one kept for
// rollback (which never has one of its own).
struct Installed : InstalledVersion {
  std::optional<InstalledVersion> previous;

  template <typename V>
  void Fields(V& v) {
    VersionFields(v);
    v("previous", previous, base::kOmitEmpty);
  }
  bool operator==(const Installed&) const = default;
};

// The name of an installed app's record in its app folder.
inline constexpr char kInstalledRecordFile[] = "installed.json";

// <home>/hub/apps/<publisher>/<slug> for the app id "publisher/slug".
std::string AppDir(std::string_view home, std::string_view app_id);

// The record of an installed app; none when the app folder holds no
// installed.json. Fails with the read error, "installed record for %s is
// unreadable: <why>" when it does not decode, and "installed record for %s
// does not match its location" unless its id is the app id, its dir (and
// its previous one's) is the app folder joined with one plain name, and a
// previous has the same id and no previous of its own.
base::Result<std::optional<Installed>> Get(std::string_view home, std::string_view app_id);

// Every readable record of the home (hub/apps/*/*/installed.json), sorted
// by id; records that are unreadable or do not match their location are
// left out without a word.
std::vector<Installed> List(std::string_view home);

// The writers below take the install lock (hub/lock.h) for their whole run
// and fail with its busy message when another holds it; each replaces the
// record whole.

// Completes or undoes what an interrupted install or activation left in
// the app folder of `app_id`: staging leftovers (ReclaimStaging) and a
// record's temporary file go; a version the record names that is missing
// or damaged comes back from the folder activation had moved aside, when
// that folder verifies as the version; other folders moved aside, and
// version folders the record does not name, go. Nothing is touched when
// the record cannot be read. Errors are ignored. Callers hold the install
// lock; Begin, Rollback and SetEvaluation run it first.
void RecoverInterrupted(std::string_view home, std::string_view app_id);

// Makes the kept earlier version active, keeping the active one as the
// earlier one (so a second Rollback swaps back); each keeps its own
// evaluation, time and tree, and no folder moves. Fails with "<id> is not
// installed", "<id> has no earlier version to go back to" and "the earlier
// version cannot be restored: <Verify's error>".
base::Result<Installed> Rollback(std::string_view home, std::string_view app_id);

// Records (or, with none, clears) the local acceptance result of the active
// version `version`: "<id>@<version> is not the active version" otherwise.
base::Result<Installed> SetEvaluation(std::string_view home, std::string_view app_id,
                                      std::string_view version,
                                      std::optional<LocalEvaluation> evaluation);

// Removes an installed app: its record first, then its folder, then its
// publisher's folder when that is left empty. Models and engines stay.
// "<id> is not installed" when there is no record.
base::Status Remove(std::string_view home, std::string_view app_id);

// The text of the error ModelPresent gives for a model that is not here;
// recognised through any wrapping with IsModelNotPresent.
inline constexpr char kModelNotPresentText[] = "the model is not on this computer";
bool IsModelNotPresent(const base::Error& e);

// Nothing when the model is on this computer, else an error. An Ollama
// model is checked by LocalModel; any other is present when the home's
// store holds its source with its digest, else "the model is not on this
// computer: <name> (<size>) downloads from Hugging Face". No network.
base::Status ModelPresent(std::string_view home, const Model& model);

// Nothing when the model is on this computer. An Ollama model is looked up
// in Ollama's store with its digest: a different digest or an unreadable
// store gives that error; a missing model "this app runs <name> (<ref>[,
// <size>]), which is not on this computer; download it first with:\n
// ollama pull <ref>". Any other model is checked with ModelPresent against
// the default home.
base::Status LocalModel(const Model& model);

}  // namespace kelto::hub
