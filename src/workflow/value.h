#pragma once

// The values that route conditions and payload transforms read: the run's
// input, the constants "always" and "never", and one record per agent that
// has completed. A workflow run fills an Env as its agents finish; Eval
// (workflow/expr.h) and Transform (workflow/transform.h) only read it.
//
// A value is one of five kinds: nothing (a missing value), a boolean, a
// number (64-bit floating point), a text, or a record (field name to
// value). Values are cheap to copy except for their text; records are
// shared, never changed once made.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::workflow {

enum class Kind { kNothing, kBoolean, kNumber, kText, kRecord };

// The kind as messages name it: "nothing", "boolean", "number", "text",
// "record".
std::string_view KindName(Kind kind);

class Value;
// Field name to value, in ascending name order.
using Record = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  // Nothing.
  Value() = default;
  static Value Boolean(bool b);
  static Value Number(double n);
  static Value Text(std::string text);
  static Value Of(Record record);

  Kind kind() const { return kind_; }
  // The value of its kind; the others give false, 0, "" or an empty record.
  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  const std::string& text() const { return text_; }
  const Record& record() const;

 private:
  Kind kind_ = Kind::kNothing;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  std::shared_ptr<const Record> record_;
};

// The run's values: name to value. Conditions read `always`, `never`,
// `input` and `<agent>.<field>`; transforms read the same as `.input`,
// `.<agent>.<field>`.
using Env = Record;

// The values before any agent has run: "always" true, "never" false and
// "input" the workflow's input text.
Env NewEnv(std::string input);

// What a completed agent exposes to conditions and transforms.
struct AgentFields {
  std::string output;
  double tokens = 0;       // tokens generated
  double tok_per_sec = 0;  // generation speed
  double took_ms = 0;      // whole milliseconds, retries and their waits included
  std::string device;
  std::string backend;
};

// The record of a completed agent: output, tokens, tok_per_sec, took_ms,
// device, backend, and ok (always true).
Value AgentRecord(AgentFields fields);

// The agent fields in the order messages list them.
inline constexpr std::string_view kAgentFields[] = {"output", "tokens",  "tok_per_sec", "took_ms",
                                                    "device", "backend", "ok"};

// The shortest decimal form of `n` that reads back to the same number,
// never in exponent notation ("3", "0.5", "1" and 21 zeros for 1e21).
std::string FormatNumber(double n);

}  // namespace kelto::workflow
