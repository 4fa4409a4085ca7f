#pragma once

// Records declared once. A record lists each of its fields, once, in a
// `Fields` member template: the key it has in YAML documents and in JSON,
// the member, and the field's options. Every encoder and decoder (JSON here,
// strict YAML in strictyaml/strictyaml.h) walks that list, so adding a field
// to a record is one line:
//
//   struct Device {
//     std::string name;
//     int64_t memory_mb = 0;
//
//     template <typename V>
//     void Fields(V& v) {
//       v("name", name);
//       v("memory_mb", memory_mb, base::kOmitEmpty);
//     }
//   };
//
//   base::Json j = base::EncodeJson(device);       // base/json_fields.h
//   KELTO_TRY(base::DecodeJson(j, &device));
//
// A field whose YAML key and JSON key differ gives both:
// v({"size_bytes", "SizeBytes"}, size_bytes). Encoders only read the
// members they are handed; `Fields` is not const so that decoders can use
// the same list.
//
// Field types: std::string, integers, double, bool, base::Time,
// base::Duration (whole nanoseconds in JSON), std::optional<T>,
// std::vector<T> and List<T>, std::map<std::string, T> and Map<T>,
// free-form JSON values (nlohmann::json and base::SortedJson, kept with
// sorted keys, and base::Json and base::OrderedJson, kept in the order
// read), and records.

#include <concepts>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/json_box.h"
#include "base/time.h"

namespace kelto::base {

// Options of one field (combine with |).
enum FieldFlag : unsigned {
  kNoFlags = 0,
  // YAML: written even when empty (a required key). Other fields are left
  // out of YAML when empty.
  kRequired = 1u << 0,
  // JSON: left out when empty (zero, "", false, an empty list, map or
  // object, an absent optional, the zero time). Other fields are always
  // written.
  kOmitEmpty = 1u << 1,
  // JSON: an empty list or map is written as null rather than [] or {}.
  kNullIfEmpty = 1u << 2,
  // JSON: a time is written in UTC rather than in its own zone offset.
  kUtc = 1u << 3,
  // A free-form value must be a mapping (a JSON object).
  kObject = 1u << 4,
};

// The keys of one field in YAML and in JSON; one text stands for both.
struct FieldKey {
  constexpr FieldKey(const char* both) : yaml(both), json(both) {}  // NOLINT: implicit
  constexpr FieldKey(const char* yaml_key, const char* json_key) : yaml(yaml_key), json(json_key) {}
  std::string_view yaml;
  std::string_view json;
};

// A list that remembers whether it was given at all: in JSON an absent list
// is null and a list written empty ([] in YAML or JSON) stays []. Compares
// by its elements only.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;

  // True when the list has elements or was written, even empty.
  bool given() const { return given_ || !this->empty(); }
  void set_given(bool given) { given_ = given; }

 private:
  bool given_ = false;
};

// A map from text that remembers whether it was given at all, like List.
template <typename T>
class Map : public std::map<std::string, T> {
 public:
  using std::map<std::string, T>::map;
  Map() = default;

  bool given() const { return given_ || !this->empty(); }
  void set_given(bool given) { given_ = given; }

 private:
  bool given_ = false;
};

// How deep a free-form value may nest inside a record (as deep as the strict
// YAML reader reads, so that every form reads back).
inline constexpr int kMaxFreeDepth = 256;

namespace fields {

// A visitor that only looks at keys.
struct KeyProbe {
  template <typename T>
  void operator()(FieldKey, T&, unsigned = 0) {}
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept Sequence = requires { typename T::value_type; } &&
                   std::derived_from<T, std::vector<typename T::value_type>>;

template <typename T>
concept TextMap = requires { typename T::mapped_type; } &&
                  std::derived_from<T, std::map<std::string, typename T::mapped_type>>;

template <typename T>
concept Givable = requires(T& t) {
  t.set_given(true);
  { t.given() } -> std::convertible_to<bool>;
};

template <typename T>
concept FreeJson = std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>;

template <typename T>
concept BoxedJson = std::same_as<T, SortedJson> || std::same_as<T, OrderedJson>;

}  // namespace fields

// A type that lists its fields.
template <typename T>
concept Record = requires(T& t, fields::KeyProbe& probe) { t.Fields(probe); };

// Whether a value counts as empty for kOmitEmpty, and for YAML.
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::same_as<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::same_as<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (fields::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (fields::Sequence<T> || fields::TextMap<T>) {
    return v.empty();
  } else if constexpr (fields::FreeJson<T>) {
    return v.is_null() || (v.is_structured() && v.empty());
  } else if constexpr (fields::BoxedJson<T>) {
    return IsEmptyValue(v.get());
  } else {
    static_assert(Record<T>, "a field type the record codecs do not know");
    return v == T{};
  }
}

}  // namespace kelto::base
