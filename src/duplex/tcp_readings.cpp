/*
 * Reads a socket's TCP_INFO into one reading, passes readings between threads through
 * mutex-guarded cells, and keeps a board of the enrolled streams. A collect() takes what the cells
 * hold, pairs it with what the previous collect() saw, then asks the streams for new readings, so
 * its figures are those published before the call. aggregateRtt() reduces such a list to medians
 * and a minimum. An enrollment ties an entry's life to its owner through a key.
 */
#include "duplex/tcp_readings.h"

// The kernel's own tcp_info: the C library's copy may lack tcpi_min_rtt.
#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

namespace zandrel::duplex {

namespace {

// The kernel starts tcpi_min_rtt at ~0 until it has a sample.
constexpr std::uint32_t kNoMinRtt = ~std::uint32_t{0};

// Rounds to whole tenths before the last division: 12345 us is 123.45 tenths, rounded to 123,
// giving 12.3 ms.
std::optional<double> tenthsOfMs(double us) { return std::round(us / 100) / 10; }

std::optional<double> median(std::vector<std::uint32_t> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  // An even count takes the mean of the middle two: 10000 and 20000 us give 15.0 ms. The cast to
  // double keeps the sum from overflowing 32 bits.
  const double us = v.size() % 2 ? v[mid] : (static_cast<double>(v[mid - 1]) + v[mid]) / 2;
  return tenthsOfMs(us);
}

// tcpi_rcv_wnd (Linux 6.7 on) follows tcpi_snd_wnd, the last field the
// C headers here know; kept apart so that a newer kernel's fields fit.
constexpr std::size_t kRcvWndOffset = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(std::uint32_t);

// A field of the kernel's answer, when the answer reaches that far.
template <typename T>
bool field(const unsigned char* buf, socklen_t len, std::size_t offset, T* out) {
  // A field that is only partly covered counts as absent, and *out keeps its old value. The copy
  // by memcpy needs no alignment at the offset.
  if (offset + sizeof(T) > len) return false;
  std::memcpy(out, buf + offset, sizeof(T));
  return true;
}

}  // namespace

TcpReading readTcp(int fd, bool receiving) {
  // Room beyond this header's tcp_info for the kernel's newer fields.
  alignas(tcp_info) unsigned char buf[sizeof(tcp_info) + 64] = {};
  // The kernel lowers this to the number of bytes it filled in, which field() then checks against.
  socklen_t len = sizeof buf;
  TcpReading r;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, buf, &len) != 0) return r;
  TcpRtt& rtt = r.rtt;
  TcpCounters& c = r.counters;
  field(buf, len, offsetof(tcp_info, tcpi_rtt), &rtt.rtt_us);
  field(buf, len, offsetof(tcp_info, tcpi_rcv_rtt), &rtt.rcv_rtt_us);
  // The "no sample yet" mark becomes 0; left as it is, it would pass for an RTT of over an hour.
  if (field(buf, len, offsetof(tcp_info, tcpi_min_rtt), &rtt.min_rtt_us) && rtt.min_rtt_us == kNoMinRtt)
    rtt.min_rtt_us = 0;
  field(buf, len, offsetof(tcp_info, tcpi_busy_time), &c.busy_us);
  field(buf, len, offsetof(tcp_info, tcpi_rwnd_limited), &c.rwnd_limited_us);
  field(buf, len, offsetof(tcp_info, tcpi_sndbuf_limited), &c.sndbuf_limited_us);
  field(buf, len, offsetof(tcp_info, tcpi_bytes_received), &c.bytes_received);
  field(buf, len, offsetof(tcp_info, tcpi_rcv_ooopack), &c.ooo_packets);
  // The flag tells a window of 0 bytes from a kernel that does not report the window.
  c.has_rcv_wnd = field(buf, len, kRcvWndOffset, &c.rcv_wnd);
  field(buf, len, offsetof(tcp_info, tcpi_last_data_recv), &c.last_data_recv_ms);
  field(buf, len, offsetof(tcp_info, tcpi_bytes_acked), &c.bytes_acked);
  field(buf, len, offsetof(tcp_info, tcpi_delivery_rate), &c.delivery_rate);
  // Copied after the mark above is cleared, so the counters hold the same 0 for "none".
  c.rcv_rtt_us = rtt.rcv_rtt_us;
  c.min_rtt_us = rtt.min_rtt_us;
  if (receiving) {
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) == 0 && unread > 0) c.unread_bytes = static_cast<std::uint32_t>(unread);
  }
  return r;
}

TcpRtt readTcpRtt(int fd) { return readTcp(fd, false).rtt; }

// Replaces the RTT figures and leaves the counters and at_ns of the last full reading in place.
void ReadingCell::publish(const TcpRtt& r) {
  MutexLock lock(mu_);
  last_.rtt = r;
}

void ReadingCell::publishReading(const TcpReading& r) {
  MutexLock lock(mu_);
  last_ = r;
}

TcpRtt ReadingCell::read() const {
  MutexLock lock(mu_);
  return last_.rtt;
}

TcpReading ReadingCell::reading() const {
  MutexLock lock(mu_);
  return last_;
}

// A stream that runs both ways gives a value to both medians. Zeros are left out, since they mean
// no estimate and would pull the medians down; in idle, 0 stands for nothing found yet.
RttFigures aggregateRtt(const std::vector<StreamReadings>& streams) {
  std::vector<std::uint32_t> down, up;
  std::uint32_t idle = 0;
  for (const StreamReadings& s : streams) {
    if (s.download && s.rtt.rtt_us > 0) down.push_back(s.rtt.rtt_us);
    if (s.upload && s.rtt.rcv_rtt_us > 0) up.push_back(s.rtt.rcv_rtt_us);
    if (s.rtt.min_rtt_us > 0 && (idle == 0 || s.rtt.min_rtt_us < idle)) idle = s.rtt.min_rtt_us;
  }
  RttFigures f;
  f.download_ms = median(std::move(down));
  f.upload_ms = median(std::move(up));
  if (idle > 0) f.idle_ms = tenthsOfMs(idle);
  return f;
}

ReadingBoard::Enrollment ReadingBoard::enroll(std::string session_id, bool download, bool upload,
                                              std::shared_ptr<ReadingCell> cell, Refresh refresh) {
  MutexLock lock(mu_);
  // Keys count up and are not reused on removal, so they still name their entry after remove() has
  // moved it to another position.
  const std::uint64_t key = next_key_++;
  entries_.push_back(
      Entry{key, std::move(session_id), download, upload, std::move(cell), std::move(refresh), {}});
  return Enrollment(this, key);
}

// The first call for a stream hands out an empty "before" with at_ns 0. The refresh functions are
// copied out under the lock, so they can run after it even if their entry is removed meanwhile.
std::vector<StreamReadings> ReadingBoard::collect(std::string_view session_id) {
  std::vector<StreamReadings> out;
  std::vector<Refresh> ask;
  {
    MutexLock lock(mu_);
    for (Entry& e : entries_) {
      if (e.session_id != session_id) continue;
      TcpReading now = e.cell->reading();
      out.push_back(StreamReadings{e.download, e.upload, now.rtt, e.seen, now});
      // Must follow the push_back above, which hands out the old value as the reading before this
      // one.
      e.seen = now;
      if (e.refresh) ask.push_back(e.refresh);
    }
  }
  for (const Refresh& r : ask) r();
  return out;
}

std::size_t ReadingBoard::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void ReadingBoard::remove(std::uint64_t key) {
  // Declared before the lock and so destroyed after it: the entry's cell and refresh may run
  // destructors of their captures, which must not happen under the mutex.
  Entry gone;  // released after the lock
  MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [key](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return;
  gone = std::move(*it);
  // The test avoids moving the last entry onto itself.
  if (it != entries_.end() - 1) *it = std::move(entries_.back());  // order does not matter
  entries_.pop_back();
}

ReadingBoard::Enrollment& ReadingBoard::Enrollment::operator=(Enrollment&& o) noexcept {
  if (this != &o) {
    // Gives up the entry held so far; overwriting the key first would leave that entry on the
    // board for good.
    reset();
    board_ = o.board_;
    key_ = o.key_;
    o.board_ = nullptr;
  }
  return *this;
}

// Clearing the pointer makes a second reset(), or the destructor after it, do nothing.
void ReadingBoard::Enrollment::reset() {
  if (board_) board_->remove(key_);
  board_ = nullptr;
}

}  // namespace zandrel::duplex
