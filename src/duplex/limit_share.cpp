#include "duplex/limit_share.h"

#include <algorithm>
#include <cmath>

namespace zandrel::duplex {

namespace {

// A cumulative counter's growth in seconds; 0 when it went back (a reset).
double grownSeconds(std::uint64_t before, std::uint64_t after) {
  return after > before ? static_cast<double>(after - before) / 1e6 : 0.0;
}

double thousandths(double v) { return std::round(v * 1000) / 1000; }

// A sender with a window in flight is never silent for longer than the
// round trip: one that was, at a reading, was not sending.
bool silentSender(const TcpCounters& c) {
  return c.last_data_recv_ms >= kSilentSenderMs && static_cast<double>(c.last_data_recv_ms) * 1000 > c.rcv_rtt_us;
}

}  // namespace

void LimitTally::addSending(const TcpCounters& before, const TcpCounters& after, double wall_s,
                            bool host_starved) {
  if (!(wall_s > 0)) return;
  // The kernel's clock and ours differ a little: no part exceeds the whole.
  const double busy = std::min(grownSeconds(before.busy_us, after.busy_us), wall_s);
  double rwnd = grownSeconds(before.rwnd_limited_us, after.rwnd_limited_us);
  double sndbuf = grownSeconds(before.sndbuf_limited_us, after.sndbuf_limited_us);
  if (rwnd + sndbuf > busy) {
    const double scale = busy / (rwnd + sndbuf);
    rwnd *= scale;
    sndbuf *= scale;
  }
  client_ += rwnd;
  host_ += sndbuf + (wall_s - busy);
  const double congestion = busy - rwnd - sndbuf;
  // The part of the congestion time the path's own rate accounts for.
  double carried = 1;
  if (after.local_peer) {
    carried = 0;
  } else if (const auto path = std::max(before.delivery_rate, after.delivery_rate);
             path > 0 && after.bytes_acked > before.bytes_acked && busy > 0) {
    // One rate sample is noisy, and low right after a stall: the higher of
    // the two readings' is the path's.
    const double rate = static_cast<double>(after.bytes_acked - before.bytes_acked) / busy;
    carried = std::min(1.0, rate / static_cast<double>(path));
  }
  link_ += congestion * carried;
  (host_starved ? host_ : client_) += congestion * (1 - carried);
  round_ = std::max(round_, wall_s);
}

void LimitTally::addReceiving(const TcpCounters& before, const TcpCounters& after, double wall_s,
                              bool host_starved) {
  if (!(wall_s > 0)) return;
  round_ = std::max(round_, wall_s);
  double& cpu = host_starved ? host_ : client_;
  const bool silent = silentSender(before) || silentSender(after);
  const bool queued = after.min_rtt_us > 0 && after.rcv_rtt_us >= kQueuedRttFactor * after.min_rtt_us &&
                      after.rcv_rtt_us >= after.min_rtt_us + kQueuedRttMarginUs;
  if (after.has_rcv_wnd && after.unread_bytes > after.rcv_wnd) {
    host_ += wall_s;
  } else if (after.bytes_received <= before.bytes_received) {
    unknown_ += wall_s;
  } else if (after.local_peer || silent) {
    cpu += wall_s;
  } else if (after.ooo_packets != before.ooo_packets || queued) {
    link_ += wall_s;
  } else {
    client_ += wall_s;
  }
}

void LimitTally::endRound() {
  seconds_ += round_;
  round_ = 0;
}

std::optional<records::LimitShares> LimitTally::shares(double min_seconds) const {
  const double total = link_ + client_ + host_ + unknown_;
  if (seconds_ < min_seconds || !(total > 0)) return std::nullopt;
  records::LimitShares s;
  s.link = thousandths(link_ / total);
  s.client = thousandths(client_ / total);
  s.host = thousandths(host_ / total);
  const double top = std::max({link_, client_, host_});
  // Ties go to unknown first, then link, client and host.
  if (unknown_ >= top) s.verdict = "unknown";
  else if (top == link_) s.verdict = "link";
  else if (top == client_) s.verdict = "client";
  else s.verdict = "host";
  return s;
}

}  // namespace zandrel::duplex
