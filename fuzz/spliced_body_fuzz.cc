// fuzz-deps: kelto_base
// fuzz-sources: studio/spliced_body.cc
// Feeds arbitrary bytes, in pieces whose sizes the input picks, through the
// body splitter and, on its own, through the base64 spool. Nothing may
// crash; every body comes back byte for byte; whatever was decoded is what
// decoding the whole text at once gives, and encodes back to that text.
//
// Input: a flags byte, a count byte and that many piece sizes (cycled; an
// empty piece is an empty write; a size byte past 63 stands for a multiple
// of 33 bytes, so that long bodies also go in larger pieces), then the body. With flag 1 each 0x01
// byte of the body stands for a 4096-character run of base64, so that short inputs reach the
// long-string path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/strings.h"
#include "studio/spliced_body.h"

namespace {

using kelto::base::Base64Decode;
using kelto::base::Base64Encode;
using kelto::base::StringSink;
using kelto::base::StringSource;
using kelto::studio::Base64Spool;
using kelto::studio::SplicedBody;

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string Run() {
  std::string run(3072, '\0');
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<char>(i * 37 + 11);
  return Base64Encode(run);
}

// Calls `write` with the pieces of `body`, cycling through `sizes`.
template <typename Write>
void InPieces(std::string_view body, const std::vector<size_t>& sizes, Write write) {
  bool any = false;
  for (size_t s : sizes) any = any || s > 0;
  if (!any) {
    write(body);
    return;
  }
  for (size_t i = 0; !body.empty(); i = (i + 1) % sizes.size()) {
    const size_t n = std::min(sizes[i], body.size());
    write(body.substr(0, n));
    body.remove_prefix(n);
  }
}

// `decoded` came from `text`: it is what decoding the whole text gives, and
// encodes back to it (a last group with padding may set bits past the end,
// which the decoder ignores, so only it may differ).
void RequireDecodedFrom(std::string_view text, const std::string& decoded) {
  const auto whole = Base64Decode(text);
  Require(whole.has_value() && *whole == decoded);
  const std::string again = Base64Encode(decoded);
  Require(again.size() == text.size());
  const size_t body = text.size() < 4 ? 0 : text.size() - 4;
  Require(std::string_view(again).substr(0, body) == text.substr(0, body));
}

void Spool(std::string_view text, const std::vector<size_t>& sizes) {
  StringSink out;
  Base64Spool spool(out);
  InPieces(text, sizes, [&](std::string_view piece) { Require(spool.Write(piece).has_value()); });
  Require(spool.Finish().has_value());
  Require(spool.bytes() == out.data().size());
  StringSource source(out.data());
  const auto given = spool.Text(source);
  Require(given.has_value() && *given == text);
  if (spool.decoded()) RequireDecodedFrom(text, out.data());
}

void Split(std::string_view body, const std::vector<size_t>& sizes) {
  StringSink out;
  Base64Spool spool(out);
  SplicedBody split(spool);
  InPieces(body, sizes, [&](std::string_view piece) { Require(split.Write(piece).has_value()); });
  Require(split.Close().has_value());
  StringSource source(out.data());
  const auto whole = split.Whole(source);
  Require(whole.has_value() && *whole == body);
  if (!split.Spliced()) return;

  // The rest is the body with the stand-in in place of the long string's
  // characters, which are plain base64 and decode to what was written.
  const std::string rest = split.Rest();
  const size_t at = split.StandInAt();
  constexpr std::string_view kStandIn = R"("\u0000")";
  Require(at + kStandIn.size() <= rest.size() && rest.compare(at, kStandIn.size(), kStandIn) == 0);
  Require(body.size() + 6 >= rest.size());
  const size_t length = body.size() + 6 - rest.size();
  Require(length >= SplicedBody::kLong);
  Require(body.substr(0, at + 1) == std::string_view(rest).substr(0, at + 1));
  Require(body.substr(at + 1 + length) == std::string_view(rest).substr(at + 7));
  const std::string_view text = body.substr(at + 1, length);
  Require(text.find_first_of("\"\\") == std::string_view::npos);
  RequireDecodedFrom(text, out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  const bool runs = (in[0] & 1) != 0;
  const size_t count = static_cast<uint8_t>(in[1]) % 16;
  in.remove_prefix(2);
  if (in.size() < count) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) {
    const size_t b = static_cast<uint8_t>(in[i]);
    sizes.push_back(b < 64 ? b : (b - 63) * 33);
  }
  in.remove_prefix(count);

  std::string body;
  if (runs) {
    static const std::string run = Run();
    for (char c : in) {
      if (c == '\x01') {
        body += run;
      } else {
        body.push_back(c);
      }
    }
  } else {
    body.assign(in);
  }
  Split(body, sizes);
  Spool(body, sizes);
  return 0;
}
