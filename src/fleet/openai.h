#pragma once

// The OpenAI-compatible wire forms `fleet serve` speaks: the chat request it
// accepts, its answers (whole, or as server-sent events), the model list
// and the error bodies OpenAI clients read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "chat/message.h"

namespace kelto::fleet::openai {

// The largest answer a request may ask for.
inline constexpr int64_t kMaxTokensLimit = 32768;
// The answer's length when a request names none.
inline constexpr int64_t kDefaultMaxTokens = 512;

// The most stop texts a request may give.
inline constexpr size_t kMaxStops = 4;

// A chat request, as far as the release answers it: the conversation (the
// release's own system prompt goes first; the client's system messages
// follow it), the answer's token limit, whether to stream and whether a
// stream ends with the token counts (stream_options.include_usage), the
// texts that end the answer (stop) and the JSON schema it must follow
// (response_format). The client's model name and sampling settings are
// not used.
struct ChatRequest {
  std::vector<chat::Message> messages;
  int64_t max_tokens = kDefaultMaxTokens;
  bool stream = false;
  bool include_usage = false;
  std::vector<std::string> stop;
  // The schema's JSON text: {"type":"object"} for "json_object"; empty
  // for plain text.
  std::string json_schema;
};

// Reads a chat request body. Fails, with the text an error body carries
// and the parameter at fault as the error's reason (empty for the body as
// a whole), for a body that is not a JSON object, messages that are
// missing, empty or not a list of objects, a role other than "system",
// "user" or "assistant", content that is neither text nor a list of text
// parts, a conversation without a user message, a max_tokens (or
// max_completion_tokens) that is not a whole number from 1 to 32768, a
// stop that is not a text or a list of at most 4 texts, a response_format
// other than text, json_object or json_schema with a schema object, and
// what it cannot honour: n other than 1, logprobs, top_logprobs, the
// client's own tools or functions (and a tool_choice or function_call
// other than "auto"), audio, output modalities other than text, and
// predicted output.
base::Result<ChatRequest> ParseChatRequest(std::string_view body);

// The answer of a chat request.
struct Completion {
  std::string id;     // "chatcmpl-..."
  int64_t created;    // Unix seconds
  std::string model;  // the model name served
  std::string text;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  // The engine's finish reason: "length" when the token limit cut the
  // answer; anything else is "stop".
  std::string finish_reason;
};
// One chat.completion object.
base::Json CompletionJSON(const Completion& c);

// The same as server-sent events ("data: <chunk>" and an empty line), in
// this order: StreamOpening (the role), a StreamPiece for each piece of
// text as it comes, StreamClosing (the finish reason), StreamUsage when the
// client asked for the counts, then kStreamDone. Each is one
// chat.completion.chunk with the answer's id, created and model.
std::string StreamOpening(const Completion& c);
std::string StreamPiece(const Completion& c, std::string_view text);
std::string StreamClosing(const Completion& c);
std::string StreamUsage(const Completion& c);
inline constexpr std::string_view kStreamDone = "data: [DONE]\n\n";
// A failure after the stream began: an event carrying an error body.
std::string StreamError(std::string_view message, std::string_view type);

// The model list of GET /v1/models: the one model served.
base::Json ModelsJSON(std::string_view model, int64_t created);

// An error body: {"error": {"message", "type", "param", "code"}} (`param`
// and `code` null when empty).
base::Json ErrorJSON(std::string_view message, std::string_view type, std::string_view code = {},
                     std::string_view param = {});

}  // namespace kelto::fleet::openai
