#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelto::base {
namespace {

// Floats with an integral value print as integers ("0", not "0.0").
void IntegralFloats(Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      v = static_cast<int64_t>(d);
    }
  } else if (v.is_structured()) {
    for (auto& child : v) IntegralFloats(child);
  }
}

// Whether `v` holds a float that IntegralFloats would change.
bool HasIntegralFloat(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0;
  }
  if (v.is_structured())
    for (const auto& child : v)
      if (HasIntegralFloat(child)) return true;
  return false;
}

}  // namespace

std::string ToJSON(const Json& value, int indent) {
  std::string text;
  if (HasIntegralFloat(value)) {
    Json copy = value;
    IntegralFloats(copy);
    text = copy.dump(indent, ' ', false, Json::error_handler_t::replace);
  } else {
    text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  }
  // "<", ">", "&" and the line separators only ever stand inside strings.
  // Most texts hold none of them: those go out as they are, and the rest is
  // copied a run at a time.
  constexpr std::string_view kSpecial = "<>&\xe2";
  size_t at = text.find_first_of(kSpecial);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  size_t from = 0;
  for (; at != std::string::npos; at = text.find_first_of(kSpecial, at + 1)) {
    const char c = text[at];
    std::string_view escaped;
    size_t width = 1;
    if (c == '<') {
      escaped = "\\u003c";
    } else if (c == '>') {
      escaped = "\\u003e";
    } else if (c == '&') {
      escaped = "\\u0026";
    } else if (at + 2 < text.size() && text[at + 1] == '\x80' &&
               (text[at + 2] == '\xa8' || text[at + 2] == '\xa9')) {
      escaped = text[at + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      continue;
    }
    out.append(text, from, at - from);
    out.append(escaped);
    from = at + width;
    at += width - 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

Json SortKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(SortKeys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const std::string*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* k : keys) out[*k] = SortKeys(value.at(*k));
  return out;
}

Status ReadJsonString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string(key) + ": expected a string", Code::kInvalid);
  *out = it->get<std::string>();
  return {};
}

std::optional<int64_t> JsonInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Converting anything outside [-2^63, 2^63) or with a fraction is undefined.
    double d = v.get<double>();
    if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

Status ReadJsonInt(const Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto v = JsonInt64(*it);
  if (!v) return Fail(std::string(key) + ": expected an integer", Code::kInvalid);
  *out = *v;
  return {};
}

namespace {

// Whether arrays and objects in `text` nest deeper than `limit`. Brackets
// inside strings do not count; the text need not be valid JSON.
bool NestsDeeper(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  // Reading, copying, comparing and printing a value all recurse once per
  // level; past the limit a few hundred bytes could exhaust the stack.
  if (NestsDeeper(text, kMaxJsonDepth))
    return Errorf(Code::kInvalid, "invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what(), Code::kInvalid);
  }
}

}  // namespace kelto::base
