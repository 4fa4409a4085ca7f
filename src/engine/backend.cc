#include "engine/backend.h"

#include "hardware/hardware.h"

namespace kelto::engine {

using base::Json;

std::vector<Message> Request::Conversation() const {
  if (!messages.empty()) return messages;
  std::vector<Message> out;
  if (!system.empty()) out.push_back(Message{.role = "system", .content = system});
  if (!prompt.empty()) out.push_back(Message{.role = "user", .content = prompt});
  return out;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["text"] = r.text;
  if (!r.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : r.tool_calls) calls.push_back(ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  j["backend"] = r.backend;
  j["device"] = r.device;
  j["tokens_out"] = r.tokens_out;
  j["prompt_tokens_per_sec"] = r.prompt_tps;
  j["eval_tokens_per_sec"] = r.eval_tps;
  j["load_ms"] = r.load_ms;
  j["total_ms"] = r.total_ms;
  j["wall_time"] = static_cast<int64_t>(r.wall_time.count());
  return j;
}

Json ToJson(const Capability& c) {
  Json j = Json::object();
  j["backend"] = c.backend;
  j["available"] = c.available;
  j["devices"] = c.devices.empty() ? Json(nullptr) : Json(c.devices);
  j["version"] = c.version;
  j["detail"] = c.detail;
  j["accepts_model_path"] = c.accepts_model_path;
  j["supports_tools"] = c.supports_tools;
  return j;
}

bool NeedsDeviceListing(const hardware::Report& report) {
  return report.Has("gpu") || !report.Has("cpu");
}

Capability Backend::ProbeToSelect(const hardware::Report&) { return Probe(); }

}  // namespace kelto::engine
