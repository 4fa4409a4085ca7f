#pragma once

// The records that travel between a host, an operator and the fleet control
// service, and those the host keeps in its fleet files. Each is declared once
// (base/fields.h): its JSON keys in the order written, a value-or-null field
// as std::optional (written as null when absent), an omitted field with
// kOmitEmpty.

#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"

namespace kelto::fleet {

// A host's description in a check-in.
struct Hardware {
  std::string os;      // operating system ("linux")
  std::string arch;    // processor architecture ("amd64")
  int64_t cores = 0;   // logical CPU cores
  int64_t ram_mb = 0;  // usable memory in MB, cgroup limits applied; 0 when unknown

  template <typename V>
  void Fields(V& v) {
    v("os", os);
    v("arch", arch);
    v("cores", cores);
    v("ramMB", ram_mb);
  }
  bool operator==(const Hardware&) const = default;
};

// A host's result for one release.
struct Evaluation {
  std::string release_id;
  std::string status;  // the host's status for the release
  int64_t passed = 0;  // acceptance cases passed
  int64_t total = 0;   // acceptance cases run
  std::string code;    // the outcome code ("ok", "evaluation", "artifact", ...)

  template <typename V>
  void Fields(V& v) {
    v("releaseID", release_id);
    v("status", status);
    v("passed", passed);
    v("total", total);
    v("code", code);
  }
  bool operator==(const Evaluation&) const = default;
};

// A signed statement and its signature as the release record carries them:
// standard base64 of the statement's JSON bytes, and of the 64-byte Ed25519
// signature over exactly those bytes.
struct Attestation {
  std::string statement;
  std::string signature;

  template <typename V>
  void Fields(V& v) {
    v("statement", statement);
    v("signature", signature);
  }
  bool operator==(const Attestation&) const = default;
};

// The body of a check-in.
struct Checkin {
  Hardware hardware;
  std::optional<std::string> current_release_id;  // null when the host runs none
  std::optional<Evaluation> report;               // a result not reported yet
  std::optional<Attestation> attestation;         // the statement of that result

  template <typename V>
  void Fields(V& v) {
    v("hardware", hardware);
    v("currentReleaseID", current_release_id);
    v("report", report, base::kOmitEmpty);
    v("attestation", attestation, base::kOmitEmpty);
  }
  bool operator==(const Checkin&) const = default;
};

// One test-gated release.
struct Release {
  std::string id;          // a lower-case UUID
  std::string repository;  // the repository path it belongs to
  std::string channel;
  std::string digest;                      // the unit artifact's manifest digest
  std::string runtime_id;                  // the pinned CPU runtime
  std::string status;                      // "canary", "active" or "paused"
  std::optional<std::string> previous_id;  // the release it replaces, or null
  base::List<std::string> canary_hosts;    // null when not given
  std::string created_at;                  // as the service writes it

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("repository", repository);
    v("channel", channel);
    v("digest", digest);
    v("runtimeID", runtime_id);
    v("status", status);
    v("previousID", previous_id);
    v("canaryHosts", canary_hosts);
    v("createdAt", created_at);
  }
  bool operator==(const Release&) const = default;
};

// The reply to a check-in.
struct Desired {
  std::optional<Release> release;  // what the host should run; null when nothing to do
  bool activate = false;           // whether it may activate it once its tests pass

  template <typename V>
  void Fields(V& v) {
    v("desired", release);
    v("activate", activate);
  }
  bool operator==(const Desired&) const = default;
};

// One acceptance case and whether it passed.
struct CaseOutcome {
  std::string name;
  bool passed = false;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("passed", passed);
  }
  bool operator==(const CaseOutcome&) const = default;
};

// The acceptance suite's digest and the result of each of its cases.
struct SuiteOutcome {
  std::string digest;
  base::List<CaseOutcome> cases;

  template <typename V>
  void Fields(V& v) {
    v("digest", digest);
    v("cases", cases);
  }
  bool operator==(const SuiteOutcome&) const = default;
};

// How one candidate model of a release fared on a host.
struct CandidateResult {
  std::string source;   // the candidate's model source
  std::string layer;    // its model layer's digest
  int64_t size_mb = 0;  // the layer's size in whole MB
  std::string status;   // "", "skipped", "passed", "failed" or "selected"
  std::string reason;   // why skipped or failed
  int64_t passed = 0;
  int64_t total = 0;
  double tok_per_sec = 0;

  template <typename V>
  void Fields(V& v) {
    v("source", source);
    v("layer", layer);
    v("sizeMB", size_mb);
    v("status", status);
    v("reason", reason, base::kOmitEmpty);
    v("passed", passed, base::kOmitEmpty);
    v("total", total, base::kOmitEmpty);
    v("tokPerSec", tok_per_sec, base::kOmitEmpty);
  }
  bool operator==(const CandidateResult&) const = default;
};

// A host's choice among a release's candidate models.
struct Selection {
  std::string strategy;
  std::string model;                       // the chosen candidate's source, once chosen
  std::string layer;                       // the chosen model layer's digest, once chosen
  base::List<CandidateResult> candidates;  // one per candidate, in manifest order

  template <typename V>
  void Fields(V& v) {
    v("strategy", strategy);
    v("model", model, base::kOmitEmpty);
    v("layer", layer, base::kOmitEmpty);
    v("candidates", candidates);
  }
  bool operator==(const Selection&) const = default;
};

// A release a host runs, with the result that let it activate.
struct Activation {
  Release release;
  int64_t passed = 0;
  int64_t total = 0;
  std::optional<SuiteOutcome> suite;
  std::optional<Selection> selection;

  template <typename V>
  void Fields(V& v) {
    v("release", release);
    v("passed", passed);
    v("total", total);
    v("suite", suite, base::kOmitEmpty);
    v("selection", selection, base::kOmitEmpty);
  }
  bool operator==(const Activation&) const = default;
};

// <home>/fleet/enrollment.json: who this host is to the control service.
struct Enrollment {
  std::string host_id;
  std::string name;
  std::string repository;  // the full fleet reference registry/organization/repository
  std::string channel;
  std::string token;  // the host token

  template <typename V>
  void Fields(V& v) {
    v("hostID", host_id);
    v("name", name);
    v("repository", repository);
    v("channel", channel);
    v("token", token);
  }
  bool operator==(const Enrollment&) const = default;
};

// <home>/fleet/state.json: what this host runs and what it has yet to report.
struct State {
  std::optional<Activation> active;
  std::optional<Activation> previous;
  std::optional<Evaluation> pending;  // a result not yet reported
  std::optional<Attestation> proof;   // the signed statement of that result
  std::string last_code;              // the outcome code of the last preparation

  template <typename V>
  void Fields(V& v) {
    v("active", active);
    v("previous", previous);
    v("pending", pending, base::kOmitEmpty);
    v("proof", proof, base::kOmitEmpty);
    v("lastCode", last_code, base::kOmitEmpty);
  }
  bool operator==(const State&) const = default;
};

}  // namespace kelto::fleet
