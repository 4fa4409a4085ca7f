// Large JSON bodies read as they arrive: the long base64 string decoded on
// the way, everything else kept, and any body had back as it came.

#include "studio/spliced_body.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "base/strings.h"

namespace kelto::studio {
namespace {

// A fixed pattern that reaches every byte value, zero included, so a byte decoded wrongly shows up
// in the comparison.
std::string Bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

struct Read {
  bool spliced = false;
  std::string rest;
  size_t stand_in_at = 0;
  std::string decoded;
  std::string whole;
};

// Feeds `body` in pieces of `piece` bytes.
Read Feed(std::string_view body, size_t piece) {
  base::StringSink out;
  // The spool decodes the base64 it is given into out, and SplicedBody hands it the long string as
  // the body passes through.
  Base64Spool spool(out);
  SplicedBody split(spool);
  for (size_t at = 0; at < body.size(); at += piece)
    EXPECT_TRUE(split.Write(body.substr(at, piece)));
  EXPECT_TRUE(split.Close());
  Read r;
  r.spliced = split.Spliced();
  if (r.spliced) {
    r.rest = split.Rest();
    r.stand_in_at = split.StandInAt();
  }
  // Whole rebuilds the body from the decoded bytes, read back from what the spool wrote.
  base::StringSource decoded(out.data());
  auto whole = split.Whole(decoded);
  EXPECT_TRUE(whole) << whole.error().message();
  if (whole) r.whole = *whole;
  r.decoded = out.data();
  return r;
}

// Pieces of 1 and 3 bytes split quartets, quotes and escapes across writes; 4096 is a common
// buffer size, and 1 MiB sends each body in one write.
constexpr size_t kPieces[] = {1, 3, 4096, 1 << 20};

TEST(SplicedBodyTest, TheLongBase64StringIsDecodedAsItArrives) {
  // 9999, 10000 and 10001 bytes leave remainders 0, 1 and 2 by 3, so the encoding ends without
  // padding, with "==" and with "=".
  for (size_t n : {size_t{9999}, size_t{10000}, size_t{10001}}) {
    const std::string bytes = Bytes(n);
    // The escaped quotes in the name check that escapes in other strings are kept as they came.
    const std::string head = R"({"name":"a \"b\".tar.gz","data":")";
    const std::string body = head + base::Base64Encode(bytes) + R"(", "x": [1]})";
    for (size_t piece : kPieces) {
      Read r = Feed(body, piece);
      ASSERT_TRUE(r.spliced) << n << " " << piece;
      EXPECT_TRUE(r.decoded == bytes) << n << " " << piece;
      EXPECT_EQ(r.rest, head + R"(\u0000", "x": [1]})") << n << " " << piece;
      EXPECT_EQ(r.rest.substr(r.stand_in_at, 8), R"("\u0000")");
      EXPECT_TRUE(r.whole == body) << n << " " << piece;
    }
  }
}

// Bodies of other shapes are not split, and come back byte for byte.
TEST(SplicedBodyTest, OtherBodiesComeBackAsTheyCame) {
  // 9000 bytes encode to 12000 characters with no padding; 9001 bytes end in "==".
  const std::string b64 = base::Base64Encode(Bytes(9000));
  const std::string padded = base::Base64Encode(Bytes(9001));
  const std::string odd_end = b64.substr(0, b64.size() - 4) + "AB==";  // bits past the end
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"short strings only", R"({"name":"x","data":"AAAA"})"},
      {"two long strings", R"({"name":")" + b64 + R"(","data":")" + b64 + R"("})"},
      {"an escape inside",
       R"({"data":")" + b64.substr(0, 6000) + R"(\/)" + b64.substr(6000) + "\"}"},
      {"not base64", R"({"data":")" + b64.substr(0, 6000) + "." + b64.substr(6001) + "\"}"},
      {"text after padding", R"({"data":")" + padded + "AAAA\"}"},
      {"one character short", R"({"data":")" + b64.substr(1) + "\"}"},
      {"unterminated", R"({"data":")" + b64},
      {"a long string after", R"({"data":")" + odd_end + R"(","name":")" + b64 + "\"}"},
      {"a long escaped string, then", R"({"a":"\n)" + b64 + R"(", "data": ")" + b64 + "\"}"},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieces) {
      Read r = Feed(c.body, piece);
      // Only the last case is split: its first long string starts with an escape, and the plain
      // long string under "data" after it is taken out.
      const bool want = std::string_view(c.what) == "a long escaped string, then";
      EXPECT_EQ(r.spliced, want) << c.what << " " << piece;
      EXPECT_TRUE(r.whole == c.body) << c.what << " " << piece;
    }
  }
}

}  // namespace
}  // namespace kelto::studio
