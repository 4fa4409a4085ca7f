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

// A chat request, as far as the release answers it: the conversation (the
// release's own system prompt goes first; the client's system messages
// follow it), the answer's token limit and whether to stream. The client's
// model name and sampling settings are not used.
struct ChatRequest {
  std::vector<chat::Message> messages;
  int64_t max_tokens = kDefaultMaxTokens;
  bool stream = false;
};

// Reads a chat request body. Fails, with the text an error body carries,
// for a body that is not a JSON object, messages that are missing, empty or
// not a list of objects, a role other than "system", "user" or
// "assistant", content that is neither text nor a list of text parts, a
// conversation without a user message, and a max_tokens (or
// max_completion_tokens) that is not a whole number from 1 to 32768.
base::Result<ChatRequest> ParseChatRequest(std::string_view body);

// The answer of a chat request as one chat.completion object.
struct Completion {
  std::string id;     // "chatcmpl-..."
  int64_t created;    // Unix seconds
  std::string model;  // the model name served
  std::string text;
  int64_t completion_tokens = 0;
};
base::Json CompletionJSON(const Completion& c);

// The same as server-sent events: the answer as one chat.completion.chunk,
// a closing chunk with finish_reason "stop", then "data: [DONE]".
std::string CompletionEvents(const Completion& c);

// The model list of GET /v1/models: the one model served.
base::Json ModelsJSON(std::string_view model, int64_t created);

// An error body: {"error": {"message", "type", "param": null, "code"}}
// (`code` null when empty).
base::Json ErrorJSON(std::string_view message, std::string_view type, std::string_view code = {});

}  // namespace kelto::fleet::openai
