#pragma once

// Strict YAML reading and writing over yaml-cpp, shared by every YAML format
// of the program (unit manifests, workflows, evaluation suites, app forms).
//
// Reading: only the first document of a stream is read; every error names
// the 1-based line of the node at fault ("line 7: unknown key \"sourc\"");
// a record refuses keys it does not declare and any mapping refuses a key
// given twice; text fields take scalars exactly as written (version: 1.0 is
// the text "1.0"); a null or empty value leaves a field at its zero value.
//
// Writing: Emitter helpers that quote text whenever a plain scalar would read
// back as something else (null, a flag, a number), so written documents read
// back to the same values.
//
// A record decoder is written once per record type, beside the type:
//
//   base::Status Decode(const YAML::Node& n, Tool* out) {
//     KELTO_TRY_ASSIGN(auto r, strictyaml::Record::Open(n, {"name", "exec"}));
//     KELTO_TRY(r.Field("name", &out->name));
//     return r.Field("exec", &out->exec);
//   }
//
// Lists, maps from text and optional values of such types then decode
// through the templates below (found by argument-dependent lookup).

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelto::strictyaml {

// Parses the first document of `text`. A stream without any document (empty,
// or comments only) fails with "EOF"; invalid UTF-8 and syntax errors fail
// with "line N: <reason>". Never throws.
base::Result<YAML::Node> LoadFirst(std::string_view text);

// The 1-based line of a node (0 when the node carries no position).
int Line(const YAML::Node& n);

// "line N: <message>" for a node.
base::UnexpectedError NodeError(const YAML::Node& n, std::string_view message);

// True for a missing node, an explicit null (~, null) or an empty value.
bool IsNullValue(const YAML::Node& n);

// Whether a scalar was written plain (no quotes, no block style, no tag);
// only plain scalars are read as null, flags or numbers.
bool IsPlain(const YAML::Node& n);

// A YAML mapping checked for strictness: every key is a scalar and appears
// once. Null stands for an empty mapping.
class Record {
 public:
  // Opens `n` as a record whose keys must all be among `keys`. Fails with
  // "line N: expected a mapping, got <kind>", "line N: unknown key \"k\"" or
  // "line N: key \"k\" is repeated (first on line M)".
  static base::Result<Record> Open(const YAML::Node& n,
                                   std::initializer_list<std::string_view> keys);
  // Opens `n` as a mapping whose keys are free (still scalar and unique).
  static base::Result<Record> OpenFree(const YAML::Node& n);

  // The value under `key`, or an undefined node when the key is absent.
  YAML::Node Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Key text and value of every entry, in document order.
  const std::vector<std::pair<std::string, YAML::Node>>& entries() const { return entries_; }

  // Decodes the value under `key` into `out`; an absent key leaves `out` as it is.
  template <typename T>
  base::Status Field(std::string_view key, T* out) const;

 private:
  std::vector<std::pair<std::string, YAML::Node>> entries_;
  std::vector<int> key_lines_;
};

// Scalar decoders. Null leaves `out` unchanged.
// Text: any scalar, exactly as written.
base::Status Decode(const YAML::Node& n, std::string* out);
// Integer: plain decimal (optionally signed), 0x hexadecimal or 0o octal.
base::Status Decode(const YAML::Node& n, int64_t* out);
// Number: a plain integer or decimal fraction with optional exponent; values
// that are not finite (.inf, .nan) are refused.
base::Status Decode(const YAML::Node& n, double* out);
// Flag: plain true or false (also True, TRUE, False, FALSE).
base::Status Decode(const YAML::Node& n, bool* out);
// Any value, as JSON: mappings become objects (keys sorted), sequences arrays,
// plain scalars null, flags or numbers when they read as such, else strings.
// Aliases are followed up to a fixed budget of nodes and depth.
base::Status Decode(const YAML::Node& n, nlohmann::json* out);

// A list: null gives an empty list.
template <typename T>
base::Status Decode(const YAML::Node& n, std::vector<T>* out) {
  out->clear();
  if (IsNullValue(n)) return base::Ok();
  if (!n.IsSequence())
    return NodeError(n, "expected a list, got " + std::string(n.IsMap() ? "a mapping" : "text"));
  out->reserve(n.size());
  for (const auto& item : n) {
    T value{};
    KELTO_TRY(Decode(item, &value));
    out->push_back(std::move(value));
  }
  return base::Ok();
}

// A map from text keys: null gives an empty map; keys are unique.
template <typename T>
base::Status Decode(const YAML::Node& n, std::map<std::string, T>* out) {
  out->clear();
  KELTO_TRY_ASSIGN(auto r, Record::OpenFree(n));
  for (const auto& [key, value] : r.entries()) {
    T v{};
    KELTO_TRY(Decode(value, &v));
    out->emplace(key, std::move(v));
  }
  return base::Ok();
}

// An optional value: null gives nullopt; anything else is decoded.
template <typename T>
base::Status Decode(const YAML::Node& n, std::optional<T>* out) {
  if (IsNullValue(n)) {
    out->reset();
    return base::Ok();
  }
  T v{};
  KELTO_TRY(Decode(n, &v));
  *out = std::move(v);
  return base::Ok();
}

template <typename T>
base::Status Record::Field(std::string_view key, T* out) const {
  YAML::Node n = Get(key);
  if (!n.IsDefined()) return base::Ok();
  return Decode(n, out);
}

// Writing helpers for YAML::Emitter (block style). Text that would read back
// as anything but the same text is double-quoted.
void EmitText(YAML::Emitter& e, const std::string& s);
void EmitInt(YAML::Emitter& e, int64_t v);
// The shortest form that reads back to the same double.
void EmitNumber(YAML::Emitter& e, double v);
void EmitBool(YAML::Emitter& e, bool v);
void EmitTextList(YAML::Emitter& e, const std::vector<std::string>& items);
// A JSON value as YAML (objects as mappings, arrays as sequences).
void EmitJson(YAML::Emitter& e, const nlohmann::json& v);
// The emitter's text with a final newline, or its error.
base::Result<std::string> Finish(const YAML::Emitter& e);

}  // namespace kelto::strictyaml
