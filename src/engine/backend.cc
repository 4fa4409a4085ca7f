/*
 * Implements the shared helpers of the backend contract: turning a request into the messages a
 * backend sends, the JSON forms of results and capabilities through their Fields lists, the
 * default selection probe, and the default context length for each backend.
 */
#include "engine/backend.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "hardware/hardware.h"

namespace kelto::engine {

using base::Json;

std::vector<Message> Request::Conversation() const {
  // Explicit messages win outright, so system and prompt are ignored even when they are set.
  if (!messages.empty()) return messages;
  std::vector<Message> out;
  if (!system.empty()) out.push_back(Message{.role = "system", .content = system});
  if (!prompt.empty()) out.push_back(Message{.role = "user", .content = prompt});
  return out;
}

Json ToJson(const Result& r) { return base::EncodeJson(r); }

Json ToJson(const Capability& c) { return base::EncodeJson(c); }

bool NeedsDeviceListing(const hardware::Report& report) {
  return report.Has("gpu") || !report.Has("cpu");
}

Capability Backend::ProbeToSelect(const hardware::Report&) { return Probe(); }

int64_t DefaultContext(std::string_view backend) {
  if (backend == "llama.cpp" || backend == "llama.cpp/server") return kDefaultContext;
  if (backend == "ollama") return 2048;
  return 0;
}

}  // namespace kelto::engine
