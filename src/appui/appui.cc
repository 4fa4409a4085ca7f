// Reading and checking app form descriptors.

#include "appui/appui.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "appui/text.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/problems.h"
#include "base/strings.h"
#include "platform/confined.h"
#include "strictyaml/strictyaml.h"

namespace kelto::appui {
namespace {

using base::Quote;

// Upper bounds on the number of inputs, select options and samples, each checked by Validate or
// ValidateInput.
constexpr size_t kMaxInputs = 12;
constexpr size_t kMaxOptions = 50;
constexpr size_t kMaxSamples = 5;

// The three types that carry free text and so take a maxBytes limit; ApplyDefaults fills in their
// default.
bool IsTextType(std::string_view type) {
  return type == "text" || type == "textarea" || type == "file";
}

bool IsKnownType(std::string_view type) {
  return IsTextType(type) || type == "select" || type == "checkbox" || type == "number" ||
         type == "collection";
}

// The rules of one input, 7a to 7l.
void ValidateInput(size_t i, const Input& in, std::unordered_set<std::string>& ids,
                   base::Problems& out) {
  // Every message for this input starts with its position, such as "inputs[2]", because the id
  // itself may be the thing that is wrong.
  std::string at = fmt::format("inputs[{}]", i);
  if (!IsInputID(in.id)) {
    out.Addf("{}: id {} must be lowercase letters, digits and underscores", at, Quote(in.id));
  } else if (ids.contains(in.id)) {
    out.Addf("{}: duplicate id {}", at, Quote(in.id));
  }
  // The id is recorded even when it is malformed or repeated, so a third copy of an id is reported
  // as a duplicate again.
  ids.insert(in.id);
  if (in.label.empty() || !Plain(in.label, 80)) {
    out.Addf("{}: label must be plain text of 1-80 characters", at);
  }
  if (!Plain(in.placeholder, 200) || !Plain(in.help, 300)) {
    out.Addf("{}: placeholder and help must be plain text", at);
  }

  if (in.bind == "input") {
    if (in.type != "textarea" && in.type != "file") {
      out.Addf("{}: only a textarea or a file can be the attached input", at);
    }
  } else if (in.bind == "prompt") {
    if (in.type == "file") out.Addf("{}: a file is always the attached input (bind: input)", at);
    if (in.type == "collection") {
      out.Addf("{}: a collection is bound to the collection (bind: collection)", at);
    }
  } else if (in.bind == "collection") {
    if (in.type != "collection") {
      out.Addf("{}: only a collection input can be bound to the collection", at);
    }
  } else {
    out.Addf("{}: bind must be {}, {} or {}", at, Quote("input"), Quote("prompt"),
             Quote("collection"));
  }

  if (!in.sample_documents.empty() && (in.type != "collection" || !CleanRel(in.sample_documents))) {
    out.Addf("{}: sampleDocuments is a clean folder path inside the app, on a collection input",
             at);
  }

  if (IsTextType(in.type)) {
    // An input attached as the input may hold up to kMaxInputBytes, any other text input up to
    // kMaxPromptBytes; 0 passes here and is later replaced by ApplyDefaults.
    int64_t limit = in.bind == "input" ? kMaxInputBytes : kMaxPromptBytes;
    if (in.max_bytes < 0 || in.max_bytes > limit) {
      out.Addf("{}: maxBytes must be at most {}", at, limit);
    }
  } else if (in.max_bytes != 0) {
    out.Addf("{}: maxBytes applies to text, textarea and file inputs", at);
  }

  if (in.type == "file") {
    if (in.accept.empty()) out.Addf("{}: a file input lists the extensions it accepts", at);
    for (const std::string& ext : in.accept) {
      if (!IsAcceptEntry(ext)) {
        out.Addf("{}: accept entry {} must be an extension such as .log", at, Quote(ext));
      }
    }
  } else if (!in.accept.empty()) {
    out.Addf("{}: accept applies to file inputs", at);
  }

  if (in.type == "select") {
    if (in.options.empty() || in.options.size() > kMaxOptions) {
      out.Addf("{}: a select needs 1-{} options", at, kMaxOptions);
    }
    std::unordered_set<std::string> values;
    // Stops at the first bad or repeated option and reports it once. The default is then checked
    // only against the values collected before the stop.
    for (const Option& o : in.options) {
      if (o.value.empty() || !Plain(o.value, 80) || o.label.empty() || !Plain(o.label, 80) ||
          values.contains(o.value)) {
        out.Addf("{}: options need distinct plain values and labels", at);
        break;
      }
      values.insert(o.value);
    }
    if (!in.default_value.empty() && !values.contains(in.default_value)) {
      out.Addf("{}: default must be one of the options", at);
    }
  } else if (!in.options.empty()) {
    out.Addf("{}: options apply to select inputs", at);
  }

  if (in.type == "number") {
    // Both bounds are needed, and equal bounds are allowed, for example min 5 and max 5.
    if (!in.min || !in.max || *in.min > *in.max)
      out.Addf("{}: a number input needs min <= max", at);
  } else if (in.min || in.max) {
    out.Addf("{}: min and max apply to number inputs", at);
  }

  // Checked after the type-specific rules, so an unknown type also triggers whichever of the
  // earlier "applies to" messages its fields hit.
  if (!IsKnownType(in.type)) {
    out.Addf("{}: type {} is not one of text, textarea, select, checkbox, number, file, collection",
             at, Quote(in.type));
  }
  if (in.type == "checkbox" && !in.default_value.empty() && in.default_value != "true" &&
      in.default_value != "false") {
    out.Addf("{}: a checkbox default is true or false", at);
  }
  if (!Plain(in.default_value, 200)) out.Addf("{}: default must be plain text", at);
}

// The input each id names; an id given to several inputs names the last.
std::unordered_map<std::string, const Input*> InputsByID(const std::vector<Input>& inputs) {
  std::unordered_map<std::string, const Input*> by_id;
  // Holds pointers into inputs, so the map is only good while that vector is not changed; a
  // repeated id maps to its last input.
  for (const Input& in : inputs) by_id[in.id] = &in;
  return by_id;
}

// Reads the schema version alone, before anything else is asked of the
// document, so that a newer form is named as such rather than as a list of
// unknown keys. A document without content has version 0.
base::Result<int64_t> PeekSchemaVersion(std::string_view bytes) {
  strictyaml::Decoder d;
  auto root = strictyaml::LoadFirst(d, bytes);
  if (!root) {
    // No document at all (empty, or comments only).
    if (root.error().message() == "EOF") return 0;
    return base::Wrap(root.error(), kFileName);
  }
  if (strictyaml::IsNullValue(*root)) return 0;
  // The record is opened without checking its keys, so unknown keys from a newer schema do not
  // fail here; only schemaVersion is read.
  auto record = strictyaml::Record::OpenFree(d, *root);
  if (!record) return base::Wrap(record.error(), kFileName);
  int64_t version = 0;
  strictyaml::Node node = record->Get("schemaVersion");
  if (node.IsDefined()) KELTO_TRY_WRAP(strictyaml::Decode(d, node, &version), kFileName);
  return version;
}

}  // namespace

bool Plain(std::string_view text, size_t limit) {
  // The limit counts bytes, not characters, so a label of 80 two-byte characters fails the 80
  // limit.
  if (text.size() > limit || !base::ValidUTF8(text)) return false;
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it.
  if (text.find_first_of(std::string_view("<>\0", 3)) != std::string_view::npos) return false;
  // Rejects text that starts or ends with Unicode white space: " hi" fails, "hi there" passes.
  return base::TrimUnicodeSpace(text).size() == text.size();
}

bool CleanRel(std::string_view path) {
  // Rejects the bare folder and any backslash before the path checks.
  if (path == "." || path.find('\\') != std::string_view::npos) return false;
  // The path must be inside the app and already in cleaned form, so "docs/../x" (which cleans to
  // "x") and "docs/" are both refused.
  return base::IsLocal(path) && base::CleanPath(path) == path;
}

bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Multisets compare counts as well as members: {a, b} matches {b, a}, but {a, a} does not match
  // {a, b}.
  std::multiset<std::string> left(a.begin(), a.end());
  std::multiset<std::string> right(b.begin(), b.end());
  return left == right;
}

base::Status Descriptor::Validate() const {
  base::Problems out;
  if (kind != "application-ui") out.Addf("kind must be {}", Quote("application-ui"));
  if (layout != "form") {
    out.Addf("layout {} is not supported; this version shows form layouts", Quote(layout));
  }
  if (title.empty() || !Plain(title, 60)) out.Add("title must be plain text of 1-60 characters");
  if (!Plain(description, 500)) {
    out.Add("description must be plain text of at most 500 characters");
  }
  if (!Plain(notice, 500)) out.Add("notice must be plain text of at most 500 characters");
  if (inputs.empty() || inputs.size() > kMaxInputs) {
    out.Addf("1-{} inputs are required", kMaxInputs);
  }
  std::unordered_set<std::string> ids;
  for (size_t i = 0; i < inputs.size(); ++i) ValidateInput(i, inputs[i], ids, out);

  size_t collections = 0;
  std::vector<std::string> attached;
  for (const Input& in : inputs) {
    if (in.bind == "collection") ++collections;
    if (in.bind == "input") attached.push_back(in.id);
  }
  bool answer_output = outputs.size() == 1 && outputs[0].type == "answer";
  // Only the first matching case in this chain is reported: two collections hide the
  // attached-input and answer-output problems.
  if (collections > 1) {
    out.Add("only one input can be a collection");
  } else if (collections == 1 && !attached.empty()) {
    out.Add("an app that answers from a collection takes no attached input");
  } else if (collections == 1 && !answer_output) {
    out.Add("an app that answers from a collection shows an answer output (type: answer)");
  } else if (collections == 0 && answer_output) {
    out.Add("an answer output needs a collection input");
  }

  // With two or more attached inputs, oneOfRequired must list exactly those ids, in any order, and
  // it must exist.
  if (attached.size() > 1 && (!validation || !SameSet(validation->one_of_required, attached))) {
    out.Addf(
        "several inputs are bound to the attached input ({}); validation.oneOfRequired must list "
        "exactly those",
        base::Join(attached, ", "));
  }
  if (validation) {
    auto by_id = InputsByID(inputs);
    for (const std::string& name : validation->one_of_required) {
      auto it = by_id.find(name);
      if (it == by_id.end()) {
        out.Addf("validation.oneOfRequired names {}, which is not an input", Quote(name));
      } else if (it->second->required) {
        out.Addf("validation.oneOfRequired lists {}, which is also required on its own",
                 Quote(name));
      }
    }
    if (validation->one_of_required.size() == 1) {
      out.Add(
          "validation.oneOfRequired needs at least two inputs; mark a single input required "
          "instead");
    }
  }

  if (submit.action != "run") out.Add("submit.action must be run");
  if (submit.label.empty() || !Plain(submit.label, 40)) {
    out.Add("submit.label must be plain text of 1-40 characters");
  }
  if (outputs.size() != 1) out.Add("exactly one output is required");
  for (const Output& o : outputs) {
    if (!IsInputID(o.id) || o.label.empty() || !Plain(o.label, 80)) {
      out.Add("outputs need an id and a plain label");
    }
    if (o.type != "text" && o.type != "markdown" && o.type != "answer") {
      out.Addf("output type {} is not one of text, markdown, answer", Quote(o.type));
    }
  }

  if (samples.size() > kMaxSamples) out.Addf("at most {} samples", kMaxSamples);
  // Built again here because samples are checked even when there is no validation block.
  auto by_id = InputsByID(inputs);
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (s.label.empty() || !Plain(s.label, 60)) {
      out.Addf("samples[{}]: label must be plain text of 1-60 characters", i);
    }
    auto it = by_id.find(s.input);
    // A sample must name a textarea or file input; an unknown id and one of any other type give
    // the same message.
    if (it == by_id.end() || (it->second->type != "textarea" && it->second->type != "file")) {
      out.Addf("samples[{}]: input must name a textarea or file input", i);
    }
    if (!CleanRel(s.file)) out.Addf("samples[{}]: file must be a clean path inside the app", i);
  }
  if (max_tokens < 0 || max_tokens > kMaxTokens) {
    out.Addf("maxTokens must be between 1 and {}", kMaxTokens);
  }
  return out.ToStatus(fmt::format("invalid {}:", kFileName));
}

void Descriptor::ApplyDefaults() {
  // Runs after Validate, so a 0 maxBytes on a text, textarea or file input gets the default and
  // other types keep 0.
  for (Input& in : inputs) {
    if (IsTextType(in.type) && in.max_bytes == 0) in.max_bytes = kDefaultMaxBytes;
  }
}

const Input* Descriptor::CollectionInput() const {
  for (const Input& in : inputs) {
    // Chosen by type, not bind; Validate's checks ensure at most one collection-bound input, and
    // this returns the first collection-typed one.
    if (in.type == "collection") return &in;
  }
  return nullptr;
}

base::Result<Descriptor> Parse(std::string_view bytes) {
  // The version is checked before the full decode so that a newer schema fails with an update
  // message rather than a list of unknown keys.
  KELTO_TRY_ASSIGN(int64_t version, PeekSchemaVersion(bytes));
  if (version != kSchemaVersion) {
    return base::Errorf(base::Code::kInvalid,
                        "{} has schemaVersion {}; this version of KeltoVan reads {}, so update "
                        "KeltoVan to use this app",
                        kFileName, version, kSchemaVersion);
  }
  Descriptor d;
  strictyaml::Decoder decoder;
  KELTO_TRY_WRAP(strictyaml::DecodeDocument(decoder, bytes, &d), kFileName);
  // Defaults are applied only after validation, so Validate sees a maxBytes of 0 exactly as
  // written.
  KELTO_TRY(d.Validate());
  d.ApplyDefaults();
  return d;
}

// Builds a descriptor in code, with a prompt textarea bound to the prompt and an optional attached
// text file; the title is the given name as it stands.
Descriptor Generic(std::string_view display_name) {
  Descriptor d;
  d.schema_version = kSchemaVersion;
  d.kind = "application-ui";
  d.layout = "form";
  d.title = std::string(display_name);
  Input prompt;
  prompt.id = "prompt";
  prompt.type = "textarea";
  prompt.label = "Prompt";
  prompt.bind = "prompt";
  prompt.max_bytes = kMaxPromptBytes;
  Input file;
  file.id = "file";
  file.type = "file";
  file.label = "Attach a text file (optional)";
  file.bind = "input";
  file.max_bytes = kDefaultMaxBytes;
  file.accept = {".txt", ".log", ".md", ".csv", ".json"};
  d.inputs = {std::move(prompt), std::move(file)};
  d.submit = {.label = "Run", .action = "run"};
  d.outputs = {{.id = "result", .type = "text", .label = "Answer"}};
  return d;
}

base::Json ToJson(const Descriptor& d) {
  base::Json j = base::EncodeJson(d);
  if (auto it = j.find("samples"); it != j.end()) {
    // Each sample's file path is removed from the JSON form, so only its label and input reach
    // whoever reads that JSON.
    for (base::Json& sample : *it) sample.erase("file");
  }
  return j;
}

}  // namespace kelto::appui
