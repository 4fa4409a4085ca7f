#pragma once

// Evaluation suites: the YAML files a unit carries under evals/. A suite
// lists cases (a prompt, optionally a text file attached to it, and the
// expectations an answer must meet), the sampling settings, optionally the
// documents a documents app answers from, and optionally a gate that decides
// whether a backend/device target passed the suite as a whole.
//
// Reading order: Discover finds a unit's suite file, Load reads it (Parse,
// then ResolveInputs with the file's folder). The runner checks each answer
// with Check of the case's Expect and judges each target with Judge.
//
// A Suite is used from one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attach.h"
#include "base/error.h"
#include "base/fields.h"
#include "eval/results.h"

namespace kelto::eval {

// The format tag and kind every suite carries.
inline constexpr std::string_view kAPIVersion = "keltovan-spec/v1";
inline constexpr std::string_view kKind = "EvalSuite";
// The folder of a unit that holds its suites, and the file that wins when
// it holds several.
inline constexpr std::string_view kSuiteDir = "evals";
inline constexpr std::string_view kDefaultSuite = "suite.yaml";
// The largest suite file Load reads.
inline constexpr uint64_t kMaxSuiteBytes = 16 << 20;
// The largest document a suite may list (50 MiB).
inline constexpr uint64_t kMaxDocumentBytes = 50 << 20;

// Whether text comparisons of Check heed letter case.
enum class CaseSensitive { kNo, kYes };

// The assertions of one case; at least one must be given.
struct Expect {
  base::List<std::string> contains;      // each occurs in the answer
  base::List<std::string> not_contains;  // none occurs in the answer
  base::List<std::string> regex;         // each pattern (RE2) matches somewhere
  std::string equals;                    // the answer, trimmed, equals this, trimmed
  base::List<std::string> one_of;        // at least one occurs in the answer
  bool json = false;                     // the answer, unfenced, is valid JSON
  int64_t max_words = 0;                 // at most this many words; 0: no limit
  bool cites_input = false;              // line citations of the input match (the runner checks)

  template <typename V>
  void Fields(V& v) {
    v("contains", contains);
    v("not_contains", not_contains);
    v("regex", regex);
    v("equals", equals);
    v("one_of", one_of);
    v("json", json);
    v("max_words", max_words);
    v("cites_input", cites_input);
  }

  // True when no assertion is given.
  bool IsEmpty() const;

  // The checks of `answer`, one per assertion, in the order contains,
  // not_contains, regex, equals, one_of, json, max_words; cites_input is
  // the runner's. Unless comparisons are case-sensitive, texts are compared
  // lower-cased and patterns match regardless of case. Never fails: a
  // pattern that does not compile is a failing check.
  std::vector<eval::Check> Check(std::string_view answer, CaseSensitive case_sensitive) const;

  bool operator==(const Expect&) const = default;
};

// The pass rule of a suite.
struct Gate {
  int64_t min_passed = 0;            // at least this many cases pass
  base::List<std::string> required;  // these cases pass

  template <typename V>
  void Fields(V& v) {
    v({"min_passed", "minPassed"}, min_passed);
    v("required", required, base::kOmitEmpty);
  }

  bool operator==(const Gate&) const = default;
};

// A file read for a suite: its path as the suite writes it, and its bytes.
struct InputFile {
  std::string path;
  std::string data;

  bool operator==(const InputFile&) const = default;
};

// One case of a suite.
struct Case {
  std::string name;
  std::string prompt;  // once the input is attached: the input block, then the prompt
  std::string input;   // a text file to attach, relative to the suite file
  std::string system;  // wins over the suite's
  int64_t max_tokens = 0;
  eval::Expect expect;

  // Set by ResolveInputs: whether the input is attached, and the attachment
  // (for the runner's citation check).
  bool input_resolved = false;
  attach::Result attachment;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("prompt", prompt);
    v("input", input);
    v("system", system);
    v("max_tokens", max_tokens);
    v("expect", expect);
  }
};

// One suite file.
struct Suite {
  std::string api_version;  // YAML key "apiVersion"
  std::string kind;
  std::string name;
  std::string description;
  std::optional<double> temperature;  // absent samples at 0
  int64_t max_tokens = 0;             // 0 or less: the runner's default
  bool case_sensitive = false;
  std::string system;
  std::optional<eval::Gate> gate;  // absent: every case must pass
  base::List<Case> cases;
  base::List<std::string> documents;  // relative to the suite file

  template <typename V>
  void Fields(V& v) {
    v("apiVersion", api_version);
    v("kind", kind);
    v("name", name);
    v("description", description);
    v("temperature", temperature);
    v("max_tokens", max_tokens);
    v("case_sensitive", case_sensitive);
    v("system", system);
    v("gate", gate);
    v("cases", cases);
    v("documents", documents);
  }

  // Every broken rule, in a fixed order, in one error
  // "invalid eval suite:\n  - <problem>\n  - ..."; nothing when valid.
  base::Status Validate() const;

  // Reads, from beneath `folder`, each case input not yet attached (and
  // attaches it to its case's prompt) and, once, the documents. Gives the
  // files this call read: the case inputs in case order, then the documents
  // in listed order; a second call gives none. Paths that lead outside the
  // folder are refused. On an error the suite is half-resolved and should
  // be dropped.
  base::Result<std::vector<InputFile>> ResolveInputs(const std::string& folder);

  // The documents read so far; empty before ResolveInputs.
  const std::vector<InputFile>& DocumentFiles() const { return document_files_; }
  bool DocumentsResolved() const { return documents_resolved_; }

  // The gate in force: the suite's, else every case must pass.
  eval::Gate EffectiveGate() const;

  // The gate applied to the case results of one target.
  eval::Verdict Judge(std::span<const CaseResult> results) const;

  CaseSensitive Sensitivity() const {
    return case_sensitive ? CaseSensitive::kYes : CaseSensitive::kNo;
  }

 private:
  std::vector<InputFile> document_files_;
  bool documents_resolved_ = false;
};

// Strict decoding of the first YAML document (keys a record does not
// declare are refused), then Validate. Decoding problems are all reported,
// each naming its line: "parse eval suite: line 4: unknown key \"promt\""
// or, for several, "parse eval suite:" and one "  - line N: ..." line each;
// a text without any YAML document (empty, or comments only) gives "parse
// eval suite: the file is empty (it holds no YAML document)".
// Inputs and documents stay unresolved.
base::Result<Suite> Parse(std::string_view bytes);

// Reads the suite file at `path`, Parse, then ResolveInputs with the file's
// folder. Errors of the last two read "<path>: <cause>"; read errors come
// back unchanged.
base::Result<Suite> Load(const std::string& path);

// The suite file of the unit directory `unit_dir`: the only .yaml or .yml
// file (any letter case) of its evals/ folder, or evals/suite.yaml when it
// holds several. Errors name what was found.
base::Result<std::string> Discover(const std::string& unit_dir);

// The suite file's path as reports record it: relative to the unit
// directory when it lies inside it, else `suite_file` unchanged.
std::string SuitePath(const std::string& suite_file, const std::string& unit_dir);

}  // namespace kelto::eval
