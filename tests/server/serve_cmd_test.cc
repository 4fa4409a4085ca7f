// `kelto serve` with the real llama-server and tiny model, and `kelto run`
// handing its requests to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpd/guard.h"
#include "httpd/httpd_testing.h"
#include "platform/process.h"
#include "testing/slow_clients.h"
#include "testing/slow_download.h"
#include "testing/testing.h"

namespace kelto::server {
namespace {

using httpd::Curl;
using httpd::CurlAnswer;

using kelto::testing::RunKelto;
using kelto::testing::WriteTestFile;

using kelto::testing::ProcessesWith;

int64_t RssKiB(pid_t pid) {
  auto status = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status) return -1;
  for (const auto& line : base::Split(*status, "\n"))
    if (line.starts_with("VmRSS:")) return std::stoll(base::Fields(line)[1]);
  return -1;
}

class ServeCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700));
    const std::string bin = kelto::testing::PeerLlamaBin();
    const std::string tiny = kelto::testing::PeerTinyModel();
    ASSERT_FALSE(bin.empty() || tiny.empty());
    // A copy of our own, so that the servers of this test are told apart
    // from those of tests running beside it.
    auto bytes = base::ReadRegularFile(tiny, 1ull << 32);
    ASSERT_TRUE(bytes);
    WriteTestFile(model_, *bytes);
    auto port = platform::FreeLoopbackPort();
    ASSERT_TRUE(port);
    addr_ = "127.0.0.1:" + std::to_string(*port);
    env_ = {{"KELTOVAN_HOME", home_},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", base::JoinPath(bin, "llama-server")},
            {"KELTOVAN_ADDR", addr_},
            {"OLLAMA_HOST", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", tmpdir_},
            {"LLAMA_ARG_THREADS", "1"}};
  }
  void TearDown() override {
    if (serve_.running()) serve_.Kill();
  }

  std::string Unit(const std::string& name, const std::string& extra = "") {
    return kelto::testing::WriteUnit(tmp_.Join(name), name, "1.0.0",
                                     kelto::testing::ChatUnitBody(model_) + extra);
  }

  // Starts `kelto serve` and waits for its console line.
  void StartServe(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--addr", addr_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = kelto::testing::StartKelto(args, env_, out_, tmp_.Join("serve.err"));
    ASSERT_TRUE(child) << child.error().message();
    serve_ = std::move(*child);
    bool ended = false;
    kelto::testing::WaitUntil([&] {
      std::string out = base::ReadFileLimited(out_, 1 << 20).value_or("");
      if (size_t at = out.find("/#token=");
          at != std::string::npos && out.find('\n', at) != std::string::npos) {
        token_ = out.substr(at + 8, 64);
        return true;
      }
      ended = serve_.TryWait().has_value();
      return ended;
    });
    ASSERT_FALSE(ended) << base::ReadFileLimited(tmp_.Join("serve.err"), 1 << 20).value_or("");
    ASSERT_FALSE(token_.empty()) << "serve printed no console line";
  }
  // Runs a page script of tests/node in headless Chromium with the tests'
  // node packages and the console link, then `args`; it passes when the
  // script exits 0.
  void RunPageScript(const std::string& script, const std::vector<std::string>& args) {
    platform::SpawnOptions opts;
    opts.argv = {"node", std::string(KELTO_SOURCE_DIR) + "/tests/node/" + script,
                 std::string(KELTO_SOURCE_DIR) + "/tests/node",
                 "http://" + addr_ + "/#token=" + token_};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto out = kelto::testing::RunCaptured(opts);
    ASSERT_TRUE(out) << "node is needed for this test: " << out.error().message();
    EXPECT_TRUE(out->status.Success())
        << out->out << out->err
        << "\n(needs Debian's chromium and the test packages: cd tests/node && npm ci)";
  }
  std::string ServeOut() { return base::ReadFileLimited(out_, 1 << 20).value_or(""); }
  std::string Bearer() const { return "Authorization: Bearer " + token_; }
  base::Json Pool() {
    auto a = Curl({"-H", Bearer()}, "http://" + addr_ + "/api/pool");
    EXPECT_EQ(a.status, 200) << a.body;
    return base::ParseJSON(a.body).value_or(base::Json());
  }
  // Ends serve with SIGTERM; it exits 0 and leaves no llama-server behind.
  void StopServe() {
    serve_.Signal(SIGTERM);
    auto status = serve_.WaitFor(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "serve did not end on SIGTERM";
    EXPECT_TRUE(status->Success()) << status->Text();
    EXPECT_TRUE(ProcessesWith(model_).empty());
  }

  kelto::testing::TempHome tmp_;
  std::string home_ = tmp_.Join("home");
  std::string tmpdir_ = tmp_.Join("tmp");
  std::string model_ = tmp_.Join("models/tiny-copy.gguf");
  std::string out_ = tmp_.Join("serve.out");
  std::string addr_, token_;
  std::map<std::string, std::string> env_;
  platform::Child serve_;
};

TEST_F(ServeCmdTest, RunIsAnsweredByTheWarmDaemon) {
  const std::string unit = Unit("plain");
  StartServe();
  const std::string out = ServeOut();
  EXPECT_TRUE(out.starts_with(
      "Warm-model daemon active (idle timeout 10m0s)\nKeltoVan console \u2192 http://" + addr_ +
      "/#token="))
      << out;
  auto info = base::Stat(base::JoinPath(home_, "daemon.token"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);

  auto cold = RunKelto({"run", unit, "-p", "hello", "-n", "8"}, env_);
  EXPECT_EQ(cold.status, 0) << cold.err;
  EXPECT_NE(cold.out.find("llama.cpp/server on CPU (daemon, cold load)\n"), std::string::npos)
      << cold.out;
  // A relative unit directory reaches the daemon as an absolute one.
  auto warm = RunKelto({"run", "plain", "-p", "hello again", "-n", "8"}, env_, "", tmp_.path());
  EXPECT_EQ(warm.status, 0) << warm.err;
  EXPECT_NE(warm.out.find("(daemon, warm)\n"), std::string::npos) << warm.out;
  auto json = RunKelto({"run", unit, "-p", "hi", "-n", "4", "--json"}, env_);
  EXPECT_EQ(json.status, 0) << json.err;
  auto doc = base::ParseJSON(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["warm"], true);
  EXPECT_EQ((*doc)["unit"], "plain:1.0.0");

  base::Json pool = Pool();
  EXPECT_EQ(pool["cold_loads"], 1) << pool.dump();
  EXPECT_EQ(pool["warm_hits"], 2) << pool.dump();
  EXPECT_EQ(pool["available"], true);
  ASSERT_EQ(pool["warm_models"].size(), 1u) << pool.dump();
  EXPECT_TRUE(pool["warm_models"][0].get<std::string>().starts_with("tiny-copy.gguf (cpu, port "));
  EXPECT_EQ(ProcessesWith(model_).size(), 1u);

  // The daemon recorded the runs; their output is served.
  auto runs = Curl({"-H", Bearer()}, "http://" + addr_ + "/api/runs");
  auto list = base::ParseJSON(runs.body);
  ASSERT_TRUE(list && list->size() == 3) << runs.body;
  const std::string id = (*doc)["run_id"].get<std::string>();
  auto text = Curl({"-H", Bearer()}, "http://" + addr_ + "/api/runs/" + id);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, (*doc)["text"].get<std::string>());

  // A unit with tools, --no-daemon and a session never reach the daemon.
  const std::string tools = Unit("tooled",
                                 "tools:\n  - name: noop\n    description: Does nothing\n"
                                 "    exec:\n      type: script\n      command: [./noop.sh]\n");
  WriteTestFile(base::JoinPath(tools, "noop.sh"), "#!/bin/sh\necho ok\n");
  ::chmod(base::JoinPath(tools, "noop.sh").c_str(), 0755);
  auto direct = RunKelto({"run", tools, "-p", "hi", "-n", "4", "--max-turns", "1"}, env_);
  EXPECT_EQ(direct.out.find("(daemon"), std::string::npos) << direct.out;
  auto forced = RunKelto({"run", unit, "-p", "hi", "-n", "4", "--no-daemon"}, env_);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.find("(daemon"), std::string::npos) << forced.out;
  pool = Pool();
  EXPECT_EQ(pool["cold_loads"], 1);
  EXPECT_EQ(pool["warm_hits"], 2);

  // The pool refuses a unit with tools when another client sends one.
  auto refused = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", Bearer(), "-d",
                       "{\"unit\":\"" + tools + "\",\"prompt\":\"x\"}"},
                      "http://" + addr_ + "/api/run");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "{\"error\":\"unit tooled:1.0.0 declares 1 tool(s); the warm-model daemon cannot carry "
            "tool calls yet \u2014 run it directly with `kelto run --no-daemon`\"}\n");
  auto empty = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", Bearer(), "-d",
                     "{\"unit\":\"\"}"},
                    "http://" + addr_ + "/api/run");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "unit is required\n");
  auto broken = Curl(
      {"-X", "POST", "-H", "Content-Type: application/json", "-H", Bearer(), "-d", "{\"unit\": 3"},
      "http://" + addr_ + "/api/run");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("invalid request: ")) << broken.body;

  StopServe();
}

// A warm model unused for longer than --idle-timeout is released: the
// eviction thread looks once a minute, so it leaves /api/pool, and its
// llama-server ends, within the idle time and a minute; the next run loads
// it cold again.
TEST_F(ServeCmdTest, IdleTimeoutReleasesAWarmModel) {
  const std::string unit = Unit("plain");
  StartServe({"--idle-timeout", "1s"});
  EXPECT_TRUE(ServeOut().starts_with("Warm-model daemon active (idle timeout 1s)\n")) << ServeOut();
  auto cold = RunKelto({"run", unit, "-p", "hello", "-n", "4"}, env_);
  ASSERT_EQ(cold.status, 0) << cold.err;
  ASSERT_EQ(Pool()["warm_models"].size(), 1u) << Pool().dump();

  EXPECT_TRUE(kelto::testing::WaitUntil([&] { return Pool()["warm_models"].empty(); },
                                        std::chrono::minutes(3)))
      << Pool().dump();
  EXPECT_TRUE(kelto::testing::WaitUntil([&] { return ProcessesWith(model_).empty(); }))
      << "its llama-server still runs";
  auto again = RunKelto({"run", unit, "-p", "hello", "-n", "4"}, env_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("(daemon, cold load)\n"), std::string::npos) << again.out;
  EXPECT_EQ(Pool()["cold_loads"], 2) << Pool().dump();
  StopServe();
}

TEST_F(ServeCmdTest, NoWarmServesTheConsoleOnly) {
  StartServe({"--no-warm"});
  EXPECT_TRUE(ServeOut().starts_with("KeltoVan console")) << ServeOut();
  const std::string body = "{\"unit\":\"x\",\"prompt\":\"y\"}";
  auto anonymous = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body},
                        "http://" + addr_ + "/api/run");
  EXPECT_EQ(anonymous.status, 401);
  auto with_token =
      Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", Bearer(), "-d", body},
           "http://" + addr_ + "/api/run");
  EXPECT_EQ(with_token.status, 404);
  // run falls back to a direct run without a word.
  auto run = RunKelto({"run", Unit("plain"), "-p", "hi", "-n", "4"}, env_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("(daemon"), std::string::npos);
  StopServe();
}

// Clients that send their heads, or bodies without the token, a byte every
// 2 s hold no thread a request with the token needs, and are sent away by
// the deadline.
TEST_F(ServeCmdTest, SlowClientsDoNotStallRequestsWithTheToken) {
  StartServe({"--no-warm"});
  const int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  const std::string body = "{\"unit\":\"" + std::string(40, 'u') + "\"}";
  kelto::testing::ExpectTokenedRequestsOutrunSlowClients(
      port, kelto::testing::SlowHeadsAndBodies(port, "/", "/api/install", body),
      [&] { return kelto::testing::GetWithBearer(port, "/api/runs", token_); });
  StopServe();
}

// A second serve on a port already served fails to bind and leaves the
// running server's token, which its clients keep using, untouched.
TEST_F(ServeCmdTest, SecondServeOnTheSamePortKeepsTheFirstOnesToken) {
  StartServe({"--no-warm"});
  const std::string token_file = httpd::TokenPath(home_);
  auto before = base::ReadFileLimited(token_file, 1 << 10);
  ASSERT_TRUE(before);
  EXPECT_EQ(base::TrimSpace(*before), token_);

  auto second = kelto::testing::StartKelto({"serve", "--addr", addr_, "--no-warm"}, env_,
                                           tmp_.Join("second.out"), tmp_.Join("second.err"));
  ASSERT_TRUE(second) << second.error().message();
  auto status = second->WaitFor(std::chrono::seconds(20));
  if (!status) second->Kill();
  ASSERT_TRUE(status) << "the second serve is still running";
  EXPECT_FALSE(status->Success());
  EXPECT_THAT(base::ReadFileLimited(tmp_.Join("second.err"), 1 << 16).value_or(""),
              ::testing::HasSubstr("listen on " + addr_ + ": "));

  EXPECT_EQ(base::ReadFileLimited(token_file, 1 << 10).value_or(""), *before);
  auto runs = Curl({"-H", Bearer()}, "http://" + addr_ + "/api/runs");
  EXPECT_EQ(runs.status, 200) << runs.body;
  StopServe();
}

// A peer at the daemon's address that cannot prove the token never sees it,
// and the run goes on directly.
TEST_F(ServeCmdTest, ImpostorNeverReceivesTheToken) {
  ASSERT_TRUE(base::MakeDirs(home_, 0700));
  auto token = httpd::NewToken(home_);
  ASSERT_TRUE(token);
  httplib::Server impostor;
  std::atomic<int> handshakes = 0;
  std::atomic<bool> saw_token = false;
  std::atomic<bool> saw_run = false;
  impostor.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (base::Contains(req.get_header_value("Authorization"), *token)) saw_token = true;
    if (req.path == "/api/handshake") {
      ++handshakes;
      res.set_content(std::string(64, 'a'), "text/plain");
    } else {
      saw_run = true;
      res.set_content("{\"text\":\"stolen\",\"warm\":true}", "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  ASSERT_TRUE(impostor.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { impostor.listen_after_bind(); });
  auto run = RunKelto({"run", Unit("plain"), "-p", "hi", "-n", "4"}, env_);
  impostor.stop();
  serving.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("stolen"), std::string::npos);
  EXPECT_EQ(run.out.find("(daemon"), std::string::npos);
  EXPECT_EQ(handshakes, 1);
  EXPECT_FALSE(saw_token);
  EXPECT_FALSE(saw_run);
}

// Eight clients keep one warm model busy; a client that gives up mid-run
// disturbs nobody.
TEST_F(ServeCmdTest, ManyClientsShareOneWarmServer) {
  const std::string unit = Unit("plain");
  StartServe();
  const std::string url = "http://" + addr_ + "/api/run";
  const std::string body = "{\"unit\":\"" + unit + "\",\"prompt\":\"hi\",\"max_tokens\":2}";
  auto first =
      Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", Bearer(), "-d", body}, url);
  ASSERT_EQ(first.status, 200) << first.body;

  constexpr int kClients = 8;
  constexpr int kRuns = 200;
  std::atomic<int> answered = 0;
  std::atomic<int> max_servers = 0;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      int n = static_cast<int>(ProcessesWith(model_).size());
      if (n > max_servers) max_servers = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int64_t rss_before = RssKiB(serve_.pid());
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client cli(addr_);
      cli.set_read_timeout(300, 0);
      httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
      for (int i = 0; i < kRuns; ++i) {
        auto res = cli.Post("/api/run", headers, body, "application/json");
        if (res && res->status == 200 && base::Contains(res->body, "\"warm\": true")) ++answered;
      }
    });
  }
  // One client hangs up while its run is in flight.
  {
    httplib::Client quitter(addr_);
    quitter.set_read_timeout(0, 50000);
    (void)quitter.Post("/api/run", {{"Authorization", "Bearer " + token_}},
                       "{\"unit\":\"" + unit + "\",\"prompt\":\"long\",\"max_tokens\":256}",
                       "application/json");
  }
  for (auto& t : clients) t.join();
  const int64_t rss_after = RssKiB(serve_.pid());
  done = true;
  sampler.join();
  EXPECT_EQ(answered, kClients * kRuns);
  EXPECT_EQ(max_servers, 1);
  EXPECT_LT(rss_after - rss_before, 16 * 1024)
      << rss_before << " KiB before, " << rss_after << " after";
  StopServe();
}

// A request whose model is still downloading does not stop on the first
// terminate signal; a second one ends serve at once, and the grace does on
// its own: status 1 either way, and no partial download left behind.
TEST_F(ServeCmdTest, SignalsEndServeWithARequestInFlight) {
  for (int signals : {2, 1}) {
    kelto::testing::SlowDownload model;
    const std::string unit = kelto::testing::WriteUnit(tmp_.Join("slow"), "slow", "1.0.0",
                                                       kelto::testing::ChatUnitBody(model.URL()));
    ASSERT_TRUE(base::RemoveAll(out_));
    StartServe();
    platform::SpawnOptions curl;
    curl.argv = {"curl",
                 "-sS",
                 "--noproxy",
                 "*",
                 "-X",
                 "POST",
                 "-H",
                 "Content-Type: application/json",
                 "-H",
                 Bearer(),
                 "-d",
                 "{\"unit\":\"" + unit + "\",\"prompt\":\"hi\"}",
                 "http://" + addr_ + "/api/run"};
    curl.out = platform::Stdio::kNull;
    curl.err = platform::Stdio::kNull;
    auto client = platform::Spawn(curl);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(model.WaitStarted(std::chrono::seconds(20)));
    const std::string blobs = base::JoinPath(home_, "blobs");
    kelto::testing::WaitUntil(
        [&] { return !kelto::testing::FilesStartingWith(blobs, ".download-").empty(); });
    ASSERT_FALSE(kelto::testing::FilesStartingWith(blobs, ".download-").empty());

    serve_.Signal(SIGTERM);
    if (signals == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      serve_.Signal(SIGTERM);
    }
    const auto within = std::chrono::seconds(signals == 2 ? 2 : 7);
    auto status = serve_.WaitFor(within);
    if (!status) serve_.Kill();
    ASSERT_TRUE(status) << signals << " signal(s): serve still runs";
    EXPECT_EQ(status->Text(), "exit status 1") << signals << " signal(s)";
    EXPECT_THAT(kelto::testing::FilesStartingWith(blobs, ".download-"), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace kelto::server

namespace kelto::server {
namespace {

using httpd::Curl;
using httpd::CurlAnswer;

// The console page in headless Chromium: the token leaves the address bar,
// hardware and runs are drawn, a run started from the page shows its
// answer, and the page logs no error. The screenshot stays in the build
// folder for review.
TEST_F(ServeCmdTest, ConsolePageInChromium) {
  const std::string unit = Unit("plain");
  StartServe();
  auto run = RunKelto({"run", unit, "-p", "hello", "-n", "8"}, env_);
  ASSERT_EQ(run.status, 0) << run.err;
  RunPageScript("console_page.mjs", {unit, "console.png"});
  StopServe();
}

// The install plan the API gives is the one `install --json` prints;
// requests it cannot act on are refused before anything is stored.
TEST_F(ServeCmdTest, InstallPlansAndTheirRefusals) {
  const std::string unit = Unit("plain", "secrets:\n  - name: API_KEY\n    required: true\n");
  StartServe({"--no-warm"});
  const std::string api = "http://" + addr_ + "/api/install";

  auto cli = RunKelto({"install", unit, "--json"}, env_);
  ASSERT_EQ(cli.status, 0) << cli.err;
  auto plan = Curl({"-G", "--data-urlencode", "unit=" + unit, "-H", Bearer()}, api);
  EXPECT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.headers["content-type"], "application/json");
  EXPECT_EQ(plan.body, cli.out);

  const std::string big = tmp_.Join("big.json");
  WriteTestFile(big,
                "{\"unit\": \"" + unit + "\", \"pad\": \"" + std::string(1 << 20, 'x') + "\"}");
  const std::vector<std::string> post = {"-X", "POST", "-H", Bearer()};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = post;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::vector<std::string> args;
    std::string url;
    int status;
    std::string body;  // the answer begins with it
  } cases[] = {
      {{"-H", Bearer()}, api, 400, "unit is required\n"},
      {{"-H", Bearer()}, api + "?unit=", 400, "unit is required\n"},
      {with({"-H", "Content-Type: Application/JSON", "-d", "{\"unit\":\"" + unit + "\"}"}), api,
       415, "Content-Type must be application/json\n"},
      {with({"-H", json, "-d", "{\"unit\":\"\"}"}), api, 400, "unit is required\n"},
      {with({"-H", json, "-d", "{}"}), api, 400, "unit is required\n"},
      {with({"-H", json, "-d", "{\"unit\""}), api, 400, "invalid request: "},
      {with({"-H", json, "-d", "{\"unit\":[]}"}), api, 400, "invalid request: "},
      {with({"-H", json, "--data-binary", "@" + big}), api, 400, "invalid request: "},
      {with({"-H", json, "-d",
             "{\"unit\":\"" + unit + "\",\"secrets\":{\"NOPE\":\"x\",\"API_KEY\":\"y\"}}"}),
       api, 500, "{\"error\":\"secret NOPE is not declared by plain:1.0.0\"}\n"},
  };
  for (const Case& c : cases) {
    auto a = Curl(c.args, c.url);
    EXPECT_EQ(a.status, c.status) << base::Join(c.args, " ").substr(0, 200) << "\n" << a.body;
    EXPECT_TRUE(a.body.starts_with(c.body)) << base::Join(c.args, " ").substr(0, 200) << "\n"
                                            << a.body;
  }
  auto secrets = RunKelto({"secret", "list", "plain"}, env_);
  EXPECT_THAT(secrets.out, ::testing::Not(::testing::HasSubstr("API_KEY")));

  // Without a token nothing is told.
  auto anonymous = Curl({"-G", "--data-urlencode", "unit=" + unit}, api);
  EXPECT_EQ(anonymous.status, 401);
  StopServe();
}

// Two approvals at once of a unit whose model comes from a loopback server:
// both downloads run side by side, both answers are plans with the model
// ready, and the store keeps one copy.
TEST_F(ServeCmdTest, ConcurrentInstallsKeepOneCopy) {
  auto weights = base::ReadRegularFile(model_, 1ull << 32);
  ASSERT_TRUE(weights);
  std::mutex mu;
  std::condition_variable cv;
  int gets = 0;
  httplib::Server origin;
  origin.Get("/tiny.gguf", [&](const httplib::Request&, httplib::Response& res) {
    {
      // Each download waits (a while at most) for the other to start.
      std::unique_lock lock(mu);
      ++gets;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return gets >= 2; });
    }
    res.set_content_provider(weights->size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(length, 256 << 10);
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return sink.write(weights->data() + offset, n);
                             });
  });
  const int port = origin.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { origin.listen_after_bind(); });
  while (!origin.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string unit = kelto::testing::WriteUnit(
      tmp_.Join("fetched"), "fetched", "1.0.0",
      kelto::testing::ChatUnitBody("http://127.0.0.1:" + std::to_string(port) + "/tiny.gguf"));
  StartServe({"--no-warm"});
  const std::string body = "{\"unit\":\"" + unit + "\",\"models\":true}";
  CurlAnswer answers[2];
  std::thread first([&] {
    answers[0] =
        Curl({"-X", "POST", "-H", Bearer(), "-H", "Content-Type: application/json", "-d", body},
             "http://" + addr_ + "/api/install");
  });
  answers[1] =
      Curl({"-X", "POST", "-H", Bearer(), "-H", "Content-Type: application/json", "-d", body},
           "http://" + addr_ + "/api/install");
  first.join();
  origin.stop();
  serving.join();
  StopServe();

  for (const CurlAnswer& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
    auto plan = base::ParseJSON(a.body);
    ASSERT_TRUE(plan) << a.body;
    EXPECT_EQ((*plan)["unit"], "fetched:1.0.0");
    EXPECT_EQ((*plan)["checks"][0]["status"], "ready") << a.body;
    EXPECT_EQ((*plan)["checks"][0]["size_bytes"], static_cast<int64_t>(weights->size()));
  }
  EXPECT_LE(gets, 2);
  auto blobs = base::ReadDirNames(base::JoinPath(home_, "blobs/sha256"));
  ASSERT_TRUE(blobs);
  EXPECT_EQ(*blobs, std::vector<std::string>{std::string(crypto::DigestOf(*weights)->hex())});
}

// The console's Installation section in headless Chromium: a failing
// approval shows its error and Install starts over; a missing secret gets a
// password field, and approving draws the complete plan with its passed
// tests. The screenshot stays in the build folder for review.
TEST_F(ServeCmdTest, InstallationSectionInChromium) {
  const std::string good = Unit("ready", "secrets:\n  - name: API_KEY\n    required: true\n");
  kelto::testing::WriteTestFile(base::JoinPath(good, "evals/suite.yaml"),
                                "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: smoke\n"
                                "max_tokens: 8\ncases:\n  - name: hello\n    prompt: Say hello.\n"
                                "    expect: {max_words: 1000}\n");
  auto closed = platform::FreeLoopbackPort();
  ASSERT_TRUE(closed);
  const std::string broken = kelto::testing::WriteUnit(
      tmp_.Join("broken"), "broken", "1.0.0",
      kelto::testing::ChatUnitBody("http://127.0.0.1:" + std::to_string(*closed) +
                                   "/gone.gguf\n    size_bytes: 1048576"));
  for (const std::string& dir : {good, broken}) {
    auto built = RunKelto({"build", dir}, env_);
    ASSERT_EQ(built.status, 0) << built.err;
  }
  StartServe();
  RunPageScript("install_page.mjs", {"ready:1.0.0", "broken:1.0.0", "console-install.png"});
  auto secrets = RunKelto({"secret", "list", "ready"}, env_);
  EXPECT_THAT(secrets.out, ::testing::HasSubstr("API_KEY"));
  StopServe();
}

TEST_F(ServeCmdTest, WorkflowAgentsReachTheDaemonUnlessTheyNeedTheirOwn) {
  Unit("plain");
  Unit("own");
  WriteTestFile(tmp_.Join("kelto-compose.yaml"),
                "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: pair\nversion: 0.1.0\n"
                "agents:\n  a: {unit: ./plain, max_tokens: 8}\n"
                "  b: {unit: ./own, max_tokens: 8, env: {TONE: dry}}\n");
  StartServe();
  // Started from another folder: the project's units run.
  auto r =
      RunKelto({"compose", "up", "-f", tmp_.path(), "-i", "hello", "--json"}, env_, "", tmpdir_);
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out << r.err;
  ASSERT_EQ((*doc)["agents"].size(), 2u) << r.out << r.err;
  EXPECT_EQ((*doc)["agents"][0]["backend"], "llama.cpp/server") << r.out;
  EXPECT_EQ((*doc)["agents"][1]["backend"], "llama.cpp") << r.out;
  base::Json pool = Pool();
  EXPECT_EQ(pool["cold_loads"], 1) << pool.dump();
  EXPECT_EQ(pool["warm_hits"], 0) << pool.dump();
  StopServe();
}

}  // namespace
}  // namespace kelto::server
