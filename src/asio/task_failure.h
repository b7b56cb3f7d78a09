// How a task that ended by an exception is reported. Every task started on
// its own (co_spawn) has a ReportFailure as its completion handler, so that
// no failure vanishes and each one is a single log line.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace zandrel {

// The text with its first letter in lower case, as a system error's
// message reads inside a log line.
std::string lowerFirst(std::string s);

// The text of what ended a task: a system error's message with its first
// letter in lower case, what() of any other std::exception, "unknown
// failure" for anything else.
std::string failureText(const std::exception_ptr& e);

// The exception is a system error that is part of a LAN's life: the peer
// closed or reset the connection, it timed out, or the operation was
// cancelled.
bool isPeerEnding(const std::exception_ptr& e);

// Takes one whole line, its line feed included. Called on the task's
// thread.
using FailureSink = std::function<void(std::string line)>;

// Writes the line to standard error at once (one write).
void writeStandardError(std::string line);

// The completion handler of a task started on its own: when the task ended
// by an exception, writes "<who>: <text>\n" (text as failureText) to the
// sink, standard error when none is given; reports nothing when it ended
// normally, or by a peer ending while quiet_peer_endings is set.
struct ReportFailure {
  explicit ReportFailure(std::string who_text, FailureSink to = {}, bool quiet = false)
      : who(std::move(who_text)), sink(std::move(to)), quiet_peer_endings(quiet) {}

  std::string who;
  FailureSink sink;
  bool quiet_peer_endings;

  void operator()(std::exception_ptr e) const;
  // For tasks that return a value, which is dropped.
  template <class Result>
  void operator()(std::exception_ptr e, const Result&) const {
    (*this)(std::move(e));
  }
};

}  // namespace zandrel
