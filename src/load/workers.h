// The threads that run a run's streams, each with an io_context of its own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zandrel::load {

// Going away stops the contexts: every stream must be closed by then, and
// no stream object may outlive it (their sockets belong to the contexts).
class Workers {
 public:
  explicit Workers(std::size_t n);
  ~Workers() { end(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The i-th context, counted round the workers.
  boost::asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }

 private:
  static void runContext(boost::asio::io_context* c) { c->run(); }
  void end();

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace zandrel::load
