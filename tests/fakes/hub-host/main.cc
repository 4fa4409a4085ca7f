// Stand-in for an app publisher's host: an https file server, as the hosts
// that serve the Hub catalog and app archives are.
//
//   hub-host --root DIR --cert CERT --key KEY --listen HOST:PORT...
//            [--log FILE] [--ready FILE]
//
// Serves GET and HEAD of the files under DIR on every listen address (port
// 0: any free port). A file's answer carries an ETag (a hash of its bytes);
// a request whose If-None-Match names it gets 304 without a body. Cues,
// read on every request, beside the file a path names:
//   <file>.status    holds a status code: answered with it and no body
//   <file>.location  holds an address: answered 302 with it as Location
//   <file>.stall     holds a count N: the file's first N bytes are sent,
//                    then nothing more while the client stays (at most 2
//                    minutes), as a stalled host does
// A path that names no file is 404; one with a ".." segment is 400.
//
// --log gets one line per request: "<host header> <METHOD> <path>
// <If-None-Match, or ->". --ready gets "HOST:PORT" per listener, one a
// line, once every listener is bound.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string root;
std::string log_path;
std::mutex log_mu;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// FNV-1a: the same bytes give the same tag in every run.
std::string ETagOf(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

void Log(const httplib::Request& req) {
  if (log_path.empty()) return;
  std::string inm = req.get_header_value("If-None-Match");
  std::lock_guard<std::mutex> lock(log_mu);
  std::ofstream out(log_path, std::ios::app);
  out << req.get_header_value("Host") << " " << req.method << " " << req.path << " "
      << (inm.empty() ? "-" : inm) << "\n";
}

void Serve(const httplib::Request& req, httplib::Response& res) {
  Log(req);
  const std::string& path = req.path;
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    res.status = 400;
    return;
  }
  std::string file = root + path;
  std::string cue;
  if (ReadFile(file + ".status", &cue)) {
    res.status = std::atoi(Trim(cue).c_str());
    return;
  }
  if (ReadFile(file + ".location", &cue)) {
    res.status = 302;
    res.set_header("Location", Trim(cue));
    return;
  }
  std::string data;
  if (!ReadFile(file, &data)) {
    res.status = 404;
    return;
  }
  std::string tag = ETagOf(data);
  res.set_header("ETag", tag);
  if (req.get_header_value("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.status = 200;
  if (ReadFile(file + ".stall", &cue)) {
    size_t sent = std::min<size_t>(std::strtoull(Trim(cue).c_str(), nullptr, 10), data.size());
    size_t total = data.size();
    auto body = std::make_shared<std::string>(std::move(data));
    res.set_content_provider(total, "application/octet-stream",
                             [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < sent)
                                 return sink.write(body->data() + offset, sent - offset);
                               for (int i = 0; i < 1200 && sink.is_writable(); ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               }
                               return false;
                             });
    return;
  }
  res.set_content(std::move(data), "application/octet-stream");
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, ready;
  std::vector<std::string> listen;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--root")
      root = value;
    else if (flag == "--cert")
      cert = value;
    else if (flag == "--key")
      key = value;
    else if (flag == "--listen")
      listen.push_back(value);
    else if (flag == "--log")
      log_path = value;
    else if (flag == "--ready")
      ready = value;
    else {
      std::fprintf(stderr, "hub-host: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (root.empty() || cert.empty() || key.empty() || listen.empty()) {
    std::fprintf(stderr,
                 "usage: hub-host --root DIR --cert CERT --key KEY --listen HOST:PORT...\n");
    return 2;
  }
  std::vector<std::unique_ptr<httplib::SSLServer>> servers;
  std::string bound;
  for (const std::string& addr : listen) {
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    int port = std::atoi(addr.substr(colon + 1).c_str());
    auto srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!srv->is_valid()) {
      std::fprintf(stderr, "hub-host: cannot load %s and %s\n", cert.c_str(), key.c_str());
      return 1;
    }
    srv->Get(".*", Serve);
    if (port == 0) {
      port = srv->bind_to_any_port(host.c_str());
    } else if (!srv->bind_to_port(host.c_str(), port)) {
      port = -1;
    }
    if (port < 0) {
      std::fprintf(stderr, "hub-host: cannot listen on %s\n", addr.c_str());
      return 1;
    }
    bound += host + ":" + std::to_string(port) + "\n";
    servers.push_back(std::move(srv));
  }
  if (!ready.empty()) {
    std::string tmp = ready + ".tmp";
    std::ofstream(tmp) << bound;
    std::rename(tmp.c_str(), ready.c_str());
  }
  std::vector<std::thread> threads;
  for (auto& srv : servers) threads.emplace_back([&srv] { srv->listen_after_bind(); });
  for (auto& t : threads) t.join();
  return 0;
}
