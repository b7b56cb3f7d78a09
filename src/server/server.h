// The HTTP front end: owns the configuration, the route table, the session
// manager and the resource sampler for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "cfg/config.h"

namespace zandrel::server {

class Server {
 public:
  explicit Server(cfg::Config config = cfg::Config{"8764"});
  ~Server();

  // Prints the listening line, then serves until the listener fails; returns
  // that failure's text (empty if serving ended without one).
  std::string listenAndServe();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::server
