/*
 * Copies free-form JSON between the sorted and the ordered library types, and checks how deeply a
 * value nests. Both jobs recurse the same way: depth starts at 0 for the top value, and each array
 * or object adds one for its children. Any value deeper than the limit makes the call fail.
 */
#include "base/json_fields.h"

namespace kelto::base {
namespace {

template <typename In, typename Out>
bool Convert(const In& in, Out* out, int depth, int max_depth) {
  // For example, `[[1]]` with max_depth 1 puts the outer array at depth 0, the inner array at 1
  // and the number at 2, so the call returns false. On failure, `out` is left partly filled.
  if (depth > max_depth) return false;
  switch (in.type()) {
    case nlohmann::json::value_t::object:
      *out = Out::object();
      // Each child is built directly in its slot, which `operator[]` creates. A sorted output
      // orders the keys itself, so the order of iteration does not matter there.
      for (const auto& [key, child] : in.items()) {
        if (!Convert(child, &(*out)[key], depth + 1, max_depth)) return false;
      }
      return true;
    case nlohmann::json::value_t::array:
      *out = Out::array();
      for (const auto& child : in) {
        // A null placeholder is pushed and then filled through `back()`, so no temporary child is
        // built.
        out->push_back(nullptr);
        if (!Convert(child, &out->back(), depth + 1, max_depth)) return false;
      }
      return true;
    case nlohmann::json::value_t::string:
      *out = in.template get_ref<const std::string&>();
      return true;
    case nlohmann::json::value_t::boolean:
      *out = in.template get<bool>();
      return true;
    case nlohmann::json::value_t::number_integer:
      *out = in.template get<int64_t>();
      return true;
    case nlohmann::json::value_t::number_unsigned:
      *out = in.template get<uint64_t>();
      return true;
    case nlohmann::json::value_t::number_float:
      *out = in.template get<double>();
      return true;
    // Null, and any other kind not listed above, becomes null.
    default:
      *out = nullptr;
      return true;
  }
}

bool Within(const Json& v, int depth, int max_depth) {
  if (depth > max_depth) return false;
  // The depth is checked before the kind, so a scalar beyond the limit also fails, as in Convert.
  if (!v.is_structured()) return true;
  for (const auto& child : v)
    if (!Within(child, depth + 1, max_depth)) return false;
  return true;
}

}  // namespace

bool ConvertJson(const Json& in, nlohmann::json* out, int max_depth) {
  return Convert(in, out, 0, max_depth);
}

bool ConvertJson(const nlohmann::json& in, Json* out, int max_depth) {
  return Convert(in, out, 0, max_depth);
}

bool NestsWithin(const Json& v, int max_depth) { return Within(v, 0, max_depth); }

}  // namespace kelto::base
