#pragma once

// The JSON codec of records declared with `Fields` (see base/fields.h).

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelto::base {

// Free-form values between their two JSON forms (sorted and in order read);
// false when `in` nests deeper than `max_depth`.
bool ConvertJson(const Json& in, nlohmann::json* out, int max_depth);
bool ConvertJson(const nlohmann::json& in, Json* out, int max_depth);
// Whether `v` nests at most `max_depth` arrays and objects deep.
bool NestsWithin(const Json& v, int max_depth);

namespace fields {

inline std::string JoinKey(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

inline UnexpectedError Wrong(const std::string& path, std::string_view want) {
  if (path.empty()) return Errorf(Code::kInvalid, "expected {}", want);
  return Errorf(Code::kInvalid, "{}: expected {}", path, want);
}

// Where a value sits in the document being decoded ("tool_calls[0].name");
// spelled out only when an error names it, so decoding builds no texts.
// Each level lives on the stack of the call that decodes it.
class Where {
 public:
  Where() = default;  // the document itself
  Where(const Where& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Where(const Where& parent, size_t index) : parent_(&parent), index_(index), is_index_(true) {}
  std::string str() const {
    if (parent_ == nullptr) return "";
    std::string base = parent_->str();
    if (is_index_) return base + "[" + std::to_string(index_) + "]";
    return JoinKey(base, key_);
  }

 private:
  const Where* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  bool is_index_ = false;
};

inline UnexpectedError Wrong(const Where& where, std::string_view want) {
  return Wrong(where.str(), want);
}

template <typename T>
Json EncodeValue(T& v, unsigned flags);

class JsonEncoder {
 public:
  explicit JsonEncoder(Json* out) : out_(out) {}
  template <typename T>
  void operator()(FieldKey key, T& v, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && IsEmptyValue(v)) return;
    (*out_)[std::string(key.json)] = EncodeValue(v, flags);
  }

 private:
  Json* out_;
};

template <typename T>
Json EncodeValue(T& v, unsigned flags) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, double>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Json(static_cast<uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<int64_t>(v));
  } else if constexpr (std::same_as<T, Time>) {
    return Json(FormatRFC3339Nano((flags & kUtc) ? v.UTC() : v));
  } else if constexpr (std::same_as<T, Duration>) {
    return Json(static_cast<int64_t>(v.count()));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Json(nullptr);
    return EncodeValue(*v, flags);
  } else if constexpr (Sequence<T>) {
    bool absent = false;
    if constexpr (Givable<T>) absent = !v.given();
    if (v.empty() && (absent || (flags & kNullIfEmpty))) return Json(nullptr);
    Json out = Json::array();
    for (auto& item : v) out.push_back(EncodeValue(item, flags & kUtc));
    return out;
  } else if constexpr (TextMap<T>) {
    bool absent = false;
    if constexpr (Givable<T>) absent = !v.given();
    if (v.empty() && (absent || (flags & kNullIfEmpty))) return Json(nullptr);
    Json out = Json::object();
    for (auto& [key, value] : v) out[key] = EncodeValue(value, flags & kUtc);
    return out;
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    Json out;
    ConvertJson(v, &out, kMaxJsonDepth);
    return out;
  } else if constexpr (std::same_as<T, Json>) {
    return v;
  } else if constexpr (BoxedJson<T>) {
    return EncodeValue(v.get(), flags);
  } else {
    static_assert(Record<T>, "a field type the record codecs do not know");
    Json out = Json::object();
    JsonEncoder encoder(&out);
    v.Fields(encoder);
    return out;
  }
}

template <typename T>
Status DecodeValue(const Json& j, T* out, unsigned flags, const Where& path);

class JsonDecoder {
 public:
  JsonDecoder(const Json& j, const Where& path) : j_(j), path_(path) {}
  template <typename T>
  void operator()(FieldKey key, T& v, unsigned flags = 0) {
    if (!status_) return;
    auto it = j_.find(key.json);
    if (it == j_.end()) return;
    status_ = DecodeValue(*it, &v, flags, Where(path_, key.json));
  }
  Status status() const { return status_; }

 private:
  const Json& j_;
  const Where& path_;
  Status status_;
};

// Null leaves every kind of field as it is.
template <typename T>
Status DecodeValue(const Json& j, T* out, unsigned flags, const Where& path) {
  if (j.is_null()) return Ok();
  if constexpr (std::same_as<T, std::string>) {
    if (!j.is_string()) return Wrong(path, "a string");
    *out = j.get<std::string>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!j.is_boolean()) return Wrong(path, "true or false");
    *out = j.get<bool>();
  } else if constexpr (std::same_as<T, double>) {
    if (!j.is_number()) return Wrong(path, "a number");
    *out = j.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    auto v = JsonInt64(j);
    if (!v || !std::in_range<T>(*v)) return Wrong(path, "an integer");
    *out = static_cast<T>(*v);
  } else if constexpr (std::same_as<T, Duration>) {
    auto v = JsonInt64(j);
    if (!v) return Wrong(path, "an integer");
    *out = Duration(*v);
  } else if constexpr (std::same_as<T, Time>) {
    if (!j.is_string()) return Wrong(path, "a time");
    const auto& text = j.get_ref<const std::string&>();
    if (text.empty()) {
      *out = Time{};
      return Ok();
    }
    auto t = ParseRFC3339(text);
    if (!t) return Wrap(t.error(), path.str());
    *out = *t;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    KELTO_TRY(DecodeValue(j, &v, flags, path));
    *out = std::move(v);
  } else if constexpr (Sequence<T>) {
    if (!j.is_array()) return Wrong(path, "a list");
    out->clear();
    out->reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type item{};
      KELTO_TRY(DecodeValue(j[i], &item, flags & kUtc, Where(path, i)));
      out->push_back(std::move(item));
    }
    if constexpr (Givable<T>) out->set_given(true);
  } else if constexpr (TextMap<T>) {
    if (!j.is_object()) return Wrong(path, "an object");
    out->clear();
    for (const auto& [key, value] : j.items()) {
      typename T::mapped_type v{};
      KELTO_TRY(DecodeValue(value, &v, flags & kUtc, Where(path, key)));
      (*out)[key] = std::move(v);
    }
    if constexpr (Givable<T>) out->set_given(true);
  } else if constexpr (BoxedJson<T>) {
    return DecodeValue(j, &out->get(), flags, path);
  } else if constexpr (FreeJson<T>) {
    bool object = (flags & kObject) != 0;
    if (object && !j.is_object()) return Wrong(path, "an object");
    if constexpr (std::same_as<T, Json>) {
      if (!NestsWithin(j, kMaxFreeDepth))
        return Wrong(
            path, object ? "an object nested at most 256 deep" : "a value nested at most 256 deep");
      *out = j;
    } else {
      if (!ConvertJson(j, out, kMaxFreeDepth))
        return Wrong(
            path, object ? "an object nested at most 256 deep" : "a value nested at most 256 deep");
    }
  } else {
    static_assert(Record<T>, "a field type the record codecs do not know");
    if (!j.is_object()) return Wrong(path, "an object");
    JsonDecoder decoder(j, path);
    out->Fields(decoder);
    return decoder.status();
  }
  return Ok();
}

// Renames the keys of `j`, a value of a `T` field, to the keys its records
// declare, matching them without regard to ASCII letter case, and refuses
// keys they do not declare ("<path>: unknown key \"k\""). An object whose
// keys are all declared as written is checked in place.
template <typename T>
Status CanonicalKeys(Json* j, const Where& path);

inline bool SameKeyIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Counts the keys of `j` that stand exactly as a record declares them.
class ExactKeys {
 public:
  explicit ExactKeys(const Json& j) : j_(j) {}
  template <typename T>
  void operator()(FieldKey key, T&, unsigned = 0) {
    if (j_.contains(key.json)) ++matched_;
  }
  size_t matched() const { return matched_; }

 private:
  const Json& j_;
  size_t matched_ = 0;
};

// Canonicalises, in place and in declared order, the values of an object
// whose keys all stand as declared.
class InPlaceCanonicalizer {
 public:
  InPlaceCanonicalizer(Json* j, const Where& path) : j_(j), path_(path) {}
  template <typename T>
  void operator()(FieldKey key, T&, unsigned = 0) {
    if (!status_) return;
    auto it = j_->find(key.json);
    if (it == j_->end()) return;
    status_ = CanonicalKeys<T>(&it.value(), Where(path_, key.json));
  }
  Status status() const { return status_; }

 private:
  Json* j_;
  const Where& path_;
  Status status_;
};

class KeyCanonicalizer {
 public:
  KeyCanonicalizer(Json* j, const Where& path) : in_(j), path_(path) {}
  template <typename T>
  void operator()(FieldKey key, T&, unsigned = 0) {
    if (!status_) return;
    auto it = in_->find(key.json);
    if (it == in_->end()) {
      for (auto k = in_->begin(); k != in_->end(); ++k) {
        if (SameKeyIgnoringCase(k.key(), key.json)) {
          it = k;
          break;
        }
      }
    }
    if (it == in_->end()) return;
    Json value = std::move(it.value());
    in_->erase(it);
    status_ = CanonicalKeys<T>(&value, Where(path_, key.json));
    out_[std::string(key.json)] = std::move(value);
  }
  // The renamed object, or the first problem.
  Result<Json> Finish() {
    if (!status_) return Unexpected(status_.error());
    if (!in_->empty()) {
      std::string what = "unknown key " + Quote(in_->begin().key());
      std::string path = path_.str();
      if (path.empty()) return Fail(what, Code::kInvalid);
      return Fail(path + ": " + what, Code::kInvalid);
    }
    return std::move(out_);
  }

 private:
  Json* in_;
  const Where& path_;
  Json out_ = Json::object();
  Status status_;
};

template <typename T>
Status CanonicalKeys(Json* j, const Where& path) {
  if (j->is_null()) return Ok();
  if constexpr (IsOptional<T>::value) {
    return CanonicalKeys<typename T::value_type>(j, path);
  } else if constexpr (Sequence<T>) {
    if (!j->is_array()) return Ok();  // the decoder names the wrong kind
    for (size_t i = 0; i < j->size(); ++i) {
      KELTO_TRY(CanonicalKeys<typename T::value_type>(&(*j)[i], Where(path, i)));
    }
    return Ok();
  } else if constexpr (TextMap<T>) {
    if (!j->is_object()) return Ok();
    for (auto it = j->begin(); it != j->end(); ++it) {
      KELTO_TRY(CanonicalKeys<typename T::mapped_type>(&it.value(), Where(path, it.key())));
    }
    return Ok();
  } else if constexpr (std::is_integral_v<T> && !std::same_as<T, bool>) {
    // Strict formats take integers as written: 4.0 is not one.
    if (j->is_number_float()) return Wrong(path, "an integer");
    return Ok();
  } else if constexpr (Record<T>) {
    if (!j->is_object()) return Ok();
    T probe{};
    // Most documents write every key as declared: nothing to rename, and
    // the values are visited in the same order as below.
    ExactKeys exact(*j);
    probe.Fields(exact);
    if (exact.matched() == j->size()) {
      InPlaceCanonicalizer in_place(j, path);
      probe.Fields(in_place);
      return in_place.status();
    }
    KeyCanonicalizer canon(j, path);
    probe.Fields(canon);
    KELTO_TRY_ASSIGN(*j, canon.Finish());
    return Ok();
  } else {
    return Ok();
  }
}

}  // namespace fields

// The JSON object of a record: its fields in declared order under their
// JSON keys, as their options say.
template <Record T>
Json EncodeJson(const T& record) {
  return fields::EncodeValue(const_cast<T&>(record), 0);
}

// Reads a record from a JSON object. Keys the record does not declare are
// ignored; a missing key or null leaves its field as it is; a value of the
// wrong kind fails "<path>: expected <kind>" (path such as
// "tool_calls[0].name"), code kInvalid.
template <Record T>
Status DecodeJson(const Json& j, T* out) {
  if (!j.is_object()) return fields::Wrong("", "an object");
  return fields::DecodeValue(j, out, 0, fields::Where());
}

// DecodeJson for formats that allow only the keys their records declare:
// keys are matched without regard to ASCII letter case, and an undeclared
// key fails "<path>: unknown key \"k\"" (code kInvalid). An integer field
// written with a fraction or an exponent (4.0, 4e0) fails "<path>: expected
// an integer". A value handed
// over (an rvalue) is renamed in place rather than copied first.
template <Record T>
Status DecodeJsonStrict(Json&& j, T* out) {
  if (!j.is_object()) return fields::Wrong("", "an object");
  KELTO_TRY(fields::CanonicalKeys<T>(&j, fields::Where()));
  return DecodeJson(j, out);
}
template <Record T>
Status DecodeJsonStrict(const Json& j, T* out) {
  return DecodeJsonStrict(Json(j), out);
}

}  // namespace kelto::base
