#pragma once

// What the tests of the local servers share: curl as the client, so that every
// header a browser or a hostile page could send can be set by hand.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::httpd {

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request with curl: `args` are curl's own (method, headers, data) and
// the address comes last.
inline CurlAnswer Curl(std::vector<std::string> args, const std::string& url) {
  platform::SpawnOptions opts;
  opts.argv = {"curl", "-sS", "-i", "--path-as-is", "--noproxy", "*", "--max-time", "600"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.argv.push_back(url);
  CurlAnswer out;
  auto ran = kelto::testing::RunCaptured(opts);
  EXPECT_TRUE(ran && ran->status.Success()) << url << (ran ? ran->err : ran.error().message());
  if (!ran) return out;
  std::string text = ran->out;
  // Interim answers ("100 Continue") come before the answer.
  while (text.starts_with("HTTP/1.1 1") && text.find("\r\n\r\n") != std::string::npos)
    text.erase(0, text.find("\r\n\r\n") + 4);
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  auto lines = base::Split(text.substr(0, end), "\r\n");
  auto first = base::Fields(lines[0]);
  if (first.size() >= 2) out.status = std::stoi(first[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    out.headers[base::ToLower(lines[i].substr(0, colon))] =
        std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  out.body = text.substr(end + 4);
  return out;
}

// HMAC-SHA256 of `data` keyed with `key`, in hexadecimal, as openssl
// computes it.
inline std::string OpensslHmac(const std::string& key, const std::string& data) {
  platform::SpawnOptions opts;
  opts.argv = {"openssl", "dgst", "-sha256", "-hmac", key};
  opts.in = platform::Stdio::kPipe;
  auto ran = kelto::testing::RunCaptured(opts, data);
  EXPECT_TRUE(ran && ran->status.Success());
  if (!ran) return "";
  // "SHA2-256(stdin)= <hex>"
  return std::string(base::TrimSpace(ran->out.substr(ran->out.rfind(' ') + 1)));
}

}  // namespace kelto::httpd
