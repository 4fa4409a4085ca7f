#pragma once

// Reading the first JSON value of a document that may have bytes after it,
// for the catalog (which refuses them) and its signature file (which leaves
// them unread). Internal to the hub package.

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace kelto::hub::internal {

// The offset just past the first JSON value of `data` (leading white space
// skipped), found lexically; a value that does not end gives data.size(),
// and the reader then names the fault.
size_t FirstValueEnd(std::string_view data);

// Whether `rest` is only JSON white space (space, tab, CR, LF).
bool OnlySpace(std::string_view rest);

// Decodes the first JSON value of `data` into `out`, keys matched without
// regard to letter case and undeclared keys refused; gives the offset just
// past the value.
template <base::Record T>
base::Result<size_t> DecodeFirstStrict(std::string_view data, T* out) {
  size_t end = FirstValueEnd(data);
  KELTO_TRY_ASSIGN(base::Json value, base::ParseJSON(data.substr(0, end)));
  KELTO_TRY(base::DecodeJsonStrict(std::move(value), out));
  return end;
}

}  // namespace kelto::hub::internal
