// The link under a run on real interfaces: a bridge with two veth ports in
// the server's namespace, the client behind port 2 and another station
// behind port 1. zandrel-load in the client's namespace gets the host's
// view of its own link (port 2, veth's 10000 Mbit/s) and puts its figures
// against that port's speed; the series of a wired client has no Wi-Fi
// figures; the other station is told its own port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/load_process.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/server_process.h"

namespace zandrel::load {
namespace {

namespace json = boost::json;
using testing::NetNamespace;

constexpr const char* kServerIp = "10.75.0.1";

// One GET to the server over the bridge, from the calling thread's
// namespace; the raw reply, or empty.
std::string get(int port, const std::string& target) {
  // A socket belongs to the network namespace its thread is in when it is made, so the test calls
  // this within inside() of the station that should be asking.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kServerIp, &a.sin_addr);
  // A failed connect gives the empty string, which the start loop below reads as "not up yet" and
  // tries again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // The "Connection: close" is needed because readUntilClose ends when the server closes; on a
  // connection kept alive it would go on waiting.
  testing::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: " + kServerIp + "\r\nConnection: close\r\n\r\n");
  std::string raw = testing::readUntilClose(fd);
  ::close(fd);
  return raw;
}

TEST(LinkNetns, AWiredClientIsToldItsPortAndMeasuredAgainstItsSpeed) {
  ZANDREL_SKIP_IF_EMULATED("the emulator passes no netlink or ethtool requests to the kernel");
  if (testing::sh("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the ip tool";
  std::string why_not;
  std::unique_ptr<NetNamespace> server_ns, client_ns, other_ns;
  // A namespace that cannot be made skips the test with the reason in why_not rather than failing
  // it. The three owners are declared before the server and the load process, so they are
  // destroyed after them.
  for (auto* ns : {&server_ns, &client_ns, &other_ns}) {
    *ns = NetNamespace::create("lnk", why_not);
    if (!*ns) GTEST_SKIP() << why_not;
  }
  // Linux allows 15 characters in an interface name. Taking the pid modulo 100000 keeps the tag to
  // 7, so pid 1234567 gives "zk34567" and the port "zk34567p1", 9 characters.
  const std::string tag = "zk" + std::to_string(::getpid() % 100000);
  const std::string bridge = tag + "b", port1 = tag + "p1", port2 = tag + "p2";
  const std::string client_dev = tag + "c", other_dev = tag + "o";
  // The order matters: the bridge and both ports must exist before "master" can join them. Each
  // veth's far end is created straight in the station's namespace, so it need not be moved there
  // afterwards.
  for (const std::string& cmd : std::vector<std::string>{
           "link add " + bridge + " type bridge",
           "link add " + port1 + " type veth peer name " + other_dev + " netns " + other_ns->name(),
           "link add " + port2 + " type veth peer name " + client_dev + " netns " + client_ns->name(),
           "link set " + port1 + " master " + bridge, "link set " + port2 + " master " + bridge,
           "link set " + port1 + " up", "link set " + port2 + " up", "link set " + bridge + " up",
           "addr add " + std::string(kServerIp) + "/24 dev " + bridge})
    ASSERT_TRUE(server_ns->ip(cmd)) << cmd;
  // A veth end has carrier only while its peer is up, so the two bridge ports carry traffic only
  // after this loop.
  for (const auto& [ns, dev, ip] : {std::tuple{client_ns.get(), client_dev, "10.75.0.2/24"},
                                    std::tuple{other_ns.get(), other_dev, "10.75.0.3/24"}}) {
    ASSERT_TRUE(ns->ip("link set " + dev + " up"));
    ASSERT_TRUE(ns->ip("addr add " + std::string(ip) + " dev " + dev));
  }

  int port = 0;
  // Ports are counted per namespace, so the free one is looked for where the server will listen.
  ASSERT_TRUE(server_ns->inside([&] { port = testing::freePort(); }));
  testing::ChildProcess server({ZANDREL_BINARY},
                               {.env = {{"APP_PORT", std::nullopt}, {"APP_PORT_WEB", std::to_string(port)}},
                                .netns = server_ns->name(),
                                .out = testing::Output::null});
  std::string other_link;
  ASSERT_TRUE(other_ns->inside([&] {
    // The first reply that is not empty serves both as the sign that the server is up and as the
    // answer checked below. The loop gives up after 100 pauses of 50 ms, or at once when the
    // server has exited.
    for (int i = 0; i < 100 && other_link.empty() && server.running(); ++i) {  // 5 s to start
      other_link = get(port, "/api/link");
      if (other_link.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }));
  ASSERT_FALSE(other_link.empty()) << "the server did not answer on port " << port;
  const json::value other = json::parse(testing::parseReply(other_link).body);
  EXPECT_EQ(other.at("client_ip").as_string(), "10.75.0.3");
  EXPECT_EQ(other.at("port").as_string(), port1);

  const std::string url = "http://" + std::string(kServerIp) + ":" + std::to_string(port);
  // LoadProcess adds "--idle-seconds 0", so the run goes without the idle baseline and 30 s leaves
  // ample room for 2 s of load.
  testing::LoadProcess run({"--url", url, "--threads", "1", "--seconds", "2", "--dir", "dl", "--json"},
                           {"ip", "netns", "exec", client_ns->name()});
  const testing::LoadResult r = run.wait(std::chrono::seconds(30));
  ASSERT_EQ(r.rc, 0) << r.err;
  const json::value summary = json::parse(r.out);
  // Nothing changes on the link during the run, so both views must name the same port and speed,
  // and an empty reason.
  for (const char* when : {"start", "end"}) {
    const json::value& link = summary.at("link").at(when);
    EXPECT_EQ(link.at("client_ip").as_string(), "10.75.0.2") << when;
    EXPECT_EQ(link.at("server_interface").as_string(), bridge) << when;
    EXPECT_EQ(link.at("port").as_string(), port2) << when;
    EXPECT_EQ(link.at("port_kind").as_string(), "ethernet") << when;
    EXPECT_EQ(link.at("speed_mbps").as_int64(), 10000) << when;
    EXPECT_EQ(link.at("reason").as_string(), "") << when;
    EXPECT_EQ(link.at("nominal_basis").as_string(), "port") << when;
  }
  EXPECT_TRUE(summary.at("own_wifi").at("station").is_null());
  EXPECT_EQ(summary.at("own_wifi").at("reason").as_string(),
            "the connection runs over " + client_dev + ", which is not wireless");
  const json::object& against = summary.at("against_nominal").as_object();
  ASSERT_TRUE(against.contains("download"));
  EXPECT_FALSE(against.contains("upload")) << "a download test";
  const json::value& dl = against.at("download");
  EXPECT_EQ(dl.at("nominal_mbps").to_number<double>(), 10000);
  EXPECT_EQ(dl.at("source").as_string(), "host");
  const std::string text(dl.at("text").as_string());
  // The measured figure before " of" is left open, as it depends on the machine. The 9415 is the
  // Ethernet goodput share, about 0.9415, of 10000.
  EXPECT_NE(text.find(" of 10000 Mbit/s port (TCP carries at most 9415)"), std::string::npos) << text;

  // The session's series: a point a second, and no Wi-Fi figure in any.
  std::string series_raw;
  ASSERT_TRUE(client_ns->inside([&] { series_raw = get(port, "/api/test/series"); }));
  const json::value series = json::parse(testing::parseReply(series_raw).body);
  // This count is the length each Wi-Fi column must have: a series without figures holds a null
  // per point, not a shorter or absent array.
  const std::size_t points = series.at("download_bytes").as_array().size();
  EXPECT_GE(points, 1u);
  for (const char* key : {"wifi_signal_dbm", "wifi_tx_mbps", "wifi_rx_mbps"}) {
    const json::array& column = series.at(key).as_array();
    EXPECT_EQ(column.size(), points) << key;
    for (const json::value& v : column) EXPECT_TRUE(v.is_null()) << key;
  }
  // The series is read before this, while the server still runs. It gets up to 2 s to end before
  // the namespaces are torn down.
  server.signal(SIGTERM);
  server.wait(std::chrono::seconds(2));
}

}  // namespace
}  // namespace zandrel::load
