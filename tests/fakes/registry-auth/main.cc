// Stand-in for a registry's token service: Debian's docker-registry offers
// none, so this sits in front of one and asks for Bearer tokens the way
// hosted registries do.
//
//   registry-auth UPSTREAM       UPSTREAM: the registry's address
//                                (http://127.0.0.1:PORT), spoken to
//                                anonymously.
//
// It listens on two free ports of 127.0.0.1:
//   - the registry (P1): every /v2/ request needs "Authorization: Bearer
//     <token>", else 401 with a Bearer challenge whose realm is
//     http://localhost:P1/token (the same listener under another host name);
//     GET /token hands out tokens, asking for Basic credentials when
//     KELTO_FAKE_USER is set (password KELTO_FAKE_PASSWORD).
//   - a blob store (P2): with KELTO_FAKE_REDIRECT_BLOBS=1, blob GETs on P1
//     answer 307 to http://127.0.0.1:P2/..., which serves the blob.
// Requests are passed on to UPSTREAM, with Location headers rewritten.
//
// While the file KELTO_FAKE_DROP_FILE exists, GETs of the blobs whose
// digests it lists (one a line) fail with 500, as a registry that loses a
// blob mid-pull.
//
// While the file KELTO_FAKE_MISNAME_FILE exists, manifest answers name the
// digest it holds in "Docker-Content-Digest" instead of their own.
//
// While the file KELTO_FAKE_TAMPER_FILE exists, GET answers for the blobs
// and manifests whose digests it lists (one a line) arrive with their last
// byte changed: the length and every header stay, only the content lies.
//
// While the file KELTO_FAKE_STALL_FILE exists, answers to blob GETs of 1 MiB
// or more send their first half and then hold the rest until the file goes
// or the client hangs up, as a transfer that hangs mid-blob. Once the first
// half has been handed to the socket, the file KELTO_FAKE_STALL_FILE.held
// is made, so a test can wait for that state rather than race the transfer.
//
// Its own time limits (reading, writing, the upstream's answers) are
// minutes long, so a busy machine slows it down but never makes it give up
// on a transfer a test drives.
//
// Prints "P1 P2" to KELTO_FAKE_PORT_FILE when set. KELTO_FAKE_LOG gets one
// line per request: "<Host header> <METHOD> <path> <authorization>", the
// authorization being "-", "basic:<user>" or "bearer".

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "basic_auth.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex log_mu;
std::atomic<int> next_token{1};
std::mutex tokens_mu;
std::vector<std::string> tokens;
std::string upstream;
int port1 = 0, port2 = 0;
// Seconds of silence after which a connection is given up.
constexpr time_t kPatience = 300;

std::string AuthSummary(const httplib::Request& req) {
  std::string a = req.get_header_value("Authorization");
  if (a.empty()) return "-";
  if (a.rfind("Basic ", 0) == 0) {
    return "basic:" + kelto::fakes::BasicCredentials(a.substr(6)).first;
  }
  if (a.rfind("Bearer ", 0) == 0) return "bearer";
  return "other";
}

void Log(const httplib::Request& req) {
  std::string path = Env("KELTO_FAKE_LOG");
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(log_mu);
  std::ofstream f(path, std::ios::app);
  f << req.get_header_value("Host") << " " << req.method << " " << req.path << " "
    << AuthSummary(req) << "\n";
}

bool ValidToken(const httplib::Request& req) {
  std::string a = req.get_header_value("Authorization");
  if (a.rfind("Bearer ", 0) != 0) return false;
  std::lock_guard<std::mutex> lock(tokens_mu);
  for (const auto& t : tokens)
    if (t == a.substr(7)) return true;
  return false;
}

// "repository:<name>:<actions>" for a /v2/<name>/... path.
std::string ScopeOf(const httplib::Request& req) {
  std::string p = req.path.substr(4);
  for (const char* marker : {"/blobs/", "/manifests/", "/tags/"}) {
    size_t at = p.find(marker);
    if (at != std::string::npos) {
      bool read = req.method == "GET" || req.method == "HEAD";
      return "repository:" + p.substr(0, at) + (read ? ":pull" : ":pull,push");
    }
  }
  return "";
}

void Forward(const httplib::Request& req, httplib::Response& res, const std::string& path,
             bool keep_query = true) {
  httplib::Client up(upstream);
  up.set_read_timeout(kPatience);
  up.set_write_timeout(kPatience);
  httplib::Headers headers;
  for (const char* h : {"Accept", "Content-Range"}) {
    if (req.has_header(h)) headers.emplace(h, req.get_header_value(h));
  }
  // The query exactly as it came: the registry's upload state is signed.
  std::string target = path;
  if (size_t q = req.target.find('?'); q != std::string::npos && keep_query)
    target += req.target.substr(q);
  std::string type = req.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  // HEAD is answered from a GET: the server sends the headers only.
  auto send = [&]() -> httplib::Result {
    if (req.method == "POST") return up.Post(target, headers, req.body, type);
    if (req.method == "PUT") return up.Put(target, headers, req.body, type);
    if (req.method == "PATCH") return up.Patch(target, headers, req.body, type);
    if (req.method == "DELETE") return up.Delete(target, headers);
    return up.Get(target, headers);
  };
  httplib::Result r = send();
  if (!r) {
    res.status = 502;
    return;
  }
  res.status = r->status;
  for (const auto& [k, v] : r->headers) {
    if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection") continue;
    std::string value = v;
    if (k == "Location" && value.rfind(upstream, 0) == 0)
      value = "http://127.0.0.1:" + std::to_string(port1) + value.substr(upstream.size());
    if (k == "Content-Type") continue;
    res.set_header(k, value);
  }
  res.set_content(r->body, r->get_header_value("Content-Type"));
}

// Whether the digest `path` ends with, after one of `markers`, is a line
// of the file the variable `list` names.
bool Listed(const std::string& path, const char* list, std::initializer_list<const char*> markers) {
  for (const char* marker : markers) {
    size_t at = path.find(marker);
    if (at == std::string::npos) continue;
    std::string digest = path.substr(at + std::string_view(marker).size());
    std::ifstream f(Env(list));
    for (std::string line; std::getline(f, line);)
      if (!line.empty() && line == digest) return true;
  }
  return false;
}

// Whether `path` is a blob that KELTO_FAKE_DROP_FILE lists.
bool Dropped(const std::string& path) { return Listed(path, "KELTO_FAKE_DROP_FILE", {"/blobs/"}); }

// Changes the last byte of a 200 answer to a GET of a blob or manifest that
// KELTO_FAKE_TAMPER_FILE lists.
void Tamper(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" || res.status != 200 || res.body.empty() ||
      !Listed(req.path, "KELTO_FAKE_TAMPER_FILE", {"/blobs/", "/manifests/"}))
    return;
  res.body.back() = static_cast<char>(res.body.back() ^ 0x01);
}

// Whether KELTO_FAKE_STALL_FILE exists: blob answers then stop halfway.
bool Stalling() {
  std::ifstream f(Env("KELTO_FAKE_STALL_FILE"));
  return f.good();
}

// Sends the first half of a large blob answer at once and the rest only
// once stalling ends, or never when the client goes first.
void StallHalfway(httplib::Response& res) {
  if (res.status != 200 || res.body.size() < (1 << 20)) return;
  auto body = std::make_shared<std::string>(std::move(res.body));
  std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  const size_t half = body->size() / 2;
  res.set_content_provider(
      body->size(), type, [body, half](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < half) {
          if (!sink.write(body->data() + offset, half - offset)) return false;
          std::ofstream(Env("KELTO_FAKE_STALL_FILE") + ".held") << half << "\n";
          return true;
        }
        while (Stalling()) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sink.write(body->data() + offset, body->size() - offset);
      });
}

void Registry(const httplib::Request& req, httplib::Response& res) {
  Log(req);
  if (req.path == "/token") {
    std::string user = Env("KELTO_FAKE_USER");
    if (!user.empty()) {
      std::string a = req.get_header_value("Authorization");
      if (a.rfind("Basic ", 0) != 0 ||
          kelto::fakes::Decode64(a.substr(6)) != user + ":" + Env("KELTO_FAKE_PASSWORD")) {
        res.status = 401;
        res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"bad credentials"}]})",
                        "application/json");
        return;
      }
    }
    std::string token = "tok-" + std::to_string(next_token++);
    {
      std::lock_guard<std::mutex> lock(tokens_mu);
      tokens.push_back(token);
    }
    res.set_content(nlohmann::json{{"token", token}, {"access_token", token}}.dump(),
                    "application/json");
    return;
  }
  if (req.path.rfind("/v2/", 0) != 0) {
    res.status = 404;
    return;
  }
  if (!ValidToken(req)) {
    res.status = 401;
    std::string challenge = "Bearer realm=\"http://localhost:" + std::to_string(port1) +
                            "/token\",service=\"fake-registry\"";
    std::string scope = ScopeOf(req);
    if (!scope.empty()) challenge += ",scope=\"" + scope + "\"";
    res.set_header("WWW-Authenticate", challenge);
    res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                    "application/json");
    return;
  }
  if (req.method == "GET" && Dropped(req.path)) {
    res.status = 500;
    res.set_content(R"({"errors":[{"code":"UNKNOWN","message":"dropped"}]})", "application/json");
    return;
  }
  if (Env("KELTO_FAKE_REDIRECT_BLOBS") == "1" && req.method == "GET" &&
      req.path.find("/blobs/sha256:") != std::string::npos) {
    res.status = 307;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(port2) + "/store" +
                                   req.path.substr(3) + "?signature=x");
    return;
  }
  Forward(req, res, req.path);
  Tamper(req, res);
  if (req.method == "GET" && req.path.find("/blobs/sha256:") != std::string::npos && Stalling())
    StallHalfway(res);
  if (req.path.find("/manifests/") != std::string::npos) {
    std::ifstream f(Env("KELTO_FAKE_MISNAME_FILE"));
    std::string digest;
    if (std::getline(f, digest) && !digest.empty()) {
      res.headers.erase("Docker-Content-Digest");
      res.set_header("Docker-Content-Digest", digest);
    }
  }
}

void BlobStore(const httplib::Request& req, httplib::Response& res) {
  Log(req);
  if (req.path.rfind("/store/", 0) != 0) {
    res.status = 404;
    return;
  }
  Forward(req, res, "/v2" + req.path.substr(6), /*keep_query=*/false);
  Tamper(req, res);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: registry-auth UPSTREAM\n");
    return 2;
  }
  upstream = argv[1];
  httplib::Server reg, store;
  for (auto* s : {&reg, &store}) {
    auto handler = s == &reg ? Registry : BlobStore;
    s->Get(".*", handler);
    s->Post(".*", handler);
    s->Put(".*", handler);
    s->Patch(".*", handler);
    s->Delete(".*", handler);
    s->set_read_timeout(kPatience);
    s->set_write_timeout(kPatience);
  }
  port1 = reg.bind_to_any_port("127.0.0.1");
  port2 = store.bind_to_any_port("127.0.0.1");
  if (port1 <= 0 || port2 <= 0) {
    std::fprintf(stderr, "registry-auth: cannot listen\n");
    return 1;
  }
  std::thread t([&] { store.listen_after_bind(); });
  std::string port_file = Env("KELTO_FAKE_PORT_FILE");
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port1 << " " << port2 << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::fprintf(stderr, "Listening on 127.0.0.1:%d and 127.0.0.1:%d\n", port1, port2);
  reg.listen_after_bind();
  store.stop();
  t.join();
  return 0;
}
