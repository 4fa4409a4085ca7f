// Stand-in for the fleet control service, in front of a registry. State is
// kept in memory; each test starts its own.
//
//   fleet-service UPSTREAM     UPSTREAM: the registry's address
//                              (http://127.0.0.1:PORT), spoken to anonymously
//
// It listens on a free port of 127.0.0.1 and prints it to
// KELTO_FAKE_PORT_FILE. Operators authenticate with Basic
// "fleet:<KELTO_FAKE_FLEET_PASSWORD>", hosts with their host token.
//
// The service's own endpoints (every path segment percent-decoded; a path
// of another shape answers 404):
//   POST   /v1/fleet/checkin                       Bearer host token
//   GET    /v1/fleet/<org>/status                  {"hosts": [...], "releases": [...]}
//   POST   /v1/fleet/<org>/hosts                   enrollment: {"name", "channel",
//          "repository", "publicKey", "hardware"} -> 201 {"hostID", "token"}
//   POST   /v1/fleet/<org>/releases                publish
//   POST   /v1/fleet/<org>/rollback                a new release of the previous one
//   POST   /v1/fleet/<org>/releases/<id>/pause
//   DELETE /v1/fleet/<org>/hosts/<id>
//   GET    /v1/fleet/<org>/releases/<id>/record    the release and its host reports
// Repositories are repository paths ("support", "acme/support").
//
// Rollout: a host is handed the newest unpaused release of its repository
// and channel (unless it runs it already); the first N hosts enrolled there
// when the release was published are its canaries and may activate it at
// once, every other host once N canaries reported "ok" (the release is then
// "active").
//
// GET and HEAD of /v2/... go to the registry (streamed, its headers kept)
// behind Basic "fleet:<live host token or operator password>"; pushes go to
// the registry's own port.
//
// Test controls (no authentication):
//   POST /_test/hosts     as enrollment, plus "org" and optional "hostID", "token"
//   POST /_test/releases  {"org", "release": {...}}: a release as given
//   POST /_test/reports   {"releaseID", "reports": [...]}: record entries as given
//   POST /_test/fault     one-shot for the next /v1/ request: {"status", "location",
//                         "size" (a JSON body of exactly that many bytes), "empty"
//                         (an empty body), "body", "delayMs"}
//   GET  /_test/log       one line per request: "<METHOD> <target> <auth>", the
//                         authorization "-", "basic:<user>" or "bearer"
//   GET  /_test/untyped   {"count": /v1/ requests without Content-Type application/json}
//   GET  /_test/reported  {"count": check-ins that carried a report}
//   GET  /_test/last-body the body of the last /v1/ request, as it came

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basic_auth.h"
#include "fleet/prefixes.h"

namespace {

using nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string upstream;
std::string operator_password;

struct Host {
  std::string id;
  std::string org;
  std::string name;
  std::string repository;
  std::string channel;
  std::string public_key;
  std::string token;
  Json hardware = Json::object();
  Json current = nullptr;
};

struct Release {
  std::string org;
  int64_t canary_count = 1;
  Json doc;  // the release as handed out
};

struct Report {
  std::string host_id;  // empty for seeded entries
  Json entry;
};

struct Fault {
  int status = 200;
  std::string location;
  std::optional<size_t> size;
  bool empty = false;
  std::optional<std::string> body;
  int delay_ms = 0;
};

std::mutex mu;
std::vector<Host> hosts;                             // in enrollment order
std::vector<Release> releases;                       // in creation order
std::map<std::string, std::vector<Report>> reports;  // by release ID
std::vector<std::string> request_log;
std::optional<Fault> fault;
int untyped = 0;
int reported = 0;       // check-ins that carried a report
std::string last_body;  // of the last /v1/ request

std::mt19937_64& Rng() {
  static std::mt19937_64 rng(std::random_device{}());
  return rng;
}

std::string RandomText(const char* alphabet, size_t alphabet_size, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[Rng()() % alphabet_size]);
  return out;
}

std::string NewID() {
  static const char kHex[] = "0123456789abcdef";
  std::string s = RandomText(kHex, 16, 32);
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

std::string NewToken() {
  static const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return std::string(kelto::fleet::kHostTokenPrefix) + RandomText(kURL, 64, 43);
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

std::string PercentDecode(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The raw path of the request, split at "/" and decoded segment by segment.
std::vector<std::string> Segments(const httplib::Request& req) {
  std::string raw = req.target.substr(0, req.target.find('?'));
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= raw.size()) {
    size_t slash = raw.find('/', start);
    if (slash == std::string::npos) slash = raw.size();
    out.push_back(PercentDecode(raw.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

// "basic:<user>", "bearer" or "-", and the secret it carries.
std::pair<std::string, std::string> AuthOf(const httplib::Request& req) {
  std::string a = req.get_header_value("Authorization");
  if (a.rfind("Basic ", 0) == 0) {
    auto [user, password] = kelto::fakes::BasicCredentials(a.substr(6));
    return {"basic:" + user, password};
  }
  if (a.rfind("Bearer ", 0) == 0) return {"bearer", a.substr(7)};
  if (a.empty()) return {"-", ""};
  return {"other", ""};
}

bool IsOperator(const httplib::Request& req) {
  auto [kind, secret] = AuthOf(req);
  return kind == "basic:fleet" && !operator_password.empty() && secret == operator_password;
}

// The live host whose token the request carries as a bearer token (or, with
// `basic`, as the password of user "fleet"); null otherwise. Under mu.
Host* HostOf(const httplib::Request& req, bool basic) {
  auto [kind, secret] = AuthOf(req);
  if (kind != (basic ? "basic:fleet" : "bearer") || secret.empty()) return nullptr;
  for (Host& h : hosts)
    if (h.token == secret) return &h;
  return nullptr;
}

void Reply(httplib::Response& res, int status, const Json& body, int indent = -1) {
  res.status = status;
  res.set_content(body.dump(indent), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& message) {
  Reply(res, status, Json{{"error", message}});
}

std::optional<Json> Body(const httplib::Request& req) {
  try {
    return Json::parse(req.body);
  } catch (...) {
    return std::nullopt;
  }
}

std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

Json HostJSON(const Host& h) {
  return Json{{"id", h.id},           {"name", h.name},         {"repository", h.repository},
              {"channel", h.channel}, {"hardware", h.hardware}, {"currentReleaseID", h.current}};
}

Release* FindRelease(const std::string& org, const std::string& id) {
  for (Release& r : releases)
    if (r.org == org && Text(r.doc, "id") == id) return &r;
  return nullptr;
}

// Whether the release has as many canaries reporting "ok" as it needs.
bool CanariesPassed(const Release& r) {
  const Json& canaries = r.doc["canaryHosts"];
  int64_t ok = 0;
  for (const Report& rep : reports[Text(r.doc, "id")]) {
    if (rep.host_id.empty() || Text(rep.entry, "code") != "ok") continue;
    if (canaries.is_array())
      for (const auto& c : canaries)
        if (c == rep.host_id) ++ok;
  }
  return ok >= r.canary_count;
}

Host Enroll(const std::string& org, const Json& body) {
  Host h;
  h.id = Text(body, "hostID").empty() ? NewID() : Text(body, "hostID");
  h.token = Text(body, "token").empty() ? NewToken() : Text(body, "token");
  h.org = org;
  h.name = Text(body, "name");
  h.channel = Text(body, "channel");
  h.repository = Text(body, "repository");
  h.public_key = Text(body, "publicKey");
  if (auto it = body.find("hardware"); it != body.end() && it->is_object()) h.hardware = *it;
  hosts.push_back(h);
  return h;
}

Release* Newest(const Host& h) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
    if (it->org == h.org && Text(it->doc, "repository") == h.repository &&
        Text(it->doc, "channel") == h.channel && Text(it->doc, "status") != "paused")
      return &*it;
  }
  return nullptr;
}

void Checkin(const httplib::Request& req, httplib::Response& res) {
  Host* h = HostOf(req, false);
  if (h == nullptr) return Fail(res, 401, "unknown host token");
  auto body = Body(req);
  if (!body || !body->is_object()) return Fail(res, 400, "invalid check-in");
  if (auto cur = body->find("currentReleaseID"); cur != body->end()) h->current = *cur;
  if (auto rep = body->find("report"); rep != body->end() && rep->is_object()) {
    ++reported;
    std::string release_id = Text(*rep, "releaseID");
    Json entry{{"hostID", h->id}, {"hostName", h->name}};
    if (!h->public_key.empty()) entry["publicKey"] = h->public_key;
    entry["status"] = rep->value("status", "");
    entry["passed"] = rep->value("passed", 0);
    entry["total"] = rep->value("total", 0);
    entry["code"] = rep->value("code", "");
    entry["updatedAt"] = Now();
    if (auto att = body->find("attestation"); att != body->end() && att->is_object()) {
      if (!Text(*att, "statement").empty()) entry["statement"] = Text(*att, "statement");
      if (!Text(*att, "signature").empty()) entry["signature"] = Text(*att, "signature");
    }
    auto& list = reports[release_id];
    bool replaced = false;
    for (Report& r : list) {
      if (r.host_id == h->id) {
        r.entry = entry;
        replaced = true;
      }
    }
    if (!replaced) list.push_back(Report{h->id, entry});
    for (Release& r : releases)
      if (Text(r.doc, "id") == release_id && Text(r.doc, "status") == "canary" && CanariesPassed(r))
        r.doc["status"] = "active";
  }
  Release* r = Newest(*h);
  if (r == nullptr || h->current == r->doc["id"])
    return Reply(res, 200, Json{{"desired", nullptr}, {"activate", false}});
  bool canary = false;
  if (r->doc["canaryHosts"].is_array())
    for (const auto& c : r->doc["canaryHosts"])
      if (c == h->id) canary = true;
  Reply(res, 200, Json{{"desired", r->doc}, {"activate", canary || CanariesPassed(*r)}});
}

Json NewRelease(const std::string& org, const std::string& repository, const std::string& channel,
                const std::string& digest, const std::string& runtime, int64_t canary_count,
                const Json& previous) {
  Json canaries = Json::array();
  for (const Host& h : hosts)
    if (h.org == org && h.repository == repository && h.channel == channel &&
        static_cast<int64_t>(canaries.size()) < canary_count)
      canaries.push_back(h.id);
  Json doc{{"id", NewID()},          {"repository", repository}, {"channel", channel},
           {"digest", digest},       {"runtimeID", runtime},     {"status", "canary"},
           {"previousID", previous}, {"canaryHosts", canaries},  {"createdAt", Now()}};
  releases.push_back(Release{org, canary_count, doc});
  return doc;
}

void Organisation(const httplib::Request& req, httplib::Response& res,
                  const std::vector<std::string>& seg) {
  // seg: v1 fleet <org> ...
  const std::string& org = seg[2];
  const size_t n = seg.size();
  if (!IsOperator(req)) return Fail(res, 401, "operator credentials required");
  if (req.method == "GET" && n == 4 && seg[3] == "status") {
    Json out{{"organization", org}, {"hosts", Json::array()}, {"releases", Json::array()}};
    for (const Host& h : hosts)
      if (h.org == org) out["hosts"].push_back(HostJSON(h));
    for (const Release& r : releases)
      if (r.org == org) out["releases"].push_back(r.doc);
    return Reply(res, 200, out, 2);
  }
  if (req.method == "POST" && n == 4 && seg[3] == "hosts") {
    auto body = Body(req);
    if (!body || !body->is_object() || Text(*body, "name").empty())
      return Fail(res, 400, "invalid enrollment");
    Host h = Enroll(org, *body);
    return Reply(res, 201, Json{{"hostID", h.id}, {"token", h.token}});
  }
  if (req.method == "POST" && n == 4 && (seg[3] == "releases" || seg[3] == "rollback")) {
    auto body = Body(req);
    if (!body || !body->is_object()) return Fail(res, 400, "invalid body");
    std::string repository = Text(*body, "repository"), channel = Text(*body, "channel");
    int64_t canaries = body->value("canaryCount", 1);
    Json previous = nullptr;
    Release* newest = nullptr;
    for (Release& r : releases)
      if (r.org == org && Text(r.doc, "repository") == repository &&
          Text(r.doc, "channel") == channel)
        newest = &r;
    if (seg[3] == "releases") {
      for (const Release& r : releases)
        if (r.org == org && Text(r.doc, "repository") == repository &&
            Text(r.doc, "channel") == channel && Text(r.doc, "status") == "active")
          previous = r.doc["id"];
      Json doc = NewRelease(org, repository, channel, Text(*body, "digest"),
                            Text(*body, "runtimeID"), canaries, previous);
      return Reply(res, 201, doc, 2);
    }
    if (newest == nullptr || !newest->doc["previousID"].is_string())
      return Fail(res, 409, "no earlier release to roll back to");
    Release* earlier = FindRelease(org, newest->doc["previousID"].get<std::string>());
    if (earlier == nullptr) return Fail(res, 409, "no earlier release to roll back to");
    Json doc = NewRelease(org, repository, channel, Text(earlier->doc, "digest"),
                          Text(earlier->doc, "runtimeID"), canaries, newest->doc["id"]);
    return Reply(res, 201, doc, 2);
  }
  if (req.method == "POST" && n == 6 && seg[3] == "releases" && seg[5] == "pause") {
    Release* r = FindRelease(org, seg[4]);
    if (r == nullptr) return Fail(res, 404, "release not found");
    r->doc["status"] = "paused";
    return Reply(res, 200, Json::object());
  }
  if (req.method == "GET" && n == 6 && seg[3] == "releases" && seg[5] == "record") {
    Release* r = FindRelease(org, seg[4]);
    if (r == nullptr) return Fail(res, 404, "release not found");
    Json out{{"release", r->doc}, {"reports", Json::array()}};
    for (const Report& rep : reports[seg[4]]) out["reports"].push_back(rep.entry);
    return Reply(res, 200, out, 2);
  }
  if (req.method == "DELETE" && n == 5 && seg[3] == "hosts") {
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
      if (it->org == org && it->id == seg[4]) {
        hosts.erase(it);
        res.status = 204;
        return;
      }
    }
    return Fail(res, 404, "host not found");
  }
  Fail(res, 404, "not found");
}

// Answers a one-shot fault; false when none is set.
bool ApplyFault(httplib::Response& res) {
  std::optional<Fault> f;
  {
    std::lock_guard<std::mutex> lock(mu);
    f.swap(fault);
  }
  if (!f) return false;
  if (f->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
  res.status = f->status;
  if (!f->location.empty()) res.set_header("Location", f->location);
  std::string body;
  if (f->size) {
    // {"desired":null,"activate":false,"pad":"xxx…"} of exactly that size.
    std::string head = R"({"desired":null,"activate":false,"pad":")";
    std::string tail = "\"}";
    size_t fill = *f->size > head.size() + tail.size() ? *f->size - head.size() - tail.size() : 0;
    body = head + std::string(fill, 'x') + tail;
  } else if (f->body) {
    body = *f->body;
  } else if (!f->empty) {
    body = "{}";
  }
  res.set_content(body, "application/json");
  return true;
}

void TestControl(const httplib::Request& req, httplib::Response& res,
                 const std::vector<std::string>& seg) {
  const std::string what = seg.size() > 1 ? seg[1] : "";
  std::lock_guard<std::mutex> lock(mu);
  if (req.method == "GET" && what == "log") {
    std::string text;
    for (const auto& l : request_log) text += l + "\n";
    res.set_content(text, "text/plain");
    return;
  }
  if (req.method == "GET" && what == "untyped") return Reply(res, 200, Json{{"count", untyped}});
  if (req.method == "GET" && what == "reported") return Reply(res, 200, Json{{"count", reported}});
  if (req.method == "GET" && what == "last-body") {
    res.set_content(last_body, "application/octet-stream");
    return;
  }
  auto body = Body(req);
  if (req.method != "POST" || !body || !body->is_object()) return Fail(res, 400, "bad control");
  if (what == "hosts") {
    Host h = Enroll(Text(*body, "org"), *body);
    return Reply(res, 201, Json{{"hostID", h.id}, {"token", h.token}});
  }
  if (what == "releases") {
    Json doc = (*body)["release"];
    releases.push_back(Release{Text(*body, "org"), body->value("canaryCount", 1), doc});
    return Reply(res, 201, doc);
  }
  if (what == "reports") {
    for (const auto& e : (*body)["reports"])
      reports[Text(*body, "releaseID")].push_back(Report{"", e});
    return Reply(res, 200, Json::object());
  }
  if (what == "fault") {
    Fault f;
    f.status = body->value("status", 200);
    f.location = Text(*body, "location");
    if (body->contains("size")) f.size = (*body)["size"].get<size_t>();
    f.empty = body->value("empty", false);
    if (body->contains("body")) f.body = Text(*body, "body");
    f.delay_ms = body->value("delayMs", 0);
    fault = f;
    return Reply(res, 200, Json::object());
  }
  Fail(res, 404, "no such control");
}

void Forward(const httplib::Request& req, httplib::Response& res) {
  httplib::Client up(upstream);
  httplib::Headers headers;
  if (req.has_header("Accept")) headers.emplace("Accept", req.get_header_value("Accept"));
  auto head = up.Head(req.target, headers);
  if (!head) {
    res.status = 502;
    return;
  }
  auto copy_headers = [&res](const httplib::Response& from) {
    for (const auto& [k, v] : from.headers) {
      if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection" ||
          k == "Content-Type")
        continue;
      res.set_header(k, v);
    }
  };
  res.status = head->status;
  copy_headers(*head);
  const std::string type = head->get_header_value("Content-Type");
  if (head->status != 200) {
    if (req.method == "HEAD") return;
    auto got = up.Get(req.target, headers);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    res.set_content(got->body, got->get_header_value("Content-Type"));
    return;
  }
  const std::string announced = head->get_header_value("Content-Length");
  const size_t length = announced.empty() ? 0 : std::stoull(announced);
  std::string target = req.target;
  res.set_content_provider(
      length, type, [target, headers](size_t, size_t, httplib::DataSink& sink) {
        httplib::Client up(upstream);
        auto got = up.Get(target, headers,
                          [&](const char* data, size_t n) { return sink.write(data, n); });
        if (!got || got->status != 200) return false;
        return true;
      });
}

void Handle(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string> seg = Segments(req);
  const std::string first = seg.empty() ? "" : seg[0];
  {
    std::lock_guard<std::mutex> lock(mu);
    request_log.push_back(req.method + " " + req.target + " " + AuthOf(req).first);
    if (first == "v1") {
      last_body = req.body;
      if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) ++untyped;
    }
  }
  if (first == "_test") return TestControl(req, res, seg);
  if (first == "v2") {
    if (req.method != "GET" && req.method != "HEAD") return Fail(res, 405, "push to the registry");
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(mu);
      allowed = IsOperator(req) || HostOf(req, true) != nullptr;
    }
    if (!allowed) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"fleet\"");
      res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                      "application/json");
      return;
    }
    return Forward(req, res);
  }
  if (first != "v1" || seg.size() < 3 || seg[1] != "fleet") return Fail(res, 404, "not found");
  if (ApplyFault(res)) return;
  std::lock_guard<std::mutex> lock(mu);
  if (seg.size() == 3 && seg[2] == "checkin" && req.method == "POST") return Checkin(req, res);
  if (seg.size() >= 4) return Organisation(req, res, seg);
  Fail(res, 404, "not found");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fleet-service UPSTREAM\n");
    return 2;
  }
  upstream = argv[1];
  operator_password = Env("KELTO_FAKE_FLEET_PASSWORD");
  httplib::Server svr;
  svr.Get(".*", Handle);
  svr.Post(".*", Handle);
  svr.Put(".*", Handle);
  svr.Patch(".*", Handle);
  svr.Delete(".*", Handle);
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "fleet-service: cannot listen\n");
    return 1;
  }
  std::string port_file = Env("KELTO_FAKE_PORT_FILE");
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::fprintf(stderr, "Listening on 127.0.0.1:%d\n", port);
  svr.listen_after_bind();
  return 0;
}
