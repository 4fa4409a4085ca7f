/*
 * Stores one JSON value of either library kind behind a unique_ptr, which is empty for null.
 * Copying copies the whole value, moving hands over the pointer, and the mutable accessors create
 * the value on first use. Both kinds are instantiated here, so other code sees only the
 * declarations.
 */
#include "base/json_box.h"

#include <nlohmann/json.hpp>

namespace kelto::base {

template <typename J>
JsonBox<J>::JsonBox() = default;
template <typename J>
JsonBox<J>::JsonBox(const J& value) : value_(std::make_unique<J>(value)) {}
template <typename J>
JsonBox<J>::JsonBox(J&& value) : value_(std::make_unique<J>(std::move(value))) {}
template <typename J>
JsonBox<J>::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<J>(*other.value_) : nullptr) {}
template <typename J>
JsonBox<J>::JsonBox(JsonBox&& other) noexcept = default;
template <typename J>
JsonBox<J>& JsonBox<J>::operator=(const JsonBox& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<J>(*other.value_) : nullptr;
  return *this;
}
template <typename J>
JsonBox<J>& JsonBox<J>::operator=(JsonBox&& other) noexcept = default;
template <typename J>
JsonBox<J>::~JsonBox() = default;

template <typename J>
JsonBox<J> JsonBox<J>::Object() {
  return JsonBox(J::object());
}

template <typename J>
const J& JsonBox<J>::get() const {
  // Reading a box that was never set returns one shared static null and allocates nothing.
  static const J kNull;
  return value_ ? *value_ : kNull;
}

template <typename J>
J& JsonBox<J>::get() {
  // Writing through `*` or `->` on an empty box first creates a null value in it.
  if (!value_) value_ = std::make_unique<J>();
  return *value_;
}

template <typename J>
bool JsonBox<J>::operator==(const JsonBox& other) const {
  // The two values are compared, so an empty box equals a box that holds an explicit null.
  return get() == other.get();
}

template class JsonBox<nlohmann::json>;
template class JsonBox<nlohmann::ordered_json>;

}  // namespace kelto::base
