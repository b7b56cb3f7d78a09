#include "load/runner.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "asio/wakeup.h"
#include "cfg/limits.h"
#include "common/usable_cpus.h"
#include "netinfo/address_text.h"
#include "netinfo/link_record.h"
#include "load/congestion.h"
#include "load/link_report.h"
#include "load/http_exchange.h"
#include "load/prober.h"
#include "load/records.h"
#include "load/report.h"
#include "load/stream_set.h"
#include "load/workers.h"

namespace zandrel::load {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestTimeout = 5s;
constexpr std::size_t kMaxAnswer = std::size_t{1} << 24;
constexpr std::chrono::milliseconds kProbeTimeout = 2s;
// A status request of the interval lines: long enough for a deep queue,
// which a request crosses four times (handshake, request and answer).
constexpr auto kStatusPollLimit = 3s;

// The answer to one request of the run, or why there is none.
struct HttpOutcome {
  std::string error;  // not empty: no answer (cannot connect, cut, timed out)
  ReplyHead head;
  std::string body;
};

// One request on a connection of its own.
asio::awaitable<HttpOutcome> ask(tcp::endpoint ep, std::string request, const Clock& clock,
                                 std::chrono::steady_clock::duration limit = kRequestTimeout) {
  const Exchange x = co_await exchange(ep, std::move(request), limit, kMaxAnswer, clock);
  HttpOutcome out;
  out.error = x.failure();
  if (out.error.empty()) {
    out.head = *x.reply.head;
    out.body = x.reply.afterHead();
  }
  co_return out;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Where the run's lines go, in the forms asked for.
class RunOutput {
 public:
  RunOutput(const Options& o, std::FILE* out, std::FILE* err) : o_(o), out_(out), err_(err) {}

  // The human form: neither --json, --json-stream nor --csv.
  bool text() const { return !o_.json && !o_.json_stream && !o_.csv; }
  void print(const std::string& line) const {
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
  // A line on the error output.
  void warn(const std::string& text) const {
    std::fprintf(err_, "zandrel-load: %s\n", text.c_str());
    std::fflush(err_);
  }
  // An interval in each form asked for; a CSV row carries the link's
  // nominal rate beside it.
  void interval(const Interval& iv, const records::Nominal& nominal) const {
    if (text()) print(intervalLine(iv));
    if (o_.json_stream) print(streamIntervalLine(iv));
    if (o_.csv) print(csvRow(iv, nominal));
  }

 private:
  const Options& o_;
  std::FILE* const out_;
  std::FILE* const err_;
};

// Where this run stands with the server's session.
struct SessionState {
  bool started = false;       // this run started the session: it must stop it
  bool stop_sent = false;     // the stop request went out
  bool session_over = false;  // the session ended under the streams: their cuts are no news
  bool status_lost = false;   // the last status request got no answer

  // This run owns a session that is still live, as far as it knows.
  bool mustStop() const { return started && !stop_sent && !session_over; }
};

// The run, as its control coroutine sees it; everything here is touched on
// the control thread only (the streams' figures are atomics).
struct Control {
  Control(const Options& o, std::FILE* out, std::FILE* err, const Clock& clock, const std::atomic<int>& signals,
          std::shared_ptr<Wakeup> wake)
      : o(o), clock(clock), signals(signals), output(o, out, err), wake(wake), streams(wake) {}

  const Options& o;
  const Clock& clock;
  const std::atomic<int>& signals;  // SIGINT and SIGTERM received so far
  const RunOutput output;
  // Told when a signal comes, a stream ends or stops pumping, or a status
  // answer is in: the waits of the run look again then.
  const std::shared_ptr<Wakeup> wake;

  tcp::endpoint endpoint;
  std::string local_ip;  // this end's address towards the server
  RunReport report;
  StreamSet streams;
  SessionState session;
  std::set<std::size_t> reported;  // streams whose problem was printed
  std::shared_ptr<Prober> prober;  // made once the server is found
  BoundedSamples<double> self_rtt;  // the load connections' RTT estimates, ms

  // The first signal ends the run in order; a second one cuts the waits short.
  bool interrupted() const { return signals.load() >= 1; }
  bool hurried() const { return signals.load() >= 2; }

  // A fault of the run: printed, and kept in the report.
  void problem(const std::string& text) {
    report.problems.push_back(text);
    output.warn(text);
  }
  void reportStreamProblems() {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (reported.count(i)) continue;
      std::string p = streams.at(i).problem();
      if (p.empty()) continue;
      reported.insert(i);
      if (session.session_over && p.rfind("cut:", 0) == 0) continue;
      problem("stream " + std::to_string(i) + ": " + p);
    }
  }
};

asio::awaitable<std::optional<Snapshot>> fetchStatus(Control& c,
                                                     std::chrono::steady_clock::duration limit = kRequestTimeout) {
  HttpOutcome r = co_await ask(c.endpoint, requestText("GET", "/api/test/status", c.o.hostPort()), c.clock, limit);
  if (!r.error.empty() || r.head.status != 200) co_return std::nullopt;
  co_return parseSnapshot(r.body);
}

// Resolves the host and finds an address that accepts connections.
asio::awaitable<std::string> findServer(Control& c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(c.o.host, c.o.port, kTuple);
  if (rec) co_return rec.message();
  std::string last = "no address";
  for (const auto& entry : results) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(entry.endpoint(), kTuple);
    if (!ec) {
      c.endpoint = entry.endpoint();
      boost::system::error_code local_ec;
      const auto local = s.local_endpoint(local_ec);
      if (!local_ec) c.local_ip = netinfo::canonicalAddressText(local.address().to_string());
      co_return std::string();
    }
    last = ec.message();
  }
  co_return last;
}

// Starts or joins the session; fills report.id and report.threads.
asio::awaitable<int> openSession(Control& c) {
  const std::string where = "http://" + c.o.hostPort();
  if (c.o.join) {
    HttpOutcome r = co_await ask(c.endpoint, requestText("GET", "/api/test/status", c.o.hostPort()), c.clock);
    if (!r.error.empty()) {
      c.problem("cannot reach " + where + ": " + r.error);
      co_return kExitUnreachable;
    }
    auto snap = r.head.status == 200 ? parseSnapshot(r.body) : std::nullopt;
    if (!snap) {
      c.problem(where + " did not answer the status request with a snapshot (status " +
                std::to_string(r.head.status) + ")");
      co_return kExitRefused;
    }
    if (!snap->live() || snap->id.empty()) {
      c.problem("no test is running on " + where + " to join (state " + snap->state + ")");
      co_return kExitRefused;
    }
    c.report.id = snap->id;
    c.report.threads = std::clamp<std::int64_t>(snap->threads, 1, limits::kMaxThreads);
    c.output.warn(joinNotice(c.report.id, c.report.threads, c.o));
    co_return kExitOk;
  }
  std::string body = "{\"threads\":" + std::to_string(c.o.threads) + "}";
  HttpOutcome r = co_await ask(c.endpoint, requestText("POST", "/api/test/start", c.o.hostPort(), body), c.clock);
  if (!r.error.empty()) {
    c.problem("cannot reach " + where + ": " + r.error);
    co_return kExitUnreachable;
  }
  if (r.head.status == 409) {
    c.problem("a test is already running on " + where + "; run with --join to take part in it");
    co_return kExitRefused;
  }
  auto session = r.head.status == 200 ? parseSession(r.body) : std::nullopt;
  if (!session) {
    std::string text = refusalText(r.body);
    c.problem(where + " refused to start the test: status " + std::to_string(r.head.status) +
              (text.empty() ? "" : ": " + text));
    co_return kExitRefused;
  }
  c.session.started = true;
  c.report.id = session->id;
  c.report.threads = std::clamp<std::int64_t>(session->threads, 1, limits::kMaxThreads);
  co_return kExitOk;
}

// The host's view of this client's link; empty when it gives none (a host
// without the endpoint answers with something else).
asio::awaitable<std::optional<LinkRecord>> fetchLink(Control& c) {
  HttpOutcome r = co_await ask(c.endpoint, requestText("GET", "/api/link", c.o.hostPort()), c.clock);
  if (!r.error.empty() || r.head.status != 200) co_return std::nullopt;
  co_return parseLink(r.body);
}

// This client's own side of the link: its Wi-Fi, when the connection to
// the host runs over one (a few netlink requests, answered at once).
OwnLink ownLink(const Control& c) {
  if (c.local_ip.empty()) return {{}, std::nullopt, "this end's address is unknown"};
  netinfo::OwnWifi own = netinfo::readOwnWifi(c.local_ip);
  return {std::move(own.interface), std::move(own.station), std::move(own.reason)};
}

// Stops the session this run started, once; from then on the streams' end,
// within a message too, is expected. Keeps the stop's answer as the
// server's figures, or the last status when the stop got no answer.
asio::awaitable<void> stopSession(Control& c) {
  if (!c.session.mustStop()) co_return;
  c.session.stop_sent = true;
  c.streams.expectEnd();
  HttpOutcome r = co_await ask(
      c.endpoint, requestText("POST", "/api/test/stop?id=" + percentEncode(c.report.id), c.o.hostPort()), c.clock);
  std::optional<Snapshot> snap;
  if (!r.error.empty()) {
    c.problem("cannot stop the session: " + r.error);
  } else if (r.head.status != 200) {
    c.problem("the server refused to stop the session: " + refusalText(r.body));
  } else {
    snap = parseSnapshot(r.body);
  }
  if (!snap) snap = co_await fetchStatus(c);
  c.report.server = snap;
}

// Drops the stream objects before the workers whose contexts own their
// sockets go away; declared after the Workers.
struct DropStreams {
  Control& c;
  ~DropStreams() { c.streams.dropClients(); }
};

// A status request of the interval lines, on a task of its own.
struct StatusPoll {
  bool done = false;
  std::optional<Snapshot> snap;  // nullopt: no answer, or not a snapshot
};

// `clock` outlives the run's control thread; `done` is told at the end.
asio::awaitable<void> pollStatus(tcp::endpoint ep, std::string host_port, const Clock& clock,
                                 std::shared_ptr<StatusPoll> poll, std::shared_ptr<Wakeup> done) {
  HttpOutcome r = co_await ask(ep, requestText("GET", "/api/test/status", host_port), clock, kStatusPollLimit);
  if (r.error.empty() && r.head.status == 200) poll->snap = parseSnapshot(r.body);
  poll->done = true;
  done->notify();
}

// One self sample from this end: the median of the kernel's RTT estimates
// of the streams that carry upload (the upload's queue), when any is open.
void sampleOwnRtt(Control& c) {
  std::vector<double> rtts;
  for (const auto& s : c.streams.stats()) {
    if (s->phase.load(std::memory_order_acquire) != StreamStats::open) continue;
    if (auto rtt = s->tcpRttMs()) rtts.push_back(*rtt);
  }
  if (auto m = median(rtts)) c.self_rtt.add(*m);
}

// Starts every stream of the run on the workers, each with its own figures.
void launchStreams(Control& c, Workers& workers, std::size_t per_stream) {
  const std::size_t n = static_cast<std::size_t>(c.report.threads);
  for (std::size_t i = 0; i < n; ++i) {
    StreamPlan plan;
    plan.endpoint = c.endpoint;
    plan.host_port = c.o.hostPort();
    plan.target = "/api/test/stream?id=" + percentEncode(c.report.id) + "&thread=" + std::to_string(i) +
                  "&dir=" + c.report.dir;
    plan.upload = c.o.dir != Direction::dl;
    plan.congestion = c.o.congestion;
    plan.copy_download = c.o.read == DownloadRead::copy;
    c.streams.launch(workers.at(i * per_stream), workers.at(i * per_stream + per_stream - 1), std::move(plan));
  }
}

// Waits until the next whole second since `start` (a late tick skips none
// of the time, it only makes one longer interval), capped at start +
// total, or until the run is interrupted. Returns the instant waited for.
asio::awaitable<std::chrono::steady_clock::time_point> awaitNextSecond(
    Control& c, std::chrono::steady_clock::time_point start,
    std::chrono::steady_clock::duration total) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  auto due = std::min(start + whole + 1s, start + total);
  while (std::chrono::steady_clock::now() < due && !c.interrupted()) co_await c.wake->waitUntil(due);
  co_return due;
}

// The status an interval line shows.
struct StatusTake {
  std::optional<Snapshot> snap;  // the answer that came in time, if any
  bool no_answer = false;        // the request under way ended without a snapshot
};

// The line waits a short while for the status: on a slow or dead link the
// lines go on, with the server's columns empty, and a later line takes the
// answer that came late. One request at a time: `poll` is the one under way.
asio::awaitable<StatusTake> takeStatus(Control& c, std::shared_ptr<StatusPoll>& poll) {
  if (!poll) {
    poll = std::make_shared<StatusPoll>();
    asio::co_spawn(c.prober->executor(), pollStatus(c.endpoint, c.o.hostPort(), c.clock, poll, c.wake),
                   ReportFailure{"zandrel-load"});
  }
  co_await waitFor(*c.wake, [&poll] { return poll->done; }, 800ms);
  StatusTake take;
  if (poll->done) {
    take.snap = poll->snap;
    take.no_answer = !take.snap;
    poll.reset();
  }
  co_return take;
}

// The server's columns of a line, and what the report keeps of the status.
void applyStatus(Control& c, Interval& iv, const Snapshot& snap) {
  const std::size_t n = static_cast<std::size_t>(c.report.threads);
  iv.server_download_mbps = snap.download_mbps;
  iv.server_upload_mbps = snap.upload_mbps;
  if (snap.id == c.report.id) iv.server_limited_by = snap.limited_by;
  c.report.server = snap;
  // The host's RTT of its download streams: the other half of the load
  // connections' estimates.
  if (snap.id == c.report.id && snap.live() && snap.rtt_download_ms) c.self_rtt.add(*snap.rtt_download_ms);
  // More streams than this run's, while none of its own has ended (the
  // server may not have seen the end of a cut one yet).
  if (snap.id == c.report.id && snap.active_streams > static_cast<std::int64_t>(n) &&
      c.streams.countPhase(StreamStats::ended) == 0)
    c.report.shared = true;
}

// Keeps the interval in the report and prints it in each form asked for.
void recordInterval(Control& c, const Interval& iv) {
  c.report.intervals.push_back(iv);
  c.output.interval(iv, runNominal(c.report.link).first);
}

// After a line: true when the lines end here (the session or every stream
// ended, or the run was interrupted), with the reason reported. Reports the
// streams' new problems and a status that stopped coming.
bool linesEnd(Control& c, const StatusTake& status) {
  const std::size_t n = static_cast<std::size_t>(c.report.threads);
  const std::optional<Snapshot>& snap = status.snap;
  if (snap && (snap->id != c.report.id || !snap->live())) {
    // The streams' ends are explained by the session's.
    c.session.session_over = true;
    c.reportStreamProblems();
    c.problem("the session was ended by someone else (state " + snap->state + ")");
    return true;
  }
  c.reportStreamProblems();
  if (c.interrupted()) {
    c.problem("interrupted; ending the test");
    return true;
  }
  if (c.streams.countPhase(StreamStats::ended) == n) {
    c.problem("every stream has ended");
    return true;
  }
  if (status.no_answer && !c.session.status_lost)
    c.output.warn("no status from http://" + c.o.hostPort() + "; the link may be down");
  if (snap || status.no_answer) c.session.status_lost = status.no_answer;
  return false;
}

// One line a second from t0 until the time is up or linesEnd. The lines are
// back to back from t0, so together they hold every byte counted until the
// last one. Latency under load is probed meanwhile.
asio::awaitable<void> intervalLines(Control& c, Instant t0) {
  IntervalMeter meter(t0);
  if (c.output.text()) c.output.print(intervalHeader());
  if (c.o.json_stream) c.output.print(streamStartLine(c.report));
  if (c.o.csv) c.output.print(csvHeader());
  const auto start = std::chrono::steady_clock::now();
  const auto total = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(c.o.seconds));
  // Latency under load: probes for as long as the streams are to run.
  asio::co_spawn(c.prober->executor(), Prober::run(c.prober, Prober::Phase::loaded, total),
                 ReportFailure{"zandrel-load"});
  std::shared_ptr<StatusPoll> poll;  // the status request under way
  for (;;) {
    const auto due = co_await awaitNextSecond(c, start, total);
    Interval iv = meter.next(c.clock.now(), c.streams.totals());
    iv.loaded_ms = median(c.prober->takeRecent());
    sampleOwnRtt(c);
    StatusTake status = co_await takeStatus(c, poll);
    if (status.snap) applyStatus(c, iv, *status.snap);
    recordInterval(c, iv);
    if (linesEnd(c, status)) break;
    if (due >= start + total) break;
  }
  c.prober->stop();
}

// On a slow link the send buffers take a while to drain: waits while the
// server's upload count grows toward `sent`, each step within 2 s, 10 s in
// all; a second signal cuts it short.
asio::awaitable<void> awaitUploadRead(Control& c, std::uint64_t sent) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  std::int64_t read = -1;
  while (std::chrono::steady_clock::now() < std::min(deadline, limit) && !c.hurried()) {
    std::optional<Snapshot> snap = co_await fetchStatus(c);
    if (!snap || snap->id != c.report.id || static_cast<std::uint64_t>(snap->upload_bytes) >= sent) break;
    if (snap->upload_bytes > read) {
      read = snap->upload_bytes;
      deadline = std::chrono::steady_clock::now() + 2s;
    }
    co_await sleepFor(20ms);
  }
}

// The end: the pumps finish their messages; a session of this run's own
// is given a moment to read them all, so that the stop finds nothing
// unread and the two upload counts agree exactly. After Ctrl-C the stop
// goes out at once. Then every stream ends, or is closed from here.
asio::awaitable<void> endStreams(Control& c, Instant t0) {
  const std::size_t n = static_cast<std::size_t>(c.report.threads);
  c.streams.stopUpload();
  co_await waitFor(*c.wake, [&c] { return !c.streams.anyPumping() || c.interrupted(); }, 3s);
  const std::uint64_t sent = c.streams.totals().upload_bytes;
  if (c.session.mustStop() && c.o.dir != Direction::dl && c.streams.countPhase(StreamStats::ended) < n &&
      !c.interrupted())
    co_await awaitUploadRead(c, sent);
  if (c.session.mustStop()) {
    co_await stopSession(c);
  } else {
    c.streams.closeAll();
  }
  c.report.at_end = c.streams.totals();
  c.report.end_seconds = toSeconds(c.clock.now() - t0);
  // The server ends every stream after the message under way, or cuts that
  // message when its grace runs out.
  auto all_ended = [&c, n] { return c.streams.countPhase(StreamStats::ended) == n; };
  if (!co_await waitFor(*c.wake, [&] { return all_ended() || c.hurried(); }, 10s)) c.streams.closeAll();
  if (c.hurried()) c.streams.closeAll();
  co_await waitFor(*c.wake, all_ended, 2s);
}

// The report's last figures, once the streams have ended.
asio::awaitable<void> collectFigures(Control& c) {
  if (!c.session.started || c.session.session_over) {
    if (auto snap = co_await fetchStatus(c)) c.report.server = snap;
  }
  c.reportStreamProblems();
  c.report.local = c.streams.totals();
  c.report.link.end = co_await fetchLink(c);
  c.report.link.own = ownLink(c);
  co_await Prober::drain(c.prober, kProbeTimeout + 500ms);
  for (const auto& s : c.streams.stats()) {
    if (s->upgraded.load()) ++c.report.streams_opened;
    if (s->cut_at_end.load()) ++c.report.cut_messages;
  }
}

// From the launch of the streams to their end: the interval lines, the
// stop, and the figures of the report. May throw.
asio::awaitable<void> driveStreams(Control& c, Workers& workers, std::size_t per_stream) {
  const Instant t0 = c.clock.now();
  launchStreams(c, workers, per_stream);
  co_await intervalLines(c, t0);
  co_await endStreams(c, t0);
  co_await collectFigures(c);
}

// driveStreams on worker threads of its own. Whatever way it ends, every
// stream is closed and its tasks are given time to end before the workers
// go; the caller stops the session when this throws.
asio::awaitable<void> runStreams(Control& c) {
  const std::size_t n = static_cast<std::size_t>(c.report.threads);
  // With upload on, each stream's reading and writing get different
  // threads where there are processors for them: the CPUs this process may
  // run on, not the host's (more threads than those only hand the streams
  // to each other, and read each socket sooner and oftener, which makes its
  // kernel acknowledge more often: on the emulated router 4 download streams
  // from 2 allowed CPUs read 287-294k ACKs per GB with 4 threads, 262-300k
  // with 2).
  const std::size_t per_stream = c.o.dir == Direction::both ? 2 : 1;
  Workers workers(std::min<std::size_t>(n * per_stream, usableCpus()));
  DropStreams drop{c};
  std::exception_ptr failure;
  try {
    co_await driveStreams(c, workers, per_stream);
  } catch (...) {
    failure = std::current_exception();
    c.prober->stop();
    c.streams.closeAll();
  }
  co_await waitFor(*c.wake, [&c] { return c.streams.allEnded() && !c.streams.anyPumping(); }, 3s);
  if (failure) std::rethrow_exception(failure);
}

// Up to the streams: the server found, the congestion control tried, the
// idle baseline measured, the session started or joined. kExitOk, or the
// exit code of a run that ends here.
asio::awaitable<int> prepareRun(Control& c) {
  const std::string where = "http://" + c.o.hostPort();
  c.report.url = where;
  c.report.dir = std::string(directionText(c.o.dir));
  c.report.joined = c.o.join;
  c.report.seconds = c.o.seconds;

  if (std::string e = co_await findServer(c); !e.empty()) {
    c.problem("cannot reach " + where + ": " + e);
    co_return kExitUnreachable;
  }
  if (!c.o.congestion.empty()) {
    if (std::string e = congestionProblem(c.o.congestion, c.endpoint.protocol().family()); !e.empty()) {
      c.problem(e);
      co_return kExitUsage;
    }
  }
  ProbeSettings settings;
  settings.timeout = kProbeTimeout;
  // No co_await in this expression: g++ 12 mishandles temporaries beside one.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  c.prober = std::make_shared<Prober>(ex, ProbeTarget{c.endpoint, c.o.hostPort()}, c.clock, settings);
  // The idle baseline, before this run adds any load.
  if (c.o.idle_seconds > 0 && !c.interrupted()) {
    co_await Prober::run(c.prober, Prober::Phase::idle,
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(c.o.idle_seconds)));
  }
  if (c.interrupted()) {
    c.problem("interrupted before the test began");
    co_return kExitStreamProblem;
  }
  if (int rc = co_await openSession(c); rc != kExitOk) co_return rc;
  c.report.link.start = co_await fetchLink(c);
  c.report.responsiveness = summarize(c.prober->samples());  // the idle part, for the start line
  co_return kExitOk;
}

// The streams' part: every way out of it stops the session this run
// started. Rethrows what ended it.
asio::awaitable<void> streamsPart(Control& c) {
  std::exception_ptr failure;
  try {
    co_await runStreams(c);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await stopSession(c);
    std::rethrow_exception(failure);
  }
}

// The summary in the forms asked for; the run's exit code.
int finishRun(Control& c) {
  ResponsivenessSamples samples = c.prober->samples();
  samples.self = c.self_rtt;
  c.report.responsiveness = summarize(samples);
  c.report.probes_failed = c.prober->failed();
  if (c.prober->failed() > 0 && samples.loaded.seen() == 0)
    c.output.warn("no latency probe was answered: " + c.prober->firstError());
  if (c.o.json) c.output.print(summaryJson(c.report));
  if (c.o.json_stream) c.output.print(streamEndLine(c.report));
  if (c.output.text()) c.output.print(summaryText(c.report));
  return c.report.problems.empty() ? kExitOk : kExitStreamProblem;
}

asio::awaitable<int> controlMain(Control& c) {
  if (int rc = co_await prepareRun(c); rc != kExitOk) co_return rc;
  co_await streamsPart(c);
  co_return finishRun(c);
}

struct Finish {
  int rc = kExitStreamProblem;
  std::FILE* err = nullptr;
  asio::signal_set* signals = nullptr;
};

void writeLine(std::FILE* to, std::string line) {
  std::fputs(line.c_str(), to);
  std::fflush(to);
}

void storeResult(Finish* f, std::exception_ptr e, int value) {
  f->rc = e ? kExitStreamProblem : value;
  ReportFailure{"zandrel-load", std::bind(writeLine, f->err, std::placeholders::_1)}(e);
  boost::system::error_code ignored;
  f->signals->cancel(ignored);  // the last work of the context: run() returns
}

// Counts SIGINT and SIGTERM until the run ends and cancels the wait.
// The latency probes end at the first signal: the run is ending.
struct SignalCounter {
  asio::signal_set* set;
  std::atomic<int>* count;
  Control* control;  // outlives the wait, like the set
  void operator()(boost::system::error_code ec, int) const {
    if (ec) return;
    count->fetch_add(1);
    control->wake->notify();
    if (control->prober) control->prober->stop();
    set->async_wait(*this);
  }
};

}  // namespace

int runLoad(const Options& o, std::FILE* out, std::FILE* err, const Clock& clock) {
  asio::io_context ctl(1);
  std::atomic<int> signal_count{0};
  asio::signal_set signals(ctl, SIGINT, SIGTERM);
  Control control(o, out, err, clock, signal_count, Wakeup::make(ctl.get_executor()));
  signals.async_wait(SignalCounter{&signals, &signal_count, &control});
  Finish finish{kExitStreamProblem, err, &signals};
  asio::co_spawn(ctl, controlMain(control),
                 std::bind(storeResult, &finish, std::placeholders::_1, std::placeholders::_2));
  ctl.run();
  return finish.rc;
}

}  // namespace zandrel::load
