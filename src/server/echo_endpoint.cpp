/*
 * Hands out a bounded number of echo places and runs the WebSocket that holds each one.
 * checkEchoRequest validates the upgrade and reserves a place; runEcho binds its socket to that
 * place, sends the handshake and echoes until an error, a close or a displacement. The table's
 * mutex guards the list of places and the record of who gave way, while the socket pointer and the
 * cancelled flag belong to the connection's strand. That is why reserve() posts a cancellation to
 * the strand instead of touching another connection's socket.
 */
#include "server/echo_endpoint.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <list>
#include <map>

#include "asio/tuple_token.h"
#include "common/mutex.h"
#include "http/reply.h"
#include "server/connection_table.h"
#include "ws/handshake.h"
#include "ws/message_reader.h"

namespace zandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Writes all of `bytes`; false on failure or when the write takes longer
// than `limit`.
asio::awaitable<bool> writeWithin(beast::tcp_stream& stream, std::string_view bytes,
                                  std::chrono::steady_clock::duration limit) {
  // Set once for the whole write, so a peer that takes the bytes in small pieces does not extend
  // the limit.
  stream.expires_after(limit);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return !ec;
}

}  // namespace

// Shared by the EchoSockets copies and by each place, so a place can still take the mutex after
// the last EchoSockets is gone. The list owns nothing: a counted place removes itself in its
// destructor.
struct EchoPlace::Table {
  Table(std::int64_t max_places, std::int64_t share) : max(max_places), per_peer(share) {}
  const std::int64_t max;
  const std::int64_t per_peer;
  Mutex mu;
  std::list<EchoPlace*> places GUARDED_BY(mu);  // counted places, oldest first
};

EchoPlace::~EchoPlace() {
  Table& t = *table_;
  MutexLock lock(t.mu);
  if (counted_) t.places.remove(this);
}

bool EchoPlace::attach(asio::any_io_executor strand, tcp::socket* socket) {
  Table& t = *table_;
  MutexLock lock(t.mu);
  // A displacement that comes before attach() finds no strand to post to and leaves only this
  // flag. As both sides hold the mutex, either the flag is seen here or reserve() sees the strand.
  if (displaced_) return false;
  strand_ = std::move(strand);
  socket_ = socket;
  return true;
}

void EchoPlace::cancelOnStrand() {
  // Set even if nothing is waiting, because cancel() cannot recall a read that has already
  // completed; runEcho checks the flag after each read.
  cancelled_ = true;
  if (socket_ == nullptr) return;
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

EchoSockets::EchoSockets(std::int64_t max, std::int64_t per_peer)
    : table_(std::make_shared<EchoPlace::Table>(max, per_peer)) {}

std::int64_t EchoSockets::held() const {
  EchoPlace::Table& t = *table_;
  MutexLock lock(t.mu);
  return static_cast<std::int64_t>(t.places.size());
}

std::shared_ptr<EchoPlace> EchoSockets::reserve(const std::string& peer) const {
  // Declared outside the locked block, as is victim: a last reference dropped in this function
  // then runs ~EchoPlace after the mutex is released, and that destructor locks it again.
  std::shared_ptr<EchoPlace> place(new EchoPlace(table_, peer));
  std::shared_ptr<EchoPlace> victim;
  std::optional<asio::any_io_executor> victim_strand;
  {
    EchoPlace::Table& t = *table_;
    MutexLock lock(t.mu);
    std::list<EchoPlace*>& places = t.places;
    if (static_cast<std::int64_t>(places.size()) >= t.max) {
      std::map<std::string, std::int64_t> held;
      for (const EchoPlace* p : places) ++held[p->peer_];
      auto most = std::max_element(held.begin(), held.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      // With 4 places and a share of 2, if A holds 3 and B holds 1, a newcomer from B or C
      // displaces A's oldest, but one from A is refused. If A and B hold 2 each, nobody is above
      // the share and C is refused.
      if (held[peer] >= t.per_peer || most->second <= t.per_peer) {
        place->counted_ = false;
        return nullptr;
      }
      auto oldest = std::find_if(places.begin(), places.end(),
                                 [&](const EchoPlace* p) { return p->peer_ == most->first; });
      EchoPlace* gone = *oldest;
      places.erase(oldest);
      gone->counted_ = false;
      gone->displaced_ = true;
      victim_strand = gone->strand_;
      // The place lives while its socket does; the cancellation holds it.
      victim = gone->weak_from_this().lock();
    }
    places.push_back(place.get());
  }
  // victim is null when its last reference has already gone and its destructor is waiting for the
  // mutex. Without a strand the socket has not attached yet, and its attach() will return false.
  if (victim && victim_strand) {
    asio::post(*victim_strand, [victim = std::move(victim)] { victim->cancelOnStrand(); });
  }
  return place;
}

EchoUpgrade checkEchoRequest(const EchoSockets& sockets, const http::Request& req) {
  EchoUpgrade up;
  ws::UpgradeCheck check = ws::checkUpgrade(req);
  if (check.status != 0) {
    up.refusal = ws::upgradeRefusal(check.status);
    return up;
  }
  // Reserved only after the request has passed its checks, since reserving may displace another
  // peer's socket.
  up.slot = sockets.reserve(peerShareKey(req.peer));
  if (!up.slot) {
    http::writeError(up.refusal, 503, "too many echo sockets");
    return up;
  }
  up.accepted = true;
  up.handshake = ws::handshakeAnswer(check.accept);
  return up;
}

asio::awaitable<void> runEcho(tcp::socket socket, EchoUpgrade up, EchoLimits limits) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  bool closing = false;
  try {
    if (up.slot && !up.slot->attach(stream.get_executor(), &stream.socket())) {
      // Gave its place away before it began: nothing is sent.
    } else if (co_await writeWithin(stream, up.handshake, limits.idle)) {
      ws::MessageReader reader(limits.max_message);
      std::array<std::uint8_t, 4096> buf;
      std::string out;  // the replies to one read, sent as one write
      bool reading = true;
      while (reading) {
        // Set anew on each turn, because writeWithin leaves its own expiry on the stream.
        stream.expires_after(limits.idle);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
        std::span<const std::uint8_t> rest(buf.data(), n);
        out.clear();
        // One read can carry several frames; a close ends the loop and leaves the bytes after it
        // unhandled.
        while (!rest.empty() && reading) {
          ws::MessageReader::Step step = reader.consume(rest);
          rest = rest.subspan(step.used);
          switch (step.kind) {
            case ws::MessageReader::Kind::need_more:
              break;
            case ws::MessageReader::Kind::message:
              out += ws::dataFrame(step.opcode, step.payload);
              break;
            case ws::MessageReader::Kind::answer:
              out += step.answer.view();
              break;
            case ws::MessageReader::Kind::close:
              out += step.answer.view();
              // With no close frame to send, there is nothing to linger for.
              closing = !step.answer.empty();
              reading = false;
              break;
          }
        }
        if (!out.empty() && !co_await writeWithin(stream, out, limits.idle)) {
          closing = false;
          break;
        }
        // Looked at only after the bytes counted in n have been consumed and answered.
        if (ec) reading = false;
        // Gave its place away after this read had completed.
        if (up.slot && up.slot->cancelled()) {
          closing = false;
          break;
        }
      }
    }
    if (closing) {
      // Read on until the peer closes too, so that our close frame is not
      // lost to a reset over bytes we left unread.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // One deadline for the whole drain, not renewed per read, so a peer that keeps sending
      // cannot prolong it.
      stream.expires_after(limits.close_linger);
      std::array<char, 4096> sink;
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        (void)n;
        if (ec) break;
      }
    }
  } catch (...) {
    // Nothing is expected to throw; the socket is closed all the same.
  }
  // Must come before the stream goes out of scope: a cancellation already posted keeps the place
  // alive beyond this coroutine, and then finds a null socket instead of a dangling one.
  if (up.slot) up.slot->detach();
  stream.socket().close(ignored);
}

}  // namespace zandrel::server
