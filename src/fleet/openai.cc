#include "fleet/openai.h"

#include <fmt/format.h>

#include "base/json.h"

namespace kelto::fleet::openai {
namespace {

base::UnexpectedError Invalid(std::string message) {
  return base::Fail(std::move(message), base::Code::kInvalid);
}

// The text of a message's content: a string, or a list of text parts.
base::Result<std::string> ContentText(const base::Json& content, size_t index) {
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string text;
    for (const base::Json& part : content) {
      auto type = part.is_object() ? part.find("type") : part.end();
      auto value = part.is_object() ? part.find("text") : part.end();
      if (!part.is_object() || type == part.end() || *type != "text" || value == part.end() ||
          !value->is_string())
        return Invalid(fmt::format("messages[{}].content: only text parts are supported", index));
      text += value->get<std::string>();
    }
    return text;
  }
  return Invalid(
      fmt::format("messages[{}].content must be a string or a list of text parts", index));
}

}  // namespace

base::Result<ChatRequest> ParseChatRequest(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return Invalid("the request body must be a JSON object");
  ChatRequest out;
  auto messages = doc->find("messages");
  if (messages == doc->end() || !messages->is_array() || messages->empty())
    return Invalid("messages must be a non-empty list");
  bool user = false;
  for (size_t i = 0; i < messages->size(); ++i) {
    const base::Json& m = (*messages)[i];
    if (!m.is_object()) return Invalid(fmt::format("messages[{}] must be an object", i));
    auto role = m.find("role");
    if (role == m.end() || !role->is_string())
      return Invalid(fmt::format("messages[{}].role is required", i));
    const std::string r = role->get<std::string>();
    if (r != "system" && r != "user" && r != "assistant")
      return Invalid(
          fmt::format("messages[{}].role {} is not supported; use system, user or "
                      "assistant",
                      i, base::ToJSON(*role, -1)));
    auto content = m.find("content");
    KELTO_TRY_ASSIGN(std::string text,
                     ContentText(content == m.end() ? base::Json() : *content, i));
    if (r == "user") user = true;
    out.messages.push_back(chat::Message{.role = r, .content = std::move(text)});
  }
  if (!user) return Invalid("messages must hold a user message");

  for (const char* key : {"max_completion_tokens", "max_tokens"}) {
    auto limit = doc->find(key);
    if (limit == doc->end() || limit->is_null()) continue;
    if (!limit->is_number_integer() || limit->get<int64_t>() < 1 ||
        limit->get<int64_t>() > kMaxTokensLimit)
      return Invalid(fmt::format("{} must be a whole number from 1 to {}", key, kMaxTokensLimit));
    out.max_tokens = limit->get<int64_t>();
    break;
  }
  if (auto stream = doc->find("stream"); stream != doc->end() && !stream->is_null()) {
    if (!stream->is_boolean()) return Invalid("stream must be true or false");
    out.stream = stream->get<bool>();
  }
  if (auto options = doc->find("stream_options"); options != doc->end() && options->is_object()) {
    if (auto usage = options->find("include_usage"); usage != options->end() && !usage->is_null()) {
      if (!usage->is_boolean())
        return Invalid("stream_options.include_usage must be true or false");
      out.include_usage = usage->get<bool>();
    }
  }
  return out;
}

namespace {

std::string Finish(const Completion& c) { return c.finish_reason == "length" ? "length" : "stop"; }

base::Json Usage(const Completion& c) {
  return {{"prompt_tokens", c.prompt_tokens},
          {"completion_tokens", c.completion_tokens},
          {"total_tokens", c.prompt_tokens + c.completion_tokens}};
}

// One chunk of a stream with `choices` as its choices, and the counts
// when `usage` is not null.
std::string Chunk(const Completion& c, base::Json choices, base::Json usage = nullptr) {
  base::Json out = {{"id", c.id},
                    {"object", "chat.completion.chunk"},
                    {"created", c.created},
                    {"model", c.model},
                    {"choices", std::move(choices)}};
  if (!usage.is_null()) out["usage"] = std::move(usage);
  return "data: " + base::ToJSON(out, -1) + "\n\n";
}

std::string ChoiceChunk(const Completion& c, base::Json delta, base::Json finish) {
  return Chunk(c, base::Json::array({base::Json{
                      {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}));
}

}  // namespace

base::Json CompletionJSON(const Completion& c) {
  base::Json message = {{"role", "assistant"}, {"content", c.text}};
  base::Json choice = {{"index", 0}, {"message", message}, {"finish_reason", Finish(c)}};
  return base::Json{{"id", c.id},
                    {"object", "chat.completion"},
                    {"created", c.created},
                    {"model", c.model},
                    {"choices", base::Json::array({choice})},
                    {"usage", Usage(c)}};
}

std::string StreamOpening(const Completion& c) {
  return ChoiceChunk(c, {{"role", "assistant"}, {"content", ""}}, nullptr);
}

std::string StreamPiece(const Completion& c, std::string_view text) {
  return ChoiceChunk(c, {{"content", std::string(text)}}, nullptr);
}

std::string StreamClosing(const Completion& c) {
  return ChoiceChunk(c, base::Json::object(), Finish(c));
}

std::string StreamUsage(const Completion& c) {
  // The counts ride on a chunk without choices, as OpenAI sends them.
  return Chunk(c, base::Json::array(), Usage(c));
}

std::string StreamError(std::string_view message, std::string_view type) {
  return "data: " + base::ToJSON(ErrorJSON(message, type), -1) + "\n\n";
}

base::Json ModelsJSON(std::string_view model, int64_t created) {
  base::Json entry = {
      {"id", std::string(model)}, {"object", "model"}, {"created", created}, {"owned_by", "kelto"}};
  return base::Json{{"object", "list"}, {"data", base::Json::array({entry})}};
}

base::Json ErrorJSON(std::string_view message, std::string_view type, std::string_view code) {
  base::Json error = {{"message", std::string(message)},
                      {"type", std::string(type)},
                      {"param", nullptr},
                      {"code", code.empty() ? base::Json(nullptr) : base::Json(std::string(code))}};
  return base::Json{{"error", error}};
}

}  // namespace kelto::fleet::openai
