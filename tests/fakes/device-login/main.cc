// Stand-in for a registry's device sign-in endpoints (RFC 8628), answering
// from a script:
//
//   device-login SCRIPT
//
// SCRIPT is a JSON file {"device": ANSWER, "token": [ANSWER, ...]}: the
// answer to every POST /oauth/device/code, and the answers to the POSTs of
// /oauth/token in turn (the last one repeats). An ANSWER is
//   {"status": 200, "body": "<text>", "pad": N, "location": "<url>"}
// where "pad" puts N "x" at "$PAD" in the body (for oversized answers) and
// "location" sets a Location header (for redirects); only "body" is
// required. In any text, "$PORT" stands for the port it listens on. Any
// other request answers 404.
//
// Prints its port to KELTO_FAKE_PORT_FILE. KELTO_FAKE_LOG gets one line per
// request: "<Host header> <METHOD> <path> <form body>".

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex mu;
nlohmann::json script;
size_t next_token = 0;
int port = 0;

std::string WithPort(std::string text) {
  for (size_t at; (at = text.find("$PORT")) != std::string::npos;)
    text.replace(at, 5, std::to_string(port));
  return text;
}

void Log(const httplib::Request& req) {
  std::string path = Env("KELTO_FAKE_LOG");
  if (path.empty()) return;
  std::ofstream f(path, std::ios::app);
  f << req.get_header_value("Host") << " " << req.method << " " << req.path << " " << req.body
    << "\n";
}

void Answer(const nlohmann::json& a, httplib::Response& res) {
  res.status = a.value("status", 200);
  std::string body = WithPort(a.value("body", ""));
  if (size_t at = body.find("$PAD"); at != std::string::npos)
    body.replace(at, 4, std::string(a.value("pad", size_t{0}), 'x'));
  if (a.contains("location")) res.set_header("Location", WithPort(a["location"]));
  res.set_content(body, "application/json");
}

void Handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  Log(req);
  if (req.method == "POST" && req.path == "/oauth/device/code")
    return Answer(script["device"], res);
  if (req.method == "POST" && req.path == "/oauth/token") {
    const auto& answers = script["token"];
    if (answers.empty()) {
      res.status = 500;
      return;
    }
    size_t i = std::min(next_token++, answers.size() - 1);
    return Answer(answers[i], res);
  }
  res.status = 404;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: device-login SCRIPT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  script = nlohmann::json::parse(text.str(), nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    std::fprintf(stderr, "device-login: %s is not a JSON object\n", argv[1]);
    return 2;
  }
  httplib::Server srv;
  srv.Get(".*", Handle);
  srv.Post(".*", Handle);
  port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "device-login: cannot listen\n");
    return 1;
  }
  std::string port_file = Env("KELTO_FAKE_PORT_FILE");
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  srv.listen_after_bind();
  return 0;
}
