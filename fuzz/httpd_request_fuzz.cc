// fuzz-deps: kelto_base Boost::headers
// fuzz-sources: httpd/module/wire.cc
// Reads arbitrary bytes as what a client sends on one connection: requests
// one after the other (heads, bodies by length or in chunks, pipelined),
// through the server module's request reader. Nothing may crash; the bytes
// read whole and read in pieces (of sizes the input picks, as they would
// arrive) give the same requests and bodies, and both end refused or
// neither (a head that came in pieces may still wait for its end where the
// whole of it was refused: the parser looks at an unfinished head once its
// end has come; and a head with more than one fault may be refused for
// another of them, with another status); a body is as
// long as its length says; a head waiting for its end holds no more than
// the head limit; a refusal answers 400, 431 or 501.
//
// Input: a count byte and that many piece sizes (cycled; 0 stands for 1),
// then the connection's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/module/wire.h"

namespace {

namespace wire = kelto::httpd::wire;

void Require(bool ok) {
  if (!ok) std::abort();
}

// What was read of a connection: each request's line, fields and body, and
// how reading ended.
struct Read {
  std::vector<std::string> requests;
  int refused = 0;
  bool waiting = false;  // for the end of a head
  bool operator==(const Read&) const = default;
};

Read ReadAll(std::string_view in, const std::vector<size_t>& sizes) {
  Read out;
  auto reader = std::make_unique<wire::RequestReader>();
  std::string pending, body;
  size_t at = 0, next = 0;
  size_t taken = 0;  // of the request being read
  while (at < in.size()) {
    const size_t n = sizes.empty() ? in.size() : sizes[next++ % sizes.size()];
    pending.append(in.substr(at, n));
    at += n;
    for (;;) {
      const size_t used = reader->Take(pending, &body);
      Require(used <= pending.size());
      pending.erase(0, used);
      taken += used;
      if (reader->refusal() != wire::Refusal::kNone) {
        Require(!reader->Done() && !reader->HeadDone());
        out.waiting = false;
        out.refused = wire::RefusalStatus(reader->refusal());
        Require(out.refused == 400 || out.refused == 431 || out.refused == 501);
        Require(wire::RefusalAnswer(reader->refusal()).starts_with("HTTP/1.1 "));
        return out;
      }
      if (!reader->HeadDone()) {
        Require(body.empty());
        Require(pending.size() <= 2 * wire::kMaxHead);
        out.waiting = taken > 0 || !pending.empty();
        break;
      }
      out.waiting = false;
      const wire::RequestHead& head = reader->head();
      Require(body.size() == reader->body_bytes());
      if (head.content_length) Require(body.size() <= *head.content_length);
      if (!head.HasBody()) Require(body.empty());
      if (!reader->Done()) break;
      if (head.content_length) Require(body.size() == *head.content_length);
      std::string path;
      std::vector<wire::Field> params;
      wire::SplitTarget(head.target, &path, &params);
      std::string r = head.method + " " + head.target + " " + std::to_string(head.version) +
                      (head.keep_alive ? " keep" : "") + (head.expect_continue ? " expect" : "") +
                      "\n" + path + "\n";
      for (const auto& [k, v] : params) r += k + "=" + v + "&";
      for (const auto& [k, v] : head.fields) r += "\n" + k + ": " + v;
      r += "\n\n" + body;
      out.requests.push_back(std::move(r));
      if (out.requests.size() >= 64) return out;
      reader = std::make_unique<wire::RequestReader>();
      body.clear();
      taken = 0;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0];
  if (size < 1 + count) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  const std::string_view in(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  const Read whole = ReadAll(in, {});
  if (sizes.empty()) return 0;
  const Read pieces = ReadAll(in, sizes);
  Require(pieces.requests == whole.requests);
  if (pieces.waiting && whole.refused != 0) {
    Require(pieces.refused == 0);
  } else {
    Require((pieces.refused != 0) == (whole.refused != 0) && pieces.waiting == whole.waiting);
  }
  return 0;
}
