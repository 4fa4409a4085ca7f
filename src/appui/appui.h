#pragma once

// App forms: the descriptor "app-ui.yaml" at the top of an app's folder,
// the sample texts and sample documents it names, and the binding of the
// values a user submits into the prompt, the attached input file and the
// document collection of one run.
//
// A form is declarative and inert: every displayed text is plain (no angle
// brackets, no surrounding white space, valid UTF-8), every path stays inside
// the app folder, every size is bounded. All file access goes through a
// confined folder handle, so a descriptor cannot make the program read
// outside its app folder, by "..", an absolute path or a symbolic link.
// Lengths are bytes, although the messages say "characters".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"

namespace kelto::appui {

// The descriptor's file name, its size cap, and the one schema version read.
inline constexpr std::string_view kFileName = "app-ui.yaml";
inline constexpr int64_t kMaxFileBytes = 65536;
inline constexpr int64_t kSchemaVersion = 1;

// Byte limits of submitted and sample texts.
inline constexpr int64_t kMaxPromptBytes = 16384;  // the prompt, and a prompt input's maxBytes
inline constexpr int64_t kMaxInputBytes = 262144;  // the attached input, and a sample file
inline constexpr int64_t kDefaultMaxBytes = 8192;  // a text input's maxBytes when not given
inline constexpr int64_t kMaxTokens = 4096;        // the most a form may ask a run to generate
inline constexpr uint64_t kMaxSampleDocumentBytes = 16777216;
inline constexpr size_t kMaxSampleDocuments = 20;

// One choice of a select input.
struct Option {
  std::string value;
  std::string label;  // what the prompt receives

  template <typename V>
  void Fields(V& v) {
    v("value", value);
    v("label", label);
  }
  bool operator==(const Option&) const = default;
};

// One input of the form.
struct Input {
  std::string id;
  // "text", "textarea", "select", "checkbox", "number", "file" or "collection".
  std::string type;
  std::string label;  // names the input in every message
  std::string placeholder;
  std::string help;
  // Where the value goes: "prompt", "input" (the attached input file) or
  // "collection" (the document collection asked).
  std::string bind;
  bool required = false;
  // Text, textarea and file inputs: the most bytes a value may have; 0 in
  // the file becomes kDefaultMaxBytes when it is loaded.
  int64_t max_bytes = 0;
  std::vector<std::string> accept;  // file inputs: extensions such as ".log"
  std::vector<Option> options;      // select inputs
  std::optional<double> min;        // number inputs
  std::optional<double> max;
  std::string default_value;     // the page's initial value
  std::string sample_documents;  // collection inputs: a folder inside the app

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("type", type);
    v("label", label);
    v("placeholder", placeholder, base::kOmitEmpty);
    v("help", help, base::kOmitEmpty);
    v("bind", bind);
    v("required", required, base::kOmitEmpty);
    v("maxBytes", max_bytes, base::kOmitEmpty);
    v("accept", accept, base::kOmitEmpty);
    v("options", options, base::kOmitEmpty);
    v("min", min, base::kOmitEmpty);
    v("max", max, base::kOmitEmpty);
    v("default", default_value, base::kOmitEmpty);
    v("sampleDocuments", sample_documents, base::kOmitEmpty);
  }
  bool operator==(const Input&) const = default;
};

struct Validation {
  // Input ids of which exactly one must be filled.
  std::vector<std::string> one_of_required;

  template <typename V>
  void Fields(V& v) {
    v("oneOfRequired", one_of_required, base::kOmitEmpty);
  }
  bool operator==(const Validation&) const = default;
};

struct Submit {
  std::string label;
  std::string action;  // "run"

  template <typename V>
  void Fields(V& v) {
    v("label", label);
    v("action", action);
  }
  bool operator==(const Submit&) const = default;
};

struct Output {
  std::string id;
  std::string type;  // "text", "markdown" or "answer" (from a document collection)
  std::string label;

  template <typename V>
  void Fields(V& v) {
    v("id", id);
    v("type", type);
    v("label", label);
  }
  bool operator==(const Output&) const = default;
};

// A sample text that fills one textarea or file input.
struct Sample {
  std::string label;  // the name by which the sample is read
  std::string input;  // the id of the input it fills
  std::string file;   // a clean path inside the app; never sent to a page

  template <typename V>
  void Fields(V& v) {
    v("label", label);
    v("input", input);
    v("file", file);
  }
  bool operator==(const Sample&) const = default;
};

// One submitted value, as a page sends it.
struct Value {
  // The typed text; a file input's content; a select's option value; a
  // collection input's collection ID.
  std::string text;
  std::string file_name;  // file inputs: the chosen file's name
  bool checked = false;   // checkboxes

  template <typename V>
  void Fields(V& v) {
    v("text", text, base::kOmitEmpty);
    v("fileName", file_name, base::kOmitEmpty);
    v("checked", checked, base::kOmitEmpty);
  }
  bool operator==(const Value&) const = default;
};

// What submitted values give one run.
struct Bound {
  std::string prompt;
  std::optional<std::string> input;  // the attached input's content; none when nothing is attached
  std::string input_name;            // the attached input's file name
  int64_t max_bytes = 0;             // the attached input's byte budget (0 without one)
  std::string collection;            // the collection to answer from, or empty
};

struct Descriptor {
  int64_t schema_version = 0;
  std::string kind;    // "application-ui"
  std::string layout;  // "form"
  std::string title;
  std::string description;
  std::string notice;
  std::vector<Input> inputs;
  std::optional<Validation> validation;
  Submit submit;
  std::vector<Output> outputs;
  std::vector<Sample> samples;
  int64_t max_tokens = 0;  // 0: not set

  template <typename V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("kind", kind);
    v("layout", layout);
    v("title", title);
    v("description", description, base::kOmitEmpty);
    v("notice", notice, base::kOmitEmpty);
    v("inputs", inputs);
    v("validation", validation, base::kOmitEmpty);
    v("submit", submit);
    v("outputs", outputs);
    v("samples", samples, base::kOmitEmpty);
    v("maxTokens", max_tokens, base::kOmitEmpty);
  }
  bool operator==(const Descriptor&) const = default;

  // Every problem of the form, one line each in a fixed order of rules:
  // "invalid app-ui.yaml:\n  - title must be plain text of 1-60
  // characters\n  - inputs[0]: ...". Ok when there is none.
  base::Status Validate() const;
  // Gives every text, textarea and file input without maxBytes the default.
  void ApplyDefaults();

  // The text of the sample labelled `label`, read from the app folder: "no
  // sample %q"; "sample %q: <lookup error>"; "sample %q must be a regular
  // file of at most %d bytes" for a link, folder or device, or a file over
  // its limit (the maxBytes of a prompt input it fills, else 262144);
  // "sample %q is not UTF-8 text".
  base::Result<std::string> ReadSample(const std::string& app_dir, std::string_view label) const;

  // The sample documents of the collection input: "/"-paths relative to the
  // app folder of the regular files (not links) of its folder whose
  // extension is .pdf, .md, .markdown or .txt (any case) and that hold at
  // most 16 MiB, the first 20 found, sorted. Fails with "this app has no
  // sample documents", "sample documents: <error>" or "the app's sample
  // documents folder has no documents".
  base::Result<std::vector<std::string>> SampleDocumentFiles(const std::string& app_dir) const;

  // The first input of type "collection", or null.
  const Input* CollectionInput() const;

  // Turns submitted values (input id to value; a missing id counts as
  // empty) into one run's prompt, attached input and collection, or the
  // first problem as the user should read it ("Question is required",
  // "Budget must be a number from 0 to 1e+06", "there is nothing to send;
  // fill in the form first", ...).
  base::Result<Bound> Bind(const std::map<std::string, Value>& values) const;
};

// Reads the descriptor of the app folder `app_dir`: none (and no error) when
// the app has no "app-ui.yaml"; "app-ui.yaml is larger than 65536 bytes";
// the errors of Parse; then each sample is read (ReadSample) and the first
// failure is returned, so a loaded descriptor's samples are all readable.
// Opening the folder and reading the file fail with the platform's errors.
base::Result<std::optional<Descriptor>> Load(const std::string& app_dir);

// Reads descriptor bytes: the schema version first ("app-ui.yaml has
// schemaVersion 2; this version of KeltoVan reads 1, so update KeltoVan to
// use this app"; an empty file has version 0), then the first YAML document
// strictly ("app-ui.yaml: line 3: unknown key \"theme\""), then Validate,
// then ApplyDefaults.
base::Result<Descriptor> Parse(std::string_view bytes);

// The form of an app without a descriptor, titled `display_name`: a prompt
// textarea and an optional text file attached as input.
Descriptor Generic(std::string_view display_name);

// The descriptor as a page receives it: the records' keys, each sample
// without its "file".
base::Json ToJson(const Descriptor& d);

// Whether `text` is plain within `limit` bytes: no leading or trailing white
// space, valid UTF-8, no "<", ">" or zero byte. The empty text is plain.
bool Plain(std::string_view text, size_t limit);

// Whether `path` is a clean "/"-path relative to the app folder: not empty,
// unchanged by cleaning, not absolute, not "." or "..", not climbing out,
// no backslash.
bool CleanRel(std::string_view path);

// Whether both lists hold the same texts the same number of times, in any
// order.
bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace kelto::appui
