#include "server/server.h"

#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "cfg/limits.h"
#include "duplex/download_path.h"
#include "duplex/download_payload.h"
#include "duplex/host_cpu.h"
#include "duplex/manager.h"
#include "duplex/monitor.h"
#include "duplex/stream_endpoint.h"
#include "duplex/stream_turns.h"
#include "http/host_name.h"
#include "server/connection.h"
#include "server/duration_format.h"
#include "server/line_log.h"
#include "server/router.h"
#include "server/stream_threads.h"
#include "sysres/sampler.h"

namespace zandrel::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void writeStderr(std::string line) { LineLog::standardError().write(std::move(line)); }

// Errors after which accepting is worth another try.
bool isTransient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// The text of a listener's or acceptor's error. The errors a user meets at
// start-up and under descriptor pressure read the same whatever the C
// library (musl words them otherwise); the rest as the C library says.
std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case EADDRINUSE: return "address already in use";
      case EADDRNOTAVAIL: return "cannot assign requested address";
      case EACCES: return "permission denied";
      case EMFILE: return "too many open files";
      case ENFILE: return "too many open files in system";
      case ENOBUFS: return "no buffer space available";
      case ENOMEM: return "cannot allocate memory";
      default: break;
    }
  }
  return lowerFirst(ec.message());
}

// What every connection of the server shares; lives as long as the server.
struct Shared {
  const Router* router;
  duplex::Manager* manager;
  Clock* clock;
  ConnectionTable* http_connections;
  LineRateLimit* connection_errors;  // at most one unexpected failure a second in the log
  asio::any_io_executor stream_home;  // where streams run once upgraded
};

void writeConnectionError(LineRateLimit* limit, std::string line) {
  writeStderr(limit->admit(std::move(line)));
}

// The root of every connection's task, a refused one's too: a peer's
// ordinary ending is not worth a line, anything else is one line, at most
// one a second.
ReportFailure connectionFailure(const Shared& shared) {
  return ReportFailure{"http: connection error",
                       std::bind(writeConnectionError, shared.connection_errors, std::placeholders::_1),
                       true};
}

// Accepts until a failure that is not transient; returns its text.
asio::awaitable<std::string> acceptLoop(tcp::acceptor* acceptor, asio::io_context* ioc,
                                        Shared shared, std::string address) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(*ioc), kTuple);
    if (ec) {
      if (!isTransient(ec)) co_return "accept tcp " + address + ": " + errorText(ec);
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
      writeStderr("http: Accept error: " + errorText(ec) + "; retrying in " +
                  formatDuration(delay) + "\n");
      pause.expires_after(delay);
      co_await pause.async_wait(kTuple);
      continue;
    }
    delay = 0ms;
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    ConnectionTable::Admission admission =
        shared.http_connections->admit(peerShareKey(peer.address()), ex);
    if (admission.displaced) displace(std::move(admission.displaced));
    if (!admission.slot) {
      asio::co_spawn(ex,
                     refuseBusy(std::move(socket), *shared.clock, limits::kHttpRefusalLinger,
                                shared.http_connections->acquireRefusal()),
                     connectionFailure(shared));
      continue;
    }
    asio::co_spawn(ex,
                   serveConnection(std::move(socket), *shared.router, *shared.manager,
                                   *shared.clock, ConnectionLimits{},
                                   std::move(admission.slot), shared.stream_home),
                   connectionFailure(shared));
  }
}

// Lowers the calling thread's scheduling priority by `increment` (Linux's
// nice value is per thread); best effort: at the lowest priority already,
// or where the call fails, the thread runs as it is.
void lowerThisThreadPriority(int increment) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(now + increment, 19));
}

// A stream thread: below the control thread's priority, then the streams'
// turns until the server stops.
void runStreams(asio::io_context* streams) {
  lowerThisThreadPriority(limits::kStreamThreadNiceIncrement);
  streams->run();
}

void storeResult(std::string* out, asio::io_context* control, asio::io_context* streams,
                 std::exception_ptr e, std::string r) {
  if (e) r = failureText(e);
  *out = r.empty() ? "listener closed" : r;
  control->stop();
  streams->stop();
}

// The further host names of the configuration, normalised; a bad entry
// leaves `error` set and the list empty.
std::vector<std::string> allowedHosts(const cfg::Config& config, std::string* error) {
  std::vector<std::string> patterns;
  std::string bad;
  if (!http::parseHostPatterns(config.allowed_hosts, patterns, bad)) {
    *error = std::string(cfg::kAllowedHostsVariable) + ": \"" + bad +
             "\" is not a host name (names only, without scheme or port; a leading dot "
             "allows every name under it; * allows every name)";
    patterns.clear();
  }
  return patterns;
}

}  // namespace

struct Server::Impl {
  explicit Impl(cfg::Config c) : config(std::move(c)) {}

  const cfg::Config config;
  std::string config_error;  // set when the configuration cannot be served
  // Two sets of threads: one thread for accepting, every HTTP request, the
  // echo sockets and the monitor; one for each CPU the process may run on
  // (streamThreadCount) for the streams once they are
  // upgraded. A status request or a monitor tick is then never queued
  // behind the turns of 64 busy streams. The stream threads run at a lower
  // priority (kStreamThreadNiceIncrement): on a router's one core, with
  // equal priorities the kernel gave the busy stream thread as much time as
  // the control thread and its own packet processing, and a status request
  // waited on the run queue for up to a second.
  asio::io_context ioc;
  asio::io_context streams;
  Clock& clock = SystemClock::instance();
  duplex::Manager manager{clock};
  sysres::Sampler sampler;
  Router router{manager, sampler, webSubFS(), allowedHosts(config, &config_error)};
  ConnectionTable http_connections{clock, limits::kHttpMaxConnections,
                                   limits::kHttpMaxConnectionsPerPeer, limits::kHttpTrimAfterPeak};
  LineRateLimit connection_errors{clock, limits::kConnectionErrorLogInterval};
};

Server::Server(cfg::Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  duplex::downloadPayload();  // made once, before any request is served
  LineLog::standardOutput();  // the log writers' threads start before serving
  LineLog::standardError();
  Impl* impl = impl_.get();
  impl_->manager.setMonitorLauncher([impl](SignalPtr done) {
    duplex::launchMonitor(impl->ioc.get_executor(), impl->manager, std::move(done));
  });
  impl_->manager.setCpuProbe([] { return duplex::readThreadTimes(); });
}

Server::~Server() = default;

std::string Server::listenAndServe() {
  std::string port = impl_->config.port.empty() ? "8764" : impl_->config.port;
  std::string address = ":" + port;
  // Printed before the port is even checked: when listening fails, the
  // error line that follows names the address it was for, and the first
  // line of the output is this one in every case, as scripts and service
  // managers that read the log have always seen it.
  std::string line = "[zandrel] listening on " + address + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;

  if (!impl_->config_error.empty()) return impl_->config_error;
  if (std::string bad = duplex::checkDownloadPathVariable(); !bad.empty()) return bad;
  if (std::string bad = duplex::checkTurnsVariable(); !bad.empty()) return bad;
  unsigned short port_number = 0;
  if (!cfg::parsePort(port, port_number)) {
    return "listen tcp " + address + ": invalid port (not a decimal number from 0 to 65535)";
  }

  tcp::acceptor acceptor(impl_->ioc);
  boost::system::error_code ec;
  // Every local address, IPv6 and IPv4 on one dual-stack socket where the
  // host has IPv6; IPv4 alone otherwise.
  tcp::endpoint ep(tcp::v6(), port_number);
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), port_number);
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return "listen tcp " + address + ": socket: " + errorText(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return "listen tcp " + address + ": bind: " + errorText(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + address + ": listen: " + errorText(ec);

  std::string result;
  Impl* impl = impl_.get();
  asio::co_spawn(impl->ioc,
                 acceptLoop(&acceptor, &impl->ioc,
                            Shared{&impl->router, &impl->manager, &impl->clock,
                                   &impl->http_connections, &impl->connection_errors,
                                   impl->streams.get_executor()},
                            address),
                 [&result, impl](std::exception_ptr e, std::string r) {
                   storeResult(&result, &impl->ioc, &impl->streams, e, std::move(r));
                 });

  auto streams_wait = asio::make_work_guard(impl->streams);
  const unsigned n = streamThreadCount();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(runStreams, &impl->streams);
  impl->ioc.run();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace zandrel::server
