#include "platform/opener.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/env.h"
#include "base/io.h"
#include "platform/process.h"

extern char** environ;

namespace kelto::platform {

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("start: no program", base::Code::kInvalid);
  KELTO_TRY_ASSIGN(std::string prog, LookPath(argv[0]));
  // Everything is prepared before forking: the children make only system
  // calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid())
    return base::Errorf(base::Code::kIO, "open /dev/null: {}", std::strerror(errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Errorf(base::Code::kIO, "pipe: {}", std::strerror(errno));
  base::UniqueFd rd(fds[0]), wr(fds[1]);

  // The program is let go in a session of its own, named after the middle
  // process, before any containment's end can see it orphaned here.
  std::shared_lock<std::shared_mutex> noting(StartsMutex());
  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf(base::Code::kIO, "fork/exec {}: {}", prog, std::strerror(errno));
  if (pid == 0) {
    // The middle process exits at once, so the program is adopted by init
    // (or by this process where it reaps the orphans of unit code) and
    // reaped there.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        (void)!::write(wr.get(), &e, sizeof e);
      }
      ::_exit(0);
    }
    ResetSignalsForExec();
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    ::dup2(null.get(), 2);
    CloseOnExecFrom(3);
    ::execve(prog.c_str(), args.data(), environ);
    int e = errno;
    (void)!::write(wr.get(), &e, sizeof e);
    ::_exit(127);
  }
  NoteLetGo(pid);
  noting.unlock();
  wr.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when the program starts (close-on-exec) or gives the
  // error that stopped it.
  int e = 0;
  ssize_t n;
  do {
    n = ::read(rd.get(), &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof e))
    return base::Errorf(base::Code::kIO, "fork/exec {}: {}", prog, std::strerror(e));
  return {};
}

base::Status OpenURL(std::string_view url) {
#if defined(_WIN32)
  return StartDetached({"rundll32", "url.dll,FileProtocolHandler", std::string(url)});
#elif defined(__APPLE__)
  return StartDetached({"open", std::string(url)});
#else
  return StartDetached({"xdg-open", std::string(url)});
#endif
}

}  // namespace kelto::platform
