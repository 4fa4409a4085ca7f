/*
 * Converts conversation records to and from their stored JSON forms. The ToJson overloads encode
 * through each type's Fields list. Reading goes through one helper that requires an object before
 * decoding, and MessagesFromJson applies it to each array element, adding the element's index to
 * any error.
 */
#include "chat/message.h"

#include <fmt/format.h>

#include "base/json_fields.h"

namespace kelto::chat {

namespace {

template <typename T>
base::Result<T> Read(const base::Json& j, const char* what) {
  // A non-object is refused with its kind named, for example "message: expected an object", before
  // any field is decoded.
  if (!j.is_object()) return base::Errorf(base::Code::kInvalid, "{}: expected an object", what);
  T out;
  KELTO_TRY(base::DecodeJson(j, &out));
  return out;
}

}  // namespace

// For example, name "search" with arguments {"q":"x"} gives search({"q":"x"}).
std::string ToolCall::Summary() const { return fmt::format("{}({})", name, arguments); }

base::Json ToJson(const ToolCall& c) { return base::EncodeJson(c); }
base::Json ToJson(const Message& m) { return base::EncodeJson(m); }
base::Json ToJson(const ToolDef& t) { return base::EncodeJson(t); }

base::Json ToJson(const std::vector<Message>& messages) {
  base::Json j = base::Json::array();
  for (const auto& m : messages) j.push_back(ToJson(m));
  return j;
}

base::Result<Message> MessageFromJson(const base::Json& j) { return Read<Message>(j, "message"); }

base::Result<ToolDef> ToolDefFromJson(const base::Json& j) { return Read<ToolDef>(j, "tool"); }

base::Result<std::vector<Message>> MessagesFromJson(const base::Json& j) {
  std::vector<Message> out;
  // A null list reads as no messages, not as an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Fail("messages: expected a list", base::Code::kInvalid);
  for (size_t i = 0; i < j.size(); ++i) {
    auto m = MessageFromJson(j[i]);
    // The failing element's index prefixes its error, so the third element reads "message 2: …".
    if (!m) return base::Wrap(m.error(), fmt::format("message {}", i));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kelto::chat
