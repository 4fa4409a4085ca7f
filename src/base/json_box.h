#pragma once

// A free-form JSON value held so that a record can carry one where only the
// JSON library's declarations are included (base/json_fwd.h): headers that
// declare such records do not pull in the whole library. A box behaves as
// the value it holds (null when default-made); copies are deep. The record
// codecs (base/json_fields.h, strictyaml/strictyaml.h) read and write it as
// that value.
//
// Two kinds exist: SortedJson (objects keep their keys sorted) and
// OrderedJson (keys in the order they were set, as base::Json).

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace kelto::base {

template <typename J>
class JsonBox {
 public:
  using value_type = J;

  JsonBox();
  JsonBox(const J& value);  // NOLINT: implicit, as the value
  JsonBox(J&& value);       // NOLINT: implicit, as the value
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  // A box holding an empty object.
  static JsonBox Object();

  // The value held (null for a value never set).
  const J& get() const;
  J& get();
  const J& operator*() const { return get(); }
  J& operator*() { return get(); }
  const J* operator->() const { return &get(); }
  J* operator->() { return &get(); }

  bool operator==(const JsonBox& other) const;

 private:
  std::unique_ptr<J> value_;  // none stands for a JSON null
};

using SortedJson = JsonBox<nlohmann::json>;
using OrderedJson = JsonBox<nlohmann::ordered_json>;

extern template class JsonBox<nlohmann::json>;
extern template class JsonBox<nlohmann::ordered_json>;

}  // namespace kelto::base
