#pragma once

// Strict YAML reading and writing, shared by every YAML format of the
// program (unit manifests, workflows, evaluation suites, app forms).
//
// Reading (over libyaml, the reference parser): only the first document of
// a stream is read, and a document that a conforming YAML parser refuses is
// refused (an unclosed quote or flow, bad indentation, tabs as indentation,
// a key given twice in any mapping, ...). Every error names the 1-based line
// of the node at fault ("line 7: unknown key \"sourc\""); a record refuses
// keys it does not declare; text fields take scalars exactly as written
// (version: 1.0 is the text "1.0"); a null or empty value leaves a field at
// its zero value.
//
// Records are declared once, with a `Fields` member (see base/fields.h), and
// decode and encode through the templates below:
//
//   Manifest m;
//   KELTO_TRY(strictyaml::DecodeDocument(text, &m));
//
// A Decoder in collecting mode goes on past problems, keeps each with its
// line, and keeps the line of every key it decoded by path
// ("models[0].source", "mcp_servers.web.timeout"), so that validators can
// name lines.
//
// Writing: Emitter helpers (yaml-cpp) that quote text whenever a plain
// scalar would read back as something else (null, a flag, a number), so
// written documents read back to the same values.

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/problems.h"

namespace kelto::strictyaml {

struct Tree;

// One node of a read document: a scalar, a sequence or a mapping, or
// undefined (what a missing key gives). A cheap handle that keeps its
// document alive; an alias is the node it names.
class Node {
 public:
  Node() = default;

  bool IsDefined() const { return tree_ != nullptr; }
  bool IsScalar() const;
  bool IsSequence() const;
  bool IsMap() const;
  // The 1-based line where the node starts; 0 for an undefined node.
  int Line() const;
  // A scalar's text with escapes resolved; empty for other nodes.
  const std::string& Scalar() const;
  // Whether a scalar was written plain and without a tag: only those read
  // as null, flags or numbers.
  bool IsPlain() const;
  // Items of a sequence or entries of a mapping.
  size_t size() const;
  Node Item(size_t i) const;
  Node Key(size_t i) const;
  Node Value(size_t i) const;
  // The value under a text key of a mapping; undefined when absent.
  Node operator[](std::string_view key) const;

 private:
  friend class Builder;
  Node(std::shared_ptr<const Tree> tree, int32_t index) : tree_(std::move(tree)), index_(index) {}
  std::shared_ptr<const Tree> tree_;
  int32_t index_ = -1;
};

using base::LineIndex;

enum class Mode {
  kFirstProblem,  // the first problem ends decoding with its error
  kEveryProblem,  // problems are kept and decoding goes on
};

// The state of one decoding: the mode, the path being decoded, the problems
// kept and the lines seen.
class Decoder {
 public:
  explicit Decoder(Mode mode = Mode::kFirstProblem) : mode_(mode) {}

  // A problem at `line` ("line N: <message>"): its error when stopping at
  // the first, else kept (returning Ok so that decoding goes on).
  base::Status Problem(int line, std::string_view message);
  base::Status Problem(const Node& n, std::string_view message) {
    return Problem(n.Line(), message);
  }
  bool collecting() const { return mode_ == Mode::kEveryProblem; }
  // Every problem kept, each "line N: <message>", in line order.
  base::Problems problems() const;
  const LineIndex& lines() const { return lines_; }

  // The path being decoded ("" at the root).
  const std::string& path() const { return path_; }
  // Records that the current path stands on `line`.
  void MarkLine(int line) { lines_.Set(path_, line); }

  // Extends the path for one scope: ".key" (or "key" at the root) or "[i]".
  class Scope {
   public:
    Scope(Decoder& d, std::string_view key);
    Scope(Decoder& d, size_t index);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { d_.path_.resize(size_); }

   private:
    Decoder& d_;
    size_t size_;
  };

 private:
  Mode mode_;
  std::string path_;
  std::vector<std::pair<int, std::string>> problems_;  // line, text
  LineIndex lines_;
};

// Parses the first document of `text`. A stream without any document
// (empty, or comments only) fails with "EOF"; invalid UTF-8, syntax errors
// and what a conforming parser refuses fail with "line N: <reason>". A key
// given twice in a mapping is a problem of `d` (decoding goes on without the
// repeat when collecting). Never throws.
base::Result<Node> LoadFirst(std::string_view text);
// The error text of a stream without any document.
inline constexpr std::string_view kNoDocument = "EOF";
base::Result<Node> LoadFirst(Decoder& d, std::string_view text);

// The 1-based line of a node (0 when the node carries no position).
inline int Line(const Node& n) { return n.Line(); }

// "line N: <message>" for a node.
base::UnexpectedError NodeError(const Node& n, std::string_view message);

// True for a missing node, an explicit null (~, null) or an empty value.
bool IsNullValue(const Node& n);

// Whether a scalar was written plain (no quotes, no block style, no tag).
inline bool IsPlain(const Node& n) { return n.IsPlain(); }

// A YAML mapping checked for strictness: every key is a scalar. Null stands
// for an empty mapping.
class Record {
 public:
  // Opens `n` as a record whose keys must all be among `keys`. Fails with
  // "line N: expected a mapping, got <kind>", "line N: unknown key \"k\"" or
  // "line N: a key must be text, got <kind>". When `d` collects, the
  // problems are kept and the record holds the entries that passed.
  static base::Result<Record> Open(const Node& n, std::initializer_list<std::string_view> keys);
  static base::Result<Record> Open(Decoder& d, const Node& n,
                                   std::span<const std::string_view> keys);
  // Opens `n` as a mapping whose keys are free (still text).
  static base::Result<Record> OpenFree(const Node& n);
  static base::Result<Record> OpenFree(Decoder& d, const Node& n);

  // The value under `key`, or an undefined node when the key is absent.
  Node Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Key text and value of every entry, in document order.
  const std::vector<std::pair<std::string, Node>>& entries() const { return entries_; }
  // The line of entry i's key.
  int KeyLine(size_t i) const { return key_lines_[i]; }
  // The position of `key` among the entries, or -1.
  int Find(std::string_view key) const;

  // Decodes the value under `key` into `out`; an absent key leaves `out` as it is.
  template <typename T>
  base::Status Field(std::string_view key, T* out) const;

 private:
  std::vector<std::pair<std::string, Node>> entries_;
  std::vector<int> key_lines_;
};

// Scalar decoders. Null leaves `out` unchanged. A problem goes to `d`.
// Text: any scalar, exactly as written.
base::Status Decode(Decoder& d, const Node& n, std::string* out);
// Integer: plain decimal (optionally signed), 0x hexadecimal or 0o octal.
base::Status Decode(Decoder& d, const Node& n, int64_t* out);
// Number: a plain integer or decimal fraction with optional exponent; values
// that are not finite (.inf, .nan) are refused.
base::Status Decode(Decoder& d, const Node& n, double* out);
// Flag: plain true or false (also True, TRUE, False, FALSE).
base::Status Decode(Decoder& d, const Node& n, bool* out);
// Any value, as JSON: mappings become objects (keys sorted), sequences arrays,
// plain scalars null, flags or numbers when they read as such, else strings.
// Aliases are followed up to a fixed budget of nodes and depth.
base::Status Decode(Decoder& d, const Node& n, nlohmann::json* out);
inline base::Status Decode(Decoder& d, const Node& n, base::SortedJson* out) {
  return Decode(d, n, &out->get());
}

// A list: null gives an empty list (a List<T> remembers whether it was given).
template <typename T>
base::Status Decode(Decoder& d, const Node& n, std::vector<T>* out) {
  out->clear();
  if (IsNullValue(n)) return base::Ok();
  if (!n.IsSequence())
    return d.Problem(n, "expected a list, got " + std::string(n.IsMap() ? "a mapping" : "text"));
  out->reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    Node item = n.Item(i);
    Decoder::Scope scope(d, i);
    d.MarkLine(item.Line());
    T value{};
    KELTO_TRY(Decode(d, item, &value));
    out->push_back(std::move(value));
  }
  return base::Ok();
}
template <typename T>
base::Status Decode(Decoder& d, const Node& n, base::List<T>* out) {
  KELTO_TRY(Decode(d, n, static_cast<std::vector<T>*>(out)));
  out->set_given(!IsNullValue(n) && n.IsSequence());
  return base::Ok();
}

// A map from text keys: null gives an empty map.
template <typename T>
base::Status Decode(Decoder& d, const Node& n, std::map<std::string, T>* out) {
  out->clear();
  KELTO_TRY_ASSIGN(auto r, Record::OpenFree(d, n));
  for (size_t i = 0; i < r.entries().size(); ++i) {
    const auto& [key, value] = r.entries()[i];
    Decoder::Scope scope(d, key);
    d.MarkLine(r.KeyLine(i));
    T v{};
    KELTO_TRY(Decode(d, value, &v));
    out->emplace(key, std::move(v));
  }
  return base::Ok();
}
template <typename T>
base::Status Decode(Decoder& d, const Node& n, base::Map<T>* out) {
  KELTO_TRY(Decode(d, n, static_cast<std::map<std::string, T>*>(out)));
  out->set_given(!IsNullValue(n) && n.IsMap());
  return base::Ok();
}

// An optional value: null gives nullopt; anything else is decoded.
template <typename T>
base::Status Decode(Decoder& d, const Node& n, std::optional<T>* out) {
  if (IsNullValue(n)) {
    out->reset();
    return base::Ok();
  }
  T v{};
  KELTO_TRY(Decode(d, n, &v));
  *out = std::move(v);
  return base::Ok();
}

namespace detail {

// Collects the YAML keys a record declares.
struct KeyList {
  std::vector<std::string_view> keys;
  template <typename T>
  void operator()(base::FieldKey key, T&, unsigned = 0) {
    keys.push_back(key.yaml);
  }
};

// Decodes each declared field that the record holds.
class FieldReader {
 public:
  FieldReader(Decoder& d, const Record& r) : d_(d), r_(r) {}
  template <typename T>
  void operator()(base::FieldKey key, T& v, unsigned flags = 0) {
    if (!status_) return;
    int i = r_.Find(key.yaml);
    if (i < 0) return;
    Decoder::Scope scope(d_, key.yaml);
    d_.MarkLine(r_.KeyLine(static_cast<size_t>(i)));
    const Node& value = r_.entries()[static_cast<size_t>(i)].second;
    if constexpr (std::same_as<T, std::optional<nlohmann::json>> ||
                  std::same_as<T, nlohmann::json> ||
                  std::same_as<T, std::optional<base::SortedJson>> ||
                  std::same_as<T, base::SortedJson>) {
      // A free-form mapping: any keys, but a mapping all the same.
      if ((flags & base::kObject) && !IsNullValue(value) && !value.IsMap()) {
        status_ = d_.Problem(value, std::string(key.yaml) + ": expected a mapping");
        return;
      }
    }
    status_ = Decode(d_, value, &v);
  }
  base::Status status() const { return status_; }

 private:
  Decoder& d_;
  const Record& r_;
  base::Status status_;
};

}  // namespace detail

// A record that lists its fields: its keys are exactly the declared ones.
template <base::Record T>
base::Status Decode(Decoder& d, const Node& n, T* out) {
  detail::KeyList keys;
  out->Fields(keys);
  KELTO_TRY_ASSIGN(Record r, Record::Open(d, n, keys.keys));
  detail::FieldReader reader(d, r);
  out->Fields(reader);
  return reader.status();
}

// Decoding that stops at the first problem.
template <typename T>
base::Status Decode(const Node& n, T* out) {
  Decoder d;
  return Decode(d, n, out);
}

template <typename T>
base::Status Record::Field(std::string_view key, T* out) const {
  Node n = Get(key);
  if (!n.IsDefined()) return base::Ok();
  return Decode(n, out);
}

// Reads the first document of `text` into `out` with `d`: syntax errors
// end it; other problems go to `d`.
template <typename T>
base::Status DecodeDocument(Decoder& d, std::string_view text, T* out) {
  KELTO_TRY_ASSIGN(Node root, LoadFirst(d, text));
  d.MarkLine(root.Line());
  return Decode(d, root, out);
}

// Writing helpers for YAML::Emitter (block style). Text that would read back
// as anything but the same text is double-quoted.
void EmitText(YAML::Emitter& e, const std::string& s);
void EmitInt(YAML::Emitter& e, int64_t v);
// The shortest form that reads back to the same double.
void EmitNumber(YAML::Emitter& e, double v);
void EmitBool(YAML::Emitter& e, bool v);
// A JSON value as YAML (objects as mappings, arrays as sequences).
void EmitJson(YAML::Emitter& e, const nlohmann::json& v);
// The emitter's text with a final newline, or its error.
base::Result<std::string> Finish(const YAML::Emitter& e);

// Values of record fields.
inline void Emit(YAML::Emitter& e, const std::string& v) { EmitText(e, v); }
inline void Emit(YAML::Emitter& e, int64_t v) { EmitInt(e, v); }
inline void Emit(YAML::Emitter& e, double v) { EmitNumber(e, v); }
inline void Emit(YAML::Emitter& e, bool v) { EmitBool(e, v); }
inline void Emit(YAML::Emitter& e, const nlohmann::json& v) { EmitJson(e, v); }
inline void Emit(YAML::Emitter& e, const base::SortedJson& v) { EmitJson(e, v.get()); }
template <typename T>
void Emit(YAML::Emitter& e, const std::optional<T>& v);
template <typename T>
void Emit(YAML::Emitter& e, const std::vector<T>& v);
template <typename T>
void Emit(YAML::Emitter& e, const std::map<std::string, T>& v);
template <base::Record T>
void Emit(YAML::Emitter& e, const T& record);

namespace detail {

// Writes each field of a record: keys in declared order, a field left out
// when empty unless it is required.
class FieldWriter {
 public:
  explicit FieldWriter(YAML::Emitter& e) : e_(e) {}
  template <typename T>
  void operator()(base::FieldKey key, T& v, unsigned flags = 0) {
    if (!(flags & base::kRequired) && base::IsEmptyValue(v)) return;
    e_ << YAML::Key << std::string(key.yaml) << YAML::Value;
    Emit(e_, v);
  }

 private:
  YAML::Emitter& e_;
};

}  // namespace detail

template <typename T>
void Emit(YAML::Emitter& e, const std::optional<T>& v) {
  if (v) {
    Emit(e, *v);
  } else {
    e << YAML::Null;
  }
}

template <typename T>
void Emit(YAML::Emitter& e, const std::vector<T>& v) {
  e << YAML::BeginSeq;
  for (const auto& item : v) Emit(e, item);
  e << YAML::EndSeq;
}

template <typename T>
void Emit(YAML::Emitter& e, const std::map<std::string, T>& v) {
  e << YAML::BeginMap;
  for (const auto& [key, value] : v) {
    e << YAML::Key;
    EmitText(e, key);
    e << YAML::Value;
    Emit(e, value);
  }
  e << YAML::EndMap;
}

template <base::Record T>
void Emit(YAML::Emitter& e, const T& record) {
  e << YAML::BeginMap;
  detail::FieldWriter writer(e);
  const_cast<T&>(record).Fields(writer);
  e << YAML::EndMap;
}

// A whole record as a YAML document (`indent` spaces a level, final
// newline).
template <base::Record T>
base::Result<std::string> EncodeDocument(const T& record, int indent = 2) {
  YAML::Emitter e;
  e.SetIndent(indent);
  Emit(e, record);
  return Finish(e);
}

}  // namespace kelto::strictyaml
