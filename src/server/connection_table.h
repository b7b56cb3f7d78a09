// The connections open in their HTTP phase, up to a ceiling in all and a
// share per peer. When no place is free, a newcomer takes the place of the
// connection that has been idle longest (waiting for its first request or
// for its next kept-alive one); only when every place holds a request in
// progress is it refused. A connection upgraded to a stream or an echo
// socket leaves the table, so it is never displaced.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/mutex.h"

namespace zandrel::server {

// The peer a share is counted for: an IPv4 address (an IPv4-mapped IPv6
// one included) or a link-local IPv6 address as it is; any other IPv6
// address by its /64 prefix, which one device may fill with addresses of
// its own choosing.
std::string peerShareKey(const boost::asio::ip::address& address);
// The same for an endpoint's text ("host:port", an IPv6 host in brackets);
// a text that is no address is its own key.
std::string peerShareKey(std::string_view endpoint_text);

// Closes a connection chosen to give way, from the connection's own strand.
// Every member runs on that strand only.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  const boost::asio::any_io_executor& strand() const { return strand_; }
  // The socket whose waiting reads a displacement cancels; it must stay
  // alive until detach().
  void attach(boost::asio::ip::tcp::socket* socket) { socket_ = socket; }
  void detach() { socket_ = nullptr; }
  // Cancels what the attached socket waits for, if one is attached.
  void cancel();

 private:
  const boost::asio::any_io_executor strand_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
};

class ConnectionTable;

// One connection's entry in the table.
struct ConnectionRow {
  std::string peer;
  std::shared_ptr<ConnectionCloser> closer;
  Instant idle_since;       // when it last became idle (its accept, at first)
  bool busy = false;        // a request in progress
  bool displaced = false;   // gave its place to a newcomer; ends at its next step
};

// A place in the table, or the mark of a connection being refused (which
// takes no place); given back when released or destroyed. An empty slot
// holds nothing and its calls do nothing. Used on its connection's strand.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

  explicit operator bool() const { return table_ != nullptr; }
  // The connection's socket, cancelled if the connection is displaced while
  // idle; attached until release().
  void attach(boost::asio::ip::tcp::socket* socket);
  // A request has begun. False when the connection has been displaced: it
  // must end without serving it.
  bool markBusy();
  // The connection waits for its next request; it may be displaced from now.
  void markIdle();
  void release();

 private:
  friend class ConnectionTable;
  using Row = ConnectionRow;
  ConnectionSlot(ConnectionTable* table, std::list<Row>::iterator row,
                 std::shared_ptr<ConnectionCloser> closer)
      : table_(table), row_(row), closer_(std::move(closer)) {}
  explicit ConnectionSlot(ConnectionTable* table) : table_(table), refusal_(true) {}

  ConnectionTable* table_ = nullptr;
  std::list<Row>::iterator row_{};
  std::shared_ptr<ConnectionCloser> closer_;
  bool refusal_ = false;
};

// Safe from any thread; must outlive its slots. When the last connection
// (refused ones included) is gone after at least trim_after_peak were open at
// once, the heap's free memory is handed back to the system where the C
// library can.
class ConnectionTable {
 public:
  ConnectionTable(Clock& clock, int ceiling, int per_peer, int trim_after_peak)
      : clock_(clock), ceiling_(ceiling), per_peer_(per_peer), trim_after_peak_(trim_after_peak) {}

  struct Admission {
    ConnectionSlot slot;  // empty: refuse the newcomer
    // The connection that gave way, to be cancelled on its strand
    // (displace()); null when none did.
    std::shared_ptr<ConnectionCloser> displaced;
  };
  // A place for a connection from `peer` (peerShareKey) whose strand is
  // `strand`. When the peer holds its share, its own longest-idle
  // connection gives way; else, when the table is full, the longest-idle of
  // all. The slot is empty when no connection that would have to give way
  // is idle.
  Admission admit(const std::string& peer, boost::asio::any_io_executor strand);
  // A slot for a connection being refused; it takes no place.
  ConnectionSlot acquireRefusal();
  // Connections holding a place.
  int open() const;

 private:
  friend class ConnectionSlot;
  using Row = ConnectionRow;
  bool markBusy(std::list<Row>::iterator row);
  void markIdle(std::list<Row>::iterator row);
  void release(std::list<Row>::iterator row, bool refusal);
  // The idle row with the oldest idle_since, among the peer's rows when
  // `peer` is given; end() when none.
  std::list<Row>::iterator longestIdleLocked(const std::string* peer) REQUIRES(mu_);

  Clock& clock_;
  const int ceiling_;
  const int per_peer_;
  const int trim_after_peak_;
  mutable Mutex mu_;
  std::list<Row> rows_ GUARDED_BY(mu_);  // every connection with a slot, displaced ones too
  int open_ GUARDED_BY(mu_) = 0;         // rows not displaced
  int refusing_ GUARDED_BY(mu_) = 0;
  int peak_ GUARDED_BY(mu_) = 0;  // most rows and refusals at once since the last trim
};

// Posts the cancellation to the displaced connection's strand.
void displace(std::shared_ptr<ConnectionCloser> closer);

}  // namespace zandrel::server
