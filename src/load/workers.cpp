/*
 * Runs each io_context on one thread of its own; a work guard keeps run() from returning while the
 * context has nothing to do.
 */
#include "load/workers.h"

namespace zandrel::load {

namespace asio = boost::asio;

Workers::Workers(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
  }
  try {
    for (auto& c : contexts_) threads_.emplace_back(runContext, c.get());
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a thread that is
    // still joinable would terminate the process.
    end();
    throw;
  }
}

void Workers::end() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace zandrel::load
