#include "docs/pdf_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "docs/parse.h"
#include "pdf_fixtures.h"
#include "platform/landlock.h"
#include "platform/limits.h"
#include "platform/process.h"
#include "platform/seccomp.h"
#include "testing/testing.h"

// gcc names the sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KELTO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELTO_TEST_TSAN 1
#endif
#endif
#ifndef KELTO_TEST_ASAN
#define KELTO_TEST_ASAN 0
#endif
#ifndef KELTO_TEST_TSAN
#define KELTO_TEST_TSAN 0
#endif

namespace kelto::docs {
namespace {

using fixtures::ChildRequest;
using ::testing::StartsWith;

TEST(LineReader, GivesTheLineThenTheRest) {
  base::StringSource in("{\"a\":1}\nrest\nof it");
  LineReader r(in, 64);
  auto line = r.Line();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "{\"a\":1}");
  auto rest = ReadBounded(r, 100, "x");
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "rest\nof it");

  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {"", "missing request line"},
      {"no newline", "missing request line"},
      {std::string(70'000, 'a') + "\n", "request line too long"},
      {std::string(70'000, 'a'), "request line too long"},
  };
  for (const auto& c : cases) {
    base::StringSource src(c.input);
    LineReader reader(src, 64 * 1024);
    auto got = reader.Line();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(FirstLine, CutsAtTheNewlineAnd160Bytes) {
  EXPECT_EQ(FirstLine("exit status 3\nmore"), "exit status 3");
  EXPECT_EQ(FirstLine(std::string(200, 'x')), std::string(160, 'x'));
  EXPECT_EQ(FirstLine(""), "");
}

// The child's side of the protocol, through the real binary: every refusal
// is a reply on standard output, with status 0 and nothing on standard error.
TEST(ServeChild, RefusalsAreReplies) {
  struct Case {
    std::string input;
    std::string reply;
  } cases[] = {
      {"", R"({"code":"MALFORMED","message":"bad request: missing request line"})"},
      {std::string(70'000, 'a') + "\n",
       R"({"code":"MALFORMED","message":"bad request: request line too long"})"},
      {"{\"name\":1}\n",
       R"({"code":"MALFORMED","message":"bad request: name: expected a string"})"},
      {R"({"name":"x.pdf","limits":{"PDFBytes":10,"PDFPages":1,"TextBytes":1,"ExtractedBytes":1}})"
       "\n%PDF-1.7 and more",
       R"({"code":"TOO_LARGE","message":"x.pdf is larger than the 10 bytes limit"})"},
      {ChildRequest("x.pdf") + "%PDF-1.7\n",
       R"x({"code":"MALFORMED","message":"x.pdf is not a complete PDF (it may be truncated)"})x"},
  };
  for (const auto& c : cases) {
    auto r = kelto::testing::RunKelto({"docs-extract-pdf"}, {}, c.input);
    EXPECT_EQ(r.out, c.reply + "\n") << c.input.substr(0, 80);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ServeChild, TakesNoArguments) {
  auto r = kelto::testing::RunKelto({"docs-extract-pdf", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: unknown command \"extra\" for \"kelto docs-extract-pdf\"\n");
  // Hidden from help.
  auto help = kelto::testing::RunKelto({"--help"});
  EXPECT_EQ(help.out.find("docs-extract-pdf"), std::string::npos) << help.out;
}

// The soft and hard value of one line of /proc/<pid>/limits.
std::vector<std::string> LimitOf(const std::string& limits, const std::string& name) {
  for (const auto& line : base::Split(limits, "\n")) {
    if (line.starts_with(name)) {
      auto f = base::Fields(std::string_view(line).substr(name.size()));
      if (f.size() >= 2) return {f[0], f[1]};
    }
  }
  return {};
}

// A child waiting for its request has already confined itself.
TEST(ServeChild, AWaitingChildHoldsItsLimits) {
  platform::SpawnOptions opts;
  opts.argv = {kelto::testing::KeltoBin(), "docs-extract-pdf"};
  opts.env = std::vector<std::string>{"KELTO_DOCS_MEM=3221225472"};
  opts.in = platform::Stdio::kPipe;
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  std::string path = "/proc/" + std::to_string(child->pid()) + "/limits";
  std::string limits;
  kelto::testing::WaitUntil([&] {
    limits = kelto::testing::ReadTestFile(path);
    return LimitOf(limits, "Max address space") ==
           std::vector<std::string>{"3221225472", "3221225472"};
  });
  EXPECT_EQ(LimitOf(limits, "Max address space"),
            (std::vector<std::string>{"3221225472", "3221225472"}))
      << limits;
  EXPECT_EQ(LimitOf(limits, "Max core file size"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(LimitOf(limits, "Max file size"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(LimitOf(limits, "Max open files"), (std::vector<std::string>{"16", "16"}));
  std::string status =
      kelto::testing::ReadTestFile("/proc/" + std::to_string(child->pid()) + "/status");
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
  // Started over with a large cache of freed blocks: a page's text is many
  // small blocks built and dropped together.
  std::string environ =
      kelto::testing::ReadTestFile("/proc/" + std::to_string(child->pid()) + "/environ");
  EXPECT_EQ(base::Split(environ, std::string_view("\0", 1)),
            (std::vector<std::string>{"KELTO_DOCS_MEM=3221225472",
                                      "GLIBC_TUNABLES=glibc.malloc.tcache_count=4096", ""}));

  child->CloseStdin();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->Text();
  EXPECT_EQ(out, "{\"code\":\"MALFORMED\",\"message\":\"bad request: missing request line\"}\n");
}

// The child cannot reach the user's files, write files or use the network.
// It runs in a fresh copy of this test binary: confinement cannot be undone.
TEST(ConfineChild, ConfinesThisProcess) {
#if KELTO_TEST_ASAN
  // AddressSanitizer maps terabytes of shadow memory: under the child's
  // address-space limit its next allocation aborts the process.
  GTEST_SKIP() << "the address-space limit cannot hold under AddressSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelto::testing::TempHome tmp;
  std::string key = tmp.Join("home/master.key");
  kelto::testing::WriteTestFile(key, "secret");
  platform::LandlockStatus landlock = platform::ProbeLandlock();
  auto confined = [&] {
    ::setenv("KELTO_DOCS_MEM", "3221225472", 1);
    // Writing past the file size limit fails instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    if (!ConfineChild()) std::_Exit(10);
    using platform::Resource;
    if (platform::GetLimit(Resource::kAddressSpace).value_or(0) != 3221225472u) std::_Exit(11);
    if (platform::GetLimit(Resource::kCoreSize).value_or(1) != 0) std::_Exit(12);
    if (platform::GetLimit(Resource::kFileSize).value_or(1) != 0) std::_Exit(13);
    if (platform::GetLimit(Resource::kOpenFiles).value_or(0) != 16) std::_Exit(14);
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) std::_Exit(15);
    if (landlock.Available()) {
      if (::open(key.c_str(), O_RDONLY) >= 0 || errno != EACCES) std::_Exit(20);
      if (::open("/usr/share/poppler", O_RDONLY | O_DIRECTORY) < 0) std::_Exit(21);
      std::string made = tmp.Join("new-file");
      if (::open(made.c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != EACCES) std::_Exit(22);
    }
    // No socket of any family: neither TCP nor a datagram to loopback, nor
    // the kernel's or another program's sockets; a pair of its own works.
    for (auto [family, type] : {std::pair{AF_INET, SOCK_STREAM}, std::pair{AF_INET, SOCK_DGRAM},
                                std::pair{AF_INET6, SOCK_DGRAM}, std::pair{AF_NETLINK, SOCK_RAW},
                                std::pair{AF_UNIX, SOCK_STREAM}, std::pair{AF_UNIX, SOCK_DGRAM}}) {
      if (::socket(family, type, 0) >= 0 || errno != EACCES) std::_Exit(23);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::_Exit(24);
    std::_Exit(0);
  };
  EXPECT_EXIT(confined(), ::testing::ExitedWithCode(0), "")
      << "10: confinement failed; 11-14: a resource limit is wrong; 15: privileges can be gained; "
         "20: the key could be "
         "opened; 21: the reader's data cannot be read; 22: a file could be made; 23: a "
         "socket could be made; 24: a socket pair could not";
}

// The real child, once confined, cannot send a datagram: a library preloaded
// into it tries at its first read of the request. The same library in an
// unconfined program gets its datagram through.
TEST(ConfineChild, TheChildSendsNoDatagram) {
#if KELTO_TEST_ASAN || KELTO_TEST_TSAN
  GTEST_SKIP() << "a sanitizer runtime must be the first library loaded";
#endif
  if (!platform::ProbeSeccomp().available) GTEST_SKIP() << "no seccomp on this kernel";
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto received = [rx] {
    char buf[16];
    return ::recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0;
  };
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", base::JoinPath(kelto::testing::FakesDir(), "libudp-probe.so")},
      {"PROBE_UDP", std::to_string(ntohs(a.sin_port))}};

  auto r =
      kelto::testing::RunKelto({"docs-extract-pdf"}, env, ChildRequest("x.pdf") + "%PDF-1.7\n");
  EXPECT_EQ(r.err, "udp=refused\n");
  EXPECT_THAT(r.out, StartsWith(R"({"code":"MALFORMED")"));
  EXPECT_FALSE(received()) << "the confined child sent a datagram";

  kelto::testing::TempHome tmp;
  std::string err = tmp.Join("err");
  std::string cat = "LD_PRELOAD=" + env["LD_PRELOAD"] + " PROBE_UDP=" + env["PROBE_UDP"] +
                    " cat </dev/null 2>" + err;
  ASSERT_EQ(std::system(cat.c_str()), 0) << cat;
  EXPECT_EQ(kelto::testing::ReadTestFile(err), "udp=ok\n");
  EXPECT_TRUE(received()) << "the probe sends nothing even unconfined";
  ::close(rx);
}

// The parent's side with stand-in children: each way a child can end.
TEST(Isolation, ChildrenThatMisbehave) {
  struct Case {
    const char* what;
    std::string script;
    std::string code, message;
    bool prefix = false;  // `message` is only the start of it
    // The time limit: short only where the case is about it, so that a slow
    // start on a busy machine never reads as a hung child.
    std::chrono::seconds timeout = std::chrono::seconds(120);
  } cases[] = {
      {"a sleeper past the time limit", "exec /bin/sleep 30", "LIMIT_EXCEEDED",
       "x.pdf took longer than 1s to read; it may be damaged or too complex", false,
       std::chrono::seconds(1)},
      {"a flooder", "exec /usr/bin/yes", "LIMIT_EXCEEDED", "x.pdf produced more text than allowed"},
      {"a flooder of standard error", "exec /usr/bin/yes >&2", "MALFORMED",
       "x.pdf could not be read as a PDF; the reader stopped (signal: killed)"},
      {"an exit without output", "exit 3", "MALFORMED",
       "x.pdf could not be read as a PDF; the reader stopped (exit status 3)"},
      {"output that is no reply", "echo hello", "MALFORMED",
       "x.pdf could not be read as a PDF; the reader stopped (invalid JSON", true},
      {"a coded reply, whatever the status",
       R"(echo '{"code":"ENCRYPTED","message":"x.pdf is encrypted"}'; exit 5)", "ENCRYPTED",
       "x.pdf is encrypted"},
  };
  Limits limits = DefaultLimits();
  limits.extracted_bytes = 1;
  for (const auto& c : cases) {
    Isolation iso{.exe = "/bin/sh", .args = {"-c", c.script}, .timeout = c.timeout};
    auto start = std::chrono::steady_clock::now();
    auto r = iso.Extract("x.pdf", "%PDF-1.7\n", limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.what;
    if (c.prefix) {
      EXPECT_THAT(r.error().message(), StartsWith(c.message)) << c.what;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    // Ended well before the sleeper would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << c.what;
  }

  Isolation missing{.exe = "/nonexistent/kelto", .args = {"docs-extract-pdf"}};
  auto r = missing.Extract("x.pdf", "%PDF-1.7\n", DefaultLimits());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "MALFORMED");
  EXPECT_EQ(r.error().message(),
            "x.pdf could not be read as a PDF; the reader stopped (exec: \"/nonexistent/kelto\": "
            "executable file not found)");
}

TEST(Isolation, AReplyWithUnits) {
  Isolation iso{
      .exe = "/bin/sh",
      .args = {
          "-c",
          R"(cat >/dev/null; echo '{"units":[{"Locator":{"page":1},"Lines":["a"],"Flags":null},)"
          R"({"Locator":{"page":2},"Lines":null,"Flags":["empty"]}],"warnings":["w"]}')"}};
  auto r = iso.Extract("x.pdf", "%PDF-1.7\n", DefaultLimits());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->units.size(), 2u);
  EXPECT_EQ(r->units[0].locator.page, 1);
  EXPECT_EQ(r->units[0].lines, std::vector<std::string>{"a"});
  EXPECT_EQ(r->units[1].flags, std::vector<std::string>{"empty"});
  EXPECT_EQ(r->warnings, std::vector<std::string>{"w"});
}

// A one-page PDF, written by hand, whose page draws the same words at the
// same place `draws` times: a small file that makes the reader keep and
// compare every drawing, growing far beyond what a real file needs.
std::string OverdrawnPdf(int draws) {
  std::string content;
  for (int i = 0; i < draws; ++i)
    content += "BT /F1 12 Tf 72 700 Td (Hello world, this is text) Tj ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) pdf += fmt::format("{:010d} 00000 n \n", at);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The real child holds itself to its memory limit: a file that makes the
// reader outgrow it is stopped there, well before the time limit, and the
// document fails saying why.
TEST(Isolation, AReaderThatOutgrowsItsMemoryIsStopped) {
#if KELTO_TEST_ASAN
  GTEST_SKIP() << "the address-space limit cannot hold under AddressSanitizer";
#endif
  const std::string pdf = OverdrawnPdf(30000);
  Isolation iso{.exe = kelto::testing::KeltoBin(),
                .args = {"docs-extract-pdf"},
                .mem_bytes = uint64_t{128} << 20};
  auto r = iso.Extract("x.pdf", pdf, DefaultLimits());
  ASSERT_FALSE(r) << r->units.size() << " pages read";
  EXPECT_EQ(CodeOf(r.error()), "LIMIT_EXCEEDED") << r.error().message();
  EXPECT_EQ(r.error().message(),
            "x.pdf needs more than 128 MiB of memory to read; it may be damaged or too complex");

  // The same file drawn a few times reads as the text it is.
  auto few = iso.Extract("x.pdf", OverdrawnPdf(3), DefaultLimits());
  ASSERT_TRUE(few) << few.error().message();
  ASSERT_EQ(few->units.size(), 1u);
}

// The child gets KELTO_DOCS_MEM and nothing else of the parent's
// environment, and runs in the temporary folder.
TEST(Isolation, TheChildsEnvironment) {
  kelto::testing::ScopedEnv secret("KELTO_TEST_SECRET", "do-not-pass");
  std::string report =
      R"x(printf '{"warnings":["%s","%s"]}\n' "$(tr '\0' ' ' </proc/$$/environ)" "$(pwd -P)")x";
  char real[PATH_MAX];
  ASSERT_NE(::realpath(base::TempRoot().c_str(), real), nullptr);
  for (auto [mem, want] : {std::pair<uint64_t, const char*>{0, "KELTO_DOCS_MEM=536870912 "},
                           {12345, "KELTO_DOCS_MEM=12345 "}}) {
    Isolation iso{.exe = "/bin/sh", .args = {"-c", report}, .mem_bytes = mem};
    auto r = iso.Extract("x.pdf", "%PDF-1.7\n", DefaultLimits());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->warnings, (std::vector<std::string>{want, real}));
  }
}

}  // namespace
}  // namespace kelto::docs
