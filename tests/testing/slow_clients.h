#pragma once

// Clients that send slowly, as stalled or hostile ones do, against a local
// server: many connections that each dribble a request a byte at a time,
// from a test pinned to one core beside a busy loop, while a request with
// the server's token must still be answered.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

// `count` connections to 127.0.0.1:`port`: each sends `head` at once, then
// `dribble` one byte every `every`, all from one thread, and notes when the
// server closes it. Everything is closed when the object goes.
class SlowClients {
 public:
  SlowClients(int port, int count, std::string head, std::string dribble,
              std::chrono::milliseconds every = std::chrono::seconds(2));
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // How many connected.
  int opened() const { return opened_; }
  // How many connected and sent their first byte.
  int connected() const { return connected_; }
  // How many the server has closed so far.
  int closed() const;
  // Waits until the server has closed every one, at most `bound`.
  bool WaitAllClosed(std::chrono::seconds bound) const;

 private:
  void Run();

  struct Conn;
  std::vector<Conn>* conns_;
  std::string dribble_;
  std::chrono::milliseconds every_;
  int opened_ = 0;
  int connected_ = 0;
  int stop_fd_ = -1;
  std::thread thread_;
};

// Pins the calling thread, and the threads it starts from now on, to the
// core it runs on, and keeps that core busy with a spinning thread, as a
// loaded machine would; puts the thread back and stops the spinner when it
// goes.
class PinnedBesideBusyLoop {
 public:
  PinnedBesideBusyLoop();
  ~PinnedBesideBusyLoop();
  PinnedBesideBusyLoop(const PinnedBesideBusyLoop&) = delete;
  PinnedBesideBusyLoop& operator=(const PinnedBesideBusyLoop&) = delete;

 private:
  std::vector<unsigned char> saved_;  // the cpu_set_t it had
  std::thread spinner_;
  bool stop_ = false;
};

// One kind of slow client: its name, what it sends at once and what it
// dribbles, and whether the server may refuse it as soon as it has come
// (rather than wait for it until its deadline).
struct SlowKind {
  std::string name;
  std::string head;
  std::string dribble;
  bool refused = false;
};

// The kinds every server meets: a GET of `page` whose head is dribbled, and
// POSTs to `post` without a token: of the JSON `body` dribbled after its
// head; in chunks whose first size line runs longer than the server waits
// for and then trickles on; in a first chunk longer than a short body; in a
// transfer coding other than chunked.
std::vector<SlowKind> SlowHeadsAndBodies(int port, const std::string& page, const std::string& post,
                                         const std::string& body);

// GET `path` on 127.0.0.1:`port` with "Authorization: Bearer <secret>":
// the answer's status, 0 when none came within 30 s.
int GetWithBearer(int port, const std::string& path, const std::string& secret);

// For each kind, from a test pinned beside a busy loop: 128 slow
// connections of that kind to 127.0.0.1:`port`, then `tokened` (one request
// with the server's token, giving its HTTP status) must be answered 200
// within 1 s, while every slow connection is still open unless its kind may
// be refused at once; then the server must close every slow connection
// (its deadline), within a generous bound.
void ExpectTokenedRequestsOutrunSlowClients(int port, const std::vector<SlowKind>& kinds,
                                            const std::function<int()>& tokened);

}  // namespace kelto::testing
