// sendfile() onto a socket without SIGPIPE: a peer that has gone away makes
// the call fail with EPIPE, as send() with MSG_NOSIGNAL does, instead of
// ending the process.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zandrel::duplex {

// As sendfile(2); errno is kept. The calling thread's signal mask is the
// same afterwards, and a SIGPIPE that was pending before stays pending.
ssize_t sendfileNoSignal(int socket, int file, off_t* offset, std::size_t count);

}  // namespace zandrel::duplex
