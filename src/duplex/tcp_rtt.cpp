/*
 * Reads round-trip times from TCP_INFO, hands them between threads through a cell of atomics, and
 * reduces a session's streams to two medians and a minimum. The board links each session to its
 * streams' cells: collect() copies the current figures under the mutex, then calls the refresh
 * functions with the mutex released. Enrollments carry a key by which remove() finds their entry.
 */
#include "duplex/tcp_rtt.h"

// The kernel's own tcp_info: the C library's copy may lack tcpi_min_rtt.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace zandrel::duplex {

namespace {

// The kernel starts tcpi_min_rtt at ~0 until it has a sample.
constexpr std::uint32_t kNoMinRtt = ~std::uint32_t{0};

// Works in tenths so that one decimal is left: 20460 us becomes 204.6, then 205, then 20.5 ms.
std::optional<double> tenthsOfMs(double us) { return std::round(us / 100) / 10; }

// Takes its vector by value because it sorts it; no samples give an empty result rather than 0.
std::optional<double> median(std::vector<std::uint32_t> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  const double us = v.size() % 2 ? v[mid] : (static_cast<double>(v[mid - 1]) + v[mid]) / 2;
  return tenthsOfMs(us);
}

}  // namespace

TcpRtt readTcpRtt(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  TcpRtt r;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return r;
  // After the call, len is how much the kernel wrote. A field counts only when all of it lies
  // within that, so an older kernel's shorter answer leaves the figure at 0.
  auto has = [len](std::size_t offset, std::size_t size) { return offset + size <= len; };
  if (has(offsetof(tcp_info, tcpi_rtt), sizeof info.tcpi_rtt)) r.rtt_us = info.tcpi_rtt;
  if (has(offsetof(tcp_info, tcpi_rcv_rtt), sizeof info.tcpi_rcv_rtt)) r.rcv_rtt_us = info.tcpi_rcv_rtt;
  if (has(offsetof(tcp_info, tcpi_min_rtt), sizeof info.tcpi_min_rtt) &&
      info.tcpi_min_rtt != kNoMinRtt)
    r.min_rtt_us = info.tcpi_min_rtt;
  return r;
}

// Each figure is atomic by itself, not the three together: a read during a publish may mix old and
// new figures. Relaxed order is enough, as no other data is handed over through them.
void RttCell::publish(const TcpRtt& r) {
  rtt_us_.store(r.rtt_us, std::memory_order_relaxed);
  rcv_rtt_us_.store(r.rcv_rtt_us, std::memory_order_relaxed);
  min_rtt_us_.store(r.min_rtt_us, std::memory_order_relaxed);
}

TcpRtt RttCell::read() const {
  return TcpRtt{rtt_us_.load(std::memory_order_relaxed),
                rcv_rtt_us_.load(std::memory_order_relaxed),
                min_rtt_us_.load(std::memory_order_relaxed)};
}

RttFigures aggregateRtt(const std::vector<StreamRtt>& streams) {
  std::vector<std::uint32_t> down, up;
  std::uint32_t idle = 0;
  for (const StreamRtt& s : streams) {
    if (s.download && s.rtt.rtt_us > 0) down.push_back(s.rtt.rtt_us);
    if (s.upload && s.rtt.rcv_rtt_us > 0) up.push_back(s.rtt.rcv_rtt_us);
    // The smallest nonzero minimum wins, whatever the stream's directions; idle == 0 lets the
    // first one in.
    if (s.rtt.min_rtt_us > 0 && (idle == 0 || s.rtt.min_rtt_us < idle)) idle = s.rtt.min_rtt_us;
  }
  RttFigures f;
  f.download_ms = median(std::move(down));
  f.upload_ms = median(std::move(up));
  if (idle > 0) f.idle_ms = tenthsOfMs(idle);
  return f;
}

RttBoard::Enrollment RttBoard::enroll(std::string session_id, bool download, bool upload,
                                      std::shared_ptr<RttCell> cell, Refresh refresh) {
  MutexLock lock(mu_);
  // Taken under the lock, so two streams enrolling at once get different keys.
  const std::uint64_t key = next_key_++;
  entries_.push_back(
      Entry{key, std::move(session_id), download, upload, std::move(cell), std::move(refresh)});
  return Enrollment(this, key);
}

// An unknown session gives an empty list. Entries without a refresh still report their figures but
// are not asked for new ones.
std::vector<StreamRtt> RttBoard::collect(std::string_view session_id) {
  std::vector<StreamRtt> out;
  std::vector<Refresh> ask;
  {
    MutexLock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.session_id != session_id) continue;
      out.push_back(StreamRtt{e.download, e.upload, e.cell->read()});
      if (e.refresh) ask.push_back(e.refresh);
    }
  }
  // With the mutex released, a refresh may itself enroll or drop a stream without deadlock.
  for (const Refresh& r : ask) r();
  return out;
}

std::size_t RttBoard::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void RttBoard::remove(std::uint64_t key) {
  // Locals are destroyed in reverse order, so the lock goes first and the entry's captures are
  // freed outside it.
  Entry gone;  // released after the lock
  MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [key](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return;
  gone = std::move(*it);
  // Fills the gap with the last entry, which spares shifting the rest; when the entry is itself
  // the last, there is nothing to move.
  if (it != entries_.end() - 1) *it = std::move(entries_.back());  // order does not matter
  entries_.pop_back();
}

RttBoard::Enrollment& RttBoard::Enrollment::operator=(Enrollment&& o) noexcept {
  if (this != &o) {
    reset();
    board_ = o.board_;
    key_ = o.key_;
    // The source lets go of the key, so that its destructor does not remove the entry now held
    // here.
    o.board_ = nullptr;
  }
  return *this;
}

// Does nothing on a default-made or moved-from enrollment, whose board is null.
void RttBoard::Enrollment::reset() {
  if (board_) board_->remove(key_);
  board_ = nullptr;
}

}  // namespace zandrel::duplex
