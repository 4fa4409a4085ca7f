// Submitted values into one run's prompt, attached input and collection.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "appui/appui.h"
#include "appui/text.h"
#include "base/number.h"
#include "base/strings.h"

namespace kelto::appui {
namespace {

using base::Quote;

// Every problem Bind reports carries Code::kInvalid, with a message written for the user to read.
base::UnexpectedError Refuse(std::string message) {
  return base::Fail(std::move(message), base::Code::kInvalid);
}

// A plain suffix match; an empty accept list matches nothing, so a file input without accept
// entries refuses every file.
bool EndsWithAny(std::string_view name, const std::vector<std::string>& suffixes) {
  for (const std::string& s : suffixes) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

// The value an input sends, by its type.
base::Result<std::string> ValueOf(const Input& in, const Value& v) {
  // An input bound to "input" is capped at kMaxInputBytes (262144) whatever its maxBytes; any
  // other text input is capped at its own max_bytes. Size is checked before the file checks.
  if (in.type == "text" || in.type == "textarea" || in.type == "file") {
    int64_t limit = in.bind == "input" ? kMaxInputBytes : in.max_bytes;
    if (static_cast<int64_t>(v.text.size()) > limit) {
      return Refuse(fmt::format("{} is larger than {} bytes", in.label, limit));
    }
    if (in.type == "file") {
      // The file name is lower-cased first, so "Report.LOG" becomes "report.log" and matches
      // ".log".
      if (!EndsWithAny(base::ToLower(v.file_name), in.accept)) {
        return Refuse(fmt::format("{} accepts {} files", in.label, base::Join(in.accept, ", ")));
      }
      // A zero byte is taken as the sign of binary content; UTF-8 validity was already checked by
      // Bind.
      if (v.text.find('\0') != std::string::npos) {
        return Refuse(fmt::format("{} looks like a binary file, not text", in.label));
      }
    }
    return v.text;
  }
  if (in.type == "number") {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // An unset bound leaves that side open. The text is trimmed of Unicode white space before
    // parsing, so " 42 " is read as 42.
    double min = in.min.value_or(-kInf), max = in.max.value_or(kInf);
    auto n = base::ParseFloat(base::TrimUnicodeSpace(v.text));
    if (!n || *n < min || *n > max) {
      return Refuse(fmt::format("{} must be a number from {} to {}", in.label,
                                base::FormatFloatG(min), base::FormatFloatG(max)));
    }
    // The prompt receives the parsed number formatted again, not the text as typed.
    return base::FormatFloatPlain(*n);
  }
  if (in.type == "select") {
    for (const Option& o : in.options) {
      // The prompt receives the matched option's label, not the submitted value.
      if (o.value == v.text) return o.label;
    }
    return Refuse(fmt::format("{}: choose one of the listed options", in.label));
  }
  // A checkbox always gives a value, so an unchecked box still adds "no".
  if (in.type == "checkbox") return std::string(v.checked ? "yes" : "no");
  return v.text;
}

bool Named(const std::vector<std::string>& names, const std::string& id) {
  return std::find(names.begin(), names.end(), id) != names.end();
}

}  // namespace

// The first pass refuses any submitted id that no input declares, before any value is looked at.
base::Result<Bound> Descriptor::Bind(const std::map<std::string, Value>& values) const {
  for (const auto& [id, value] : values) {
    bool known = false;
    for (const Input& in : inputs) known = known || in.id == id;
    if (!known) return Refuse(fmt::format("unknown input {}", Quote(id)));
  }
  // A missing id reads as a default Value: empty text, no file name, unchecked.
  const Value empty;
  auto value_of = [&](const Input& in) -> const Value& {
    auto it = values.find(in.id);
    return it == values.end() ? empty : it->second;
  };
  // With exactly one prompt input its value is the whole prompt; with more, each line becomes
  // "Label: value".
  size_t prompt_inputs = 0;
  for (const Input& in : inputs) prompt_inputs += in.bind == "prompt" ? 1 : 0;

  Bound out;
  // The collection is checked before every other input, so its problem is reported first. The ID
  // is trimmed, so " col_0123456789abcdef " passes.
  if (const Input* collection = CollectionInput()) {
    std::string_view id = base::TrimUnicodeSpace(value_of(*collection).text);
    if (id.empty()) return Refuse(fmt::format("{}: choose a collection", collection->label));
    if (!IsCollectionID(id)) {
      return Refuse(fmt::format("{}: {} is not a collection ID", collection->label, Quote(id)));
    }
    out.collection = std::string(id);
  }

  const std::vector<std::string> no_names;
  const std::vector<std::string>& one_of = validation ? validation->one_of_required : no_names;
  std::vector<std::string> lines;
  // Inputs are taken in declared order and the first failing one stops binding.
  for (const Input& in : inputs) {
    const Value& v = value_of(in);
    if (!base::ValidUTF8(v.text)) {
      return Refuse(fmt::format("{}: the text is not valid UTF-8", in.label));
    }
    bool blank = base::TrimUnicodeSpace(v.text).empty();
    // A checkbox is never refused as missing, since unchecked is an answer.
    if (in.required && in.type != "checkbox" && blank) {
      return Refuse(fmt::format("{} is required", in.label));
    }
    // Collection inputs were handled above; blank inputs other than checkboxes add nothing to the
    // run.
    if (in.type == "collection" || (in.type != "checkbox" && blank)) continue;
    KELTO_TRY_ASSIGN(std::string value, ValueOf(in, v));
    if (in.bind == "input") {
      // A second filled input bound to "input" is refused; the message lists the oneOfRequired
      // ids.
      if (out.input) return Refuse(fmt::format("give only one of {}", base::Join(one_of, ", ")));
      out.input = std::move(value);
      out.max_bytes = in.max_bytes;
      // "input.txt" stays the name for a textarea, or when cleaning the submitted file name leaves
      // nothing.
      out.input_name = "input.txt";
      if (in.type == "file") {
        if (std::string name = CleanFileName(v.file_name); !name.empty()) out.input_name = name;
      }
    } else if (in.bind == "prompt") {
      lines.push_back(prompt_inputs == 1 ? std::move(value) : in.label + ": " + value);
    }
  }

  // Exactly one listed input must be filled, and a listed checkbox always counts as filled. Two
  // blank listed inputs give 0 and are refused; labels follow input order, not the list's order.
  if (!one_of.empty()) {
    size_t filled = 0;
    std::vector<std::string> labels;
    for (const Input& in : inputs) {
      if (!Named(one_of, in.id)) continue;
      labels.push_back(in.label);
      if (in.type == "checkbox" || !base::TrimUnicodeSpace(value_of(in).text).empty()) ++filled;
    }
    if (filled != 1) return Refuse("fill in exactly one of: " + base::Join(labels, "; "));
  }

  out.prompt = base::Join(lines, "\n");
  bool no_prompt = base::TrimUnicodeSpace(out.prompt).empty();
  // With a collection, a question is needed even when an input is attached.
  if (!out.collection.empty() && no_prompt) return Refuse("type a question first");
  if (no_prompt && !out.input) return Refuse("there is nothing to send; fill in the form first");
  // The limit applies to the joined prompt, including the "Label: " prefixes and newlines.
  if (static_cast<int64_t>(out.prompt.size()) > kMaxPromptBytes) {
    return Refuse(fmt::format("the prompt is larger than {} bytes", kMaxPromptBytes));
  }
  return out;
}

}  // namespace kelto::appui
