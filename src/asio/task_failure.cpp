/*
 * Turns the exception that ended a task into one log line, or into silence. ReportFailure filters
 * with isPeerEnding(), builds the text with failureText() and hands the line to its sink or to
 * standard error.
 */
#include "asio/task_failure.h"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

namespace zandrel {

namespace asio = boost::asio;

std::string lowerFirst(std::string s) {
  // Changes ASCII capitals only, whatever the locale; empty text passes through.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return lowerFirst(x.code().message());
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool isPeerEnding(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    const auto& ec = x.code();
    // operation_aborted is what Asio reports for cancelled operations.
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::not_connected || ec == asio::error::eof ||
           ec == asio::error::timed_out || ec == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void writeStandardError(std::string line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // write() may accept only part of the line, so the rest is retried from done.
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ReportFailure::operator()(std::exception_ptr e) const {
  // A null pointer means that the task ended normally.
  if (!e || (quiet_peer_endings && isPeerEnding(e))) return;
  std::string line = who + ": " + failureText(e) + "\n";
  if (sink) {
    sink(std::move(line));
  } else {
    writeStandardError(std::move(line));
  }
}

}  // namespace zandrel
