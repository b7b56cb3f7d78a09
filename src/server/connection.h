// One HTTP/1.1 connection: its requests one after another, or, after an
// upgrade on the stream path, the stream that takes it over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cfg/limits.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "duplex/manager.h"
#include "server/router.h"

namespace zandrel::server {

struct ConnectionLimits {
  Duration header = limits::kHttpHeaderTime;           // to read one request's header
  Duration idle = limits::kHttpIdleTime;               // between kept-alive requests
  Duration body = limits::kHttpBodyTime;               // to read a body, and to drain one
  Duration write_stall = limits::kHttpWriteStallTime;  // a reply write without progress
};

class HttpConnectionCount;

// A place among the connections in their HTTP phase; given back when
// released or destroyed. An empty slot holds no place.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(other.count_), refusal_(other.refusal_) {
    other.count_ = nullptr;
  }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

  explicit operator bool() const { return count_ != nullptr; }
  void release();

 private:
  friend class HttpConnectionCount;
  ConnectionSlot(HttpConnectionCount* count, bool refusal) : count_(count), refusal_(refusal) {}
  HttpConnectionCount* count_ = nullptr;
  bool refusal_ = false;
};

// The connections open in their HTTP phase, up to a ceiling, and those
// being refused for want of a place. A connection upgraded to a stream gives
// its place back at the upgrade. When the last connection of either kind is
// gone after at least trim_after_peak were open at once, the heap's free
// memory is handed back to the system where the C library can. Safe from
// any thread; must outlive its slots.
class HttpConnectionCount {
 public:
  HttpConnectionCount(int ceiling, int trim_after_peak)
      : ceiling_(ceiling), trim_after_peak_(trim_after_peak) {}

  // A slot, or an empty one when the ceiling is reached.
  ConnectionSlot tryAcquire();
  // A slot for a connection being refused; it takes no place.
  ConnectionSlot acquireRefusal();
  int open() const;

 private:
  friend class ConnectionSlot;
  void release(bool refusal);

  const int ceiling_;
  const int trim_after_peak_;
  mutable Mutex mu_;
  int open_ GUARDED_BY(mu_) = 0;
  int refusing_ GUARDED_BY(mu_) = 0;
  int peak_ GUARDED_BY(mu_) = 0;  // most of both at once since the last trim
};

// Runs on the socket's executor, which must be a strand. The router, the
// manager and the clock must outlive every connection. The slot is held
// while the connection speaks HTTP and released at an upgrade.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, duplex::Manager& manager,
                                             Clock& clock, ConnectionLimits limits,
                                             ConnectionSlot slot = {});

// Answers a connection that found the ceiling reached: 503 "server busy" in
// the plain-text form, then closes it within `linger`; the slot (from
// acquireRefusal, or empty) is held until then. The clock must outlive it.
boost::asio::awaitable<void> refuseBusy(boost::asio::ip::tcp::socket socket, Clock& clock,
                                        Duration linger, ConnectionSlot slot = {});

}  // namespace zandrel::server
