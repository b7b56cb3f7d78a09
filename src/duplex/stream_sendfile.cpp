#include "duplex/stream_sendfile.h"

#include <signal.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <ctime>

namespace zandrel::duplex {

ssize_t sendfileNoSignal(int socket, int file, off_t* offset, std::size_t count) {
  // The SIGPIPE of a failed socket write goes to the writing thread: block
  // it here for the call, and take it back if this call raised it.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);

  ssize_t n = ::sendfile(socket, file, offset, count);
  const int saved = errno;

  // A call that sent part of its bytes before the peer went away returns
  // that count and has raised SIGPIPE all the same: look, don't guess.
  if (!was_pending) {
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

}  // namespace zandrel::duplex
