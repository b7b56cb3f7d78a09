/*
 * Limits how many connections are open in all and per peer, making room by displacing the longest
 * idle one. admit adds a row and hands out a ConnectionSlot, through which the connection reports
 * busy and idle and finally gives the row back. Rows and counters change under mu_, while a
 * displaced connection's socket is cancelled on its own strand. A displaced row leaves the open
 * count at once but stays listed until its slot is released.
 */
#include "server/connection_table.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>

namespace zandrel::server {

// IPv6 addresses share one key per /64, as a single host can use many addresses within it:
// 2001:db8:1:2::5 gives "/64 20010db800010002". Link-local addresses keep their full text, and an
// IPv4-mapped address shares the key of its plain IPv4 form.
std::string peerShareKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  if (v6.is_link_local()) return v6.to_string();
  auto bytes = v6.to_bytes();
  std::string key = "/64 ";
  char hex[3];
  for (std::size_t i = 0; i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    key += hex;
  }
  return key;
}

std::string peerShareKey(std::string_view endpoint_text) {
  std::string_view host = endpoint_text;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::string(endpoint_text);
  return peerShareKey(address);
}

void ConnectionCloser::cancel() {
  if (socket_ == nullptr) return;
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

void displace(std::shared_ptr<ConnectionCloser> closer) {
  // The handler owns the closer, so it is alive when the strand runs it; the
  // socket behind it is detached on that strand before it goes.
  boost::asio::any_io_executor strand = closer->strand();
  // The executor is copied out beforehand because closer->strand() within this call could be
  // evaluated after the capture has emptied closer.
  boost::asio::post(strand, [closer = std::move(closer)] { closer->cancel(); });
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : table_(other.table_),
      row_(other.row_),
      closer_(std::move(other.closer_)),
      refusal_(other.refusal_) {
  // A null table_ marks the moved-from slot as empty, so its release does nothing and the row is
  // given back once.
  other.table_ = nullptr;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = other.table_;
    row_ = other.row_;
    closer_ = std::move(other.closer_);
    refusal_ = other.refusal_;
    other.table_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::attach(boost::asio::ip::tcp::socket* socket) {
  if (closer_) closer_->attach(socket);
}

bool ConnectionSlot::markBusy() {
  if (table_ == nullptr || refusal_) return true;
  return table_->markBusy(row_);
}

void ConnectionSlot::markIdle() {
  if (table_ != nullptr && !refusal_) table_->markIdle(row_);
}

void ConnectionSlot::release() {
  if (table_ == nullptr) return;
  if (closer_) closer_->detach();
  table_->release(row_, refusal_);
  table_ = nullptr;
  closer_.reset();
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& peer,
                                                  boost::asio::any_io_executor strand) {
  Admission out;
  auto closer = std::make_shared<ConnectionCloser>(std::move(strand));
  Instant now = clock_.now();
  MutexLock lock(mu_);
  int share = static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [&](const Row& r) {
    return !r.displaced && r.peer == peer;
  }));
  auto victim = rows_.end();
  // A peer at its share can displace only its own idle connection, not another peer's; with none
  // idle, admit returns without taking a place.
  if (share >= per_peer_) {
    victim = longestIdleLocked(&peer);
    if (victim == rows_.end()) return out;
  } else if (open_ >= ceiling_) {
    victim = longestIdleLocked(nullptr);
    if (victim == rows_.end()) return out;
  }
  if (victim != rows_.end()) {
    // One leaves and one enters, so open_ ends where it began, say 100, 99, 100. The victim's row
    // stays because its slot still holds the iterator.
    victim->displaced = true;
    --open_;
    out.displaced = victim->closer;
  }
  rows_.push_back(Row{peer, closer, now, false, false});
  ++open_;
  peak_ = std::max(peak_, static_cast<int>(rows_.size()) + refusing_);
  out.slot = ConnectionSlot(this, std::prev(rows_.end()), std::move(closer));
  return out;
}

ConnectionSlot ConnectionTable::acquireRefusal() {
  MutexLock lock(mu_);
  ++refusing_;
  peak_ = std::max(peak_, static_cast<int>(rows_.size()) + refusing_);
  return ConnectionSlot(this);
}

int ConnectionTable::open() const {
  MutexLock lock(mu_);
  return open_;
}

bool ConnectionTable::markBusy(std::list<Row>::iterator row) {
  MutexLock lock(mu_);
  // This check and the choice of a victim both run under mu_: either the connection turns busy
  // first and is passed over, or it was displaced first and must end even though a byte has
  // arrived.
  if (row->displaced) return false;
  row->busy = true;
  return true;
}

void ConnectionTable::markIdle(std::list<Row>::iterator row) {
  Instant now = clock_.now();
  MutexLock lock(mu_);
  row->busy = false;
  row->idle_since = now;
}

std::list<ConnectionTable::Row>::iterator ConnectionTable::longestIdleLocked(
    const std::string* peer) {
  auto best = rows_.end();
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->busy || it->displaced || (peer != nullptr && it->peer != *peer)) continue;
    if (best == rows_.end() || it->idle_since.mono_ns < best->idle_since.mono_ns) best = it;
  }
  return best;
}

void ConnectionTable::release(std::list<Row>::iterator row, bool refusal) {
  bool trim = false;
  {
    MutexLock lock(mu_);
    if (refusal) {
      --refusing_;
    } else {
      // admit already lowered open_ for a displaced row; lowering it again would let too many
      // connections in.
      if (!row->displaced) --open_;
      rows_.erase(row);
    }
    // The flag carries the decision out of the locked block, so malloc_trim runs without holding
    // up other connections. A peak below the threshold is kept and goes on counting.
    if (rows_.empty() && refusing_ == 0 && peak_ >= trim_after_peak_) {
      peak_ = 0;
      trim = true;
    }
  }
#if defined(__GLIBC__)
  // glibc keeps the freed buffers of a burst of connections in its arenas;
  // musl hands them back by itself.
  if (trim) ::malloc_trim(0);
#else
  (void)trim;
#endif
}

}  // namespace zandrel::server
