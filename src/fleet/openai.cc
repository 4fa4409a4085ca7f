/*
 * Turns OpenAI chat request bodies into a ChatRequest and turns a Completion back into the JSON
 * and server-sent event forms that clients read. ParseChatRequest checks the messages first, then
 * the token limit, stream flags, stop texts and response_format, and only then the members it
 * refuses to honour. Every refusal carries code kInvalid with the parameter as its reason. On the
 * answer side, CompletionJSON builds the whole answer, and Chunk builds every stream event, each
 * carrying the same id, created time and model. The caller must emit the stream pieces in the
 * order the header gives, ending with kStreamDone.
 */
#include "fleet/openai.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json.h"

namespace kelto::fleet::openai {
namespace {

// A refusal naming the parameter at fault (the error's reason).
base::UnexpectedError Invalid(std::string message, std::string param = {}) {
  // The parameter goes into the error's reason; an empty param means the body as a whole is at
  // fault.
  return base::Unexpected(base::Error(std::move(message), base::Code::kInvalid, std::move(param)));
}

// Whether the member `key` is there with a value other than null.
bool Given(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  // An explicit null counts the same as an absent member, so a client that sends "audio": null is
  // not refused.
  return it != doc.end() && !it->is_null();
}

// The stop texts: one text, or a list of at most kMaxStops texts. Empty
// texts stop nothing and are left out.
base::Result<std::vector<std::string>> StopTexts(const base::Json& stop) {
  // One message serves every wrong shape, whether that is a number, an object, a list that is too
  // long or a list holding a non-text.
  const std::string wrong =
      fmt::format("stop must be a text or a list of at most {} texts", kMaxStops);
  std::vector<std::string> out;
  if (stop.is_string()) {
    out.push_back(stop.get<std::string>());
  } else if (stop.is_array() && stop.size() <= kMaxStops) {
    for (const base::Json& s : stop) {
      if (!s.is_string()) return Invalid(wrong, "stop");
      out.push_back(s.get<std::string>());
    }
  } else {
    return Invalid(wrong, "stop");
  }
  // Dropping empty texts: ["", "END"] becomes ["END"], and a single "" gives an empty list, the
  // same as giving no stop at all.
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// The schema a response_format asks for: none for "text", any JSON object
// for "json_object", the given schema for "json_schema".
base::Result<std::string> ResponseSchema(const base::Json& format) {
  auto type = format.is_object() ? format.find("type") : format.end();
  if (!format.is_object() || type == format.end() || !type->is_string())
    return Invalid("response_format must be an object with a type", "response_format");
  const std::string t = type->get<std::string>();
  // An empty schema means plain text, the same convention ChatRequest.json_schema uses.
  if (t == "text") return std::string();
  // json_object becomes a minimal schema that any JSON object satisfies.
  if (t == "json_object") return std::string(R"({"type":"object"})");
  if (t == "json_schema") {
    const base::Json* schema = nullptr;
    // Three cases end in the same refusal: json_schema is missing, json_schema is not an object,
    // or its schema is missing or not an object.
    if (auto spec = format.find("json_schema"); spec != format.end() && spec->is_object())
      if (auto it = spec->find("schema"); it != spec->end()) schema = &*it;
    if (schema == nullptr || !schema->is_object())
      return Invalid("response_format.json_schema.schema must be a JSON schema object",
                     "response_format");
    return base::ToJSON(*schema, -1);
  }
  // The unknown type is quoted as JSON text, so a type of "xml" appears with its quotes, and a
  // type of 5 appears as 5.
  return Invalid(fmt::format("response_format type {} is not supported; use text, json_object or "
                             "json_schema",
                             base::ToJSON(*type, -1)),
                 "response_format");
}

// The first member that asks for what the release cannot give: the
// parameter and why.
std::optional<std::pair<std::string, std::string>> Unsupported(const base::Json& doc) {
  auto refuse = [](const char* param, std::string why) {
    return std::make_optional(std::make_pair(std::string(param), std::move(why)));
  };
  // n passes only when it is absent, null or the integer 1. A float such as 1.0 or the string "1"
  // is refused, because is_number_integer is false for both.
  if (auto n = doc.find("n");
      n != doc.end() && !n->is_null() && !(n->is_number_integer() && n->get<int64_t>() == 1))
    return refuse("n", "n must be 1: this endpoint answers with one choice");
  // Only null and false pass. true, 0 and any other value compare unequal to false and are
  // refused.
  if (auto lp = doc.find("logprobs"); lp != doc.end() && !lp->is_null() && *lp != false)
    return refuse("logprobs", "logprobs are not supported by this endpoint");
  if (Given(doc, "top_logprobs"))
    return refuse("top_logprobs", "top_logprobs are not supported by this endpoint");
  for (const char* key : {"tools", "functions"}) {
    auto it = doc.find(key);
    // An empty list of tools or functions counts as asking for none.
    if (it != doc.end() && !it->is_null() && !(it->is_array() && it->empty()))
      return refuse(key, fmt::format("{} from the request are not supported: the release answers "
                                     "with its own tools",
                                     key));
  }
  for (const char* key : {"tool_choice", "function_call"}) {
    auto it = doc.find(key);
    // Only the exact string "auto" passes. "none", "required" or an object naming a function is
    // refused.
    if (it != doc.end() && !it->is_null() && *it != "auto")
      return refuse(key,
                    fmt::format("{} is not supported: the release chooses its own tools", key));
  }
  if (Given(doc, "audio")) return refuse("audio", "audio output is not supported");
  // The list must be exactly ["text"]. ["text","audio"] and an empty list are both refused.
  if (auto m = doc.find("modalities");
      m != doc.end() && !m->is_null() && *m != base::Json::array({"text"}))
    return refuse("modalities", "only text output is supported");
  if (Given(doc, "prediction")) return refuse("prediction", "predicted output is not supported");
  return std::nullopt;
}

// The text of a message's content: a string, or a list of text parts.
base::Result<std::string> ContentText(const base::Json& content, size_t index) {
  // A missing content reaches here as null (see the caller) and gives an empty text.
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string text;
    // Parts are joined with no separator: text parts "a" and "b" give "ab". A single part of
    // another type, such as an image, refuses the whole request.
    for (const base::Json& part : content) {
      auto type = part.is_object() ? part.find("type") : part.end();
      auto value = part.is_object() ? part.find("text") : part.end();
      if (!part.is_object() || type == part.end() || *type != "text" || value == part.end() ||
          !value->is_string())
        return Invalid(fmt::format("messages[{}].content: only text parts are supported", index),
                       "messages");
      text += value->get<std::string>();
    }
    return text;
  }
  return Invalid(
      fmt::format("messages[{}].content must be a string or a list of text parts", index),
      "messages");
}

}  // namespace

base::Result<ChatRequest> ParseChatRequest(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return Invalid("the request body must be a JSON object");
  ChatRequest out;
  auto messages = doc->find("messages");
  if (messages == doc->end() || !messages->is_array() || messages->empty())
    return Invalid("messages must be a non-empty list", "messages");
  // One user message anywhere in the list is enough; its position is not checked.
  bool user = false;
  for (size_t i = 0; i < messages->size(); ++i) {
    const base::Json& m = (*messages)[i];
    if (!m.is_object())
      return Invalid(fmt::format("messages[{}] must be an object", i), "messages");
    auto role = m.find("role");
    if (role == m.end() || !role->is_string())
      return Invalid(fmt::format("messages[{}].role is required", i), "messages");
    const std::string r = role->get<std::string>();
    if (r != "system" && r != "user" && r != "assistant")
      return Invalid(fmt::format("messages[{}].role {} is not supported; use system, user or "
                                 "assistant",
                                 i, base::ToJSON(*role, -1)),
                     "messages");
    auto content = m.find("content");
    // A message without content gets a null Json, so it parses to an empty text instead of an
    // error.
    KELTO_TRY_ASSIGN(std::string text,
                     ContentText(content == m.end() ? base::Json() : *content, i));
    if (r == "user") user = true;
    out.messages.push_back(chat::Message{.role = r, .content = std::move(text)});
  }
  if (!user) return Invalid("messages must hold a user message", "messages");

  // max_completion_tokens is read first and wins: {"max_completion_tokens":100,"max_tokens":0}
  // gives 100 with no error. If max_completion_tokens is invalid, the request is refused even when
  // max_tokens is valid.
  for (const char* key : {"max_completion_tokens", "max_tokens"}) {
    auto limit = doc->find(key);
    if (limit == doc->end() || limit->is_null()) continue;
    // The range is 1 to kMaxTokensLimit (32768). 0 and 40000 are refused, and so is 10.0, because
    // it is not an integer.
    if (!limit->is_number_integer() || limit->get<int64_t>() < 1 ||
        limit->get<int64_t>() > kMaxTokensLimit)
      return Invalid(fmt::format("{} must be a whole number from 1 to {}", key, kMaxTokensLimit),
                     key);
    out.max_tokens = limit->get<int64_t>();
    break;
  }
  if (auto stream = doc->find("stream"); stream != doc->end() && !stream->is_null()) {
    if (!stream->is_boolean()) return Invalid("stream must be true or false", "stream");
    out.stream = stream->get<bool>();
  }
  // A stream_options that is not an object is ignored. include_usage is read whatever the value of
  // stream.
  if (auto options = doc->find("stream_options"); options != doc->end() && options->is_object()) {
    if (auto usage = options->find("include_usage"); usage != options->end() && !usage->is_null()) {
      if (!usage->is_boolean())
        return Invalid("stream_options.include_usage must be true or false", "stream_options");
      out.include_usage = usage->get<bool>();
    }
  }
  if (auto stop = doc->find("stop"); stop != doc->end() && !stop->is_null()) {
    KELTO_TRY_ASSIGN(out.stop, StopTexts(*stop));
  }
  if (auto format = doc->find("response_format"); format != doc->end() && !format->is_null()) {
    KELTO_TRY_ASSIGN(out.json_schema, ResponseSchema(*format));
  }
  // The refusal of unsupported members comes last, so a request that is both malformed and
  // unsupported reports the malformed member.
  if (auto refused = Unsupported(*doc)) return Invalid(refused->second, refused->first);
  return out;
}

namespace {

// Any engine reason other than "length", including an empty one, is sent as "stop".
std::string Finish(const Completion& c) { return c.finish_reason == "length" ? "length" : "stop"; }

// total_tokens is the sum of the two counts: 12 prompt and 30 completion tokens give 42.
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
  // Each event is framed as one "data: " line followed by an empty line, the form server-sent
  // events require.
  return "data: " + base::ToJSON(out, -1) + "\n\n";
}

std::string ChoiceChunk(const Completion& c, base::Json delta, base::Json finish) {
  // A stream has a single choice at index 0. Its finish_reason stays null until the closing chunk.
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
  // The opening delta carries the role with empty content, before any text arrives.
  return ChoiceChunk(c, {{"role", "assistant"}, {"content", ""}}, nullptr);
}

std::string StreamPiece(const Completion& c, std::string_view text) {
  return ChoiceChunk(c, {{"content", std::string(text)}}, nullptr);
}

std::string StreamClosing(const Completion& c) {
  // The closing delta is an empty object; only the finish reason is new in this chunk.
  return ChoiceChunk(c, base::Json::object(), Finish(c));
}

std::string StreamUsage(const Completion& c) {
  // The counts ride on a chunk without choices, as OpenAI sends them.
  return Chunk(c, base::Json::array(), Usage(c));
}

std::string StreamError(std::string_view message, std::string_view type) {
  // An error event is an error body with no id or choices, framed like any other chunk.
  return "data: " + base::ToJSON(ErrorJSON(message, type), -1) + "\n\n";
}

base::Json ModelsJSON(std::string_view model, int64_t created) {
  // The model list always holds exactly one entry, with owned_by fixed to "kelto".
  base::Json entry = {
      {"id", std::string(model)}, {"object", "model"}, {"created", created}, {"owned_by", "kelto"}};
  return base::Json{{"object", "list"}, {"data", base::Json::array({entry})}};
}

base::Json ErrorJSON(std::string_view message, std::string_view type, std::string_view code,
                     std::string_view param) {
  // An empty param or code becomes a JSON null rather than an empty string.
  base::Json error = {
      {"message", std::string(message)},
      {"type", std::string(type)},
      {"param", param.empty() ? base::Json(nullptr) : base::Json(std::string(param))},
      {"code", code.empty() ? base::Json(nullptr) : base::Json(std::string(code))}};
  return base::Json{{"error", error}};
}

}  // namespace kelto::fleet::openai
