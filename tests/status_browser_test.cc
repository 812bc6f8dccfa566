// The status page in a real browser: headless Chromium (Debian's package)
// loads it, and the DOM it renders must show each station's song and
// listener count, and follow a listener that tunes away. It also takes a
// screenshot at a phone's width, kept at VELMORA_STATUS_SCREENSHOT when that
// is set (the README's picture comes from there).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/haproxy.h"
#include "tests/support/server_process.h"
#include "tests/support/status_tools.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

// In station order: the server numbers its matches in byte order.
const std::string kSongs[] = {"jazz & \"blues\" <live>.mp3", "morning show.mp3"};

struct Row {
  std::string song;
  int listeners = -1;
  bool operator==(const Row&) const = default;
  friend void PrintTo(const Row& r, std::ostream* os) { *os << "{" << r.song << ", " << r.listeners << "}"; }
};

// Text content as the person reads it: the serializer writes &, < and > as
// references.
std::string Unescape(std::string s) {
  for (const auto& [ref, c] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = s.find(ref); at != std::string::npos; at = s.find(ref, at + 1)) s.replace(at, ref.size(), c);
  }
  return s;
}

// The station rows of a rendered page, by station number.
std::map<int, Row> StationRows(const std::string& dom) {
  static const std::regex kRow(
      R"re(<tr id="station-(\d+)"><td class="num">\d+</td><td class="song">([^<]*)</td><td class="listeners">(\d+)</td>)re");
  std::map<int, Row> rows;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), kRow); it != std::sregex_iterator(); ++it) {
    rows[std::stoi((*it)[1].str())] = Row{Unescape((*it)[2].str()), std::stoi((*it)[3].str())};
  }
  return rows;
}

// A client tuned to `station`, its datagrams arriving at a socket of its own.
struct Tuned {
  Tuned(uint16_t port, uint16_t station) : control(port) {
    EXPECT_TRUE(control.Send(HelloBytes(udp.port())));
    EXPECT_EQ(control.Read(3), WelcomeBytes(2));
    Tune(station);
  }
  void Tune(uint16_t station) {
    EXPECT_TRUE(control.Send(SetStationBytes(station)));
    EXPECT_EQ(control.Read(2 + kSongs[station].size()), AnnounceBytes(kSongs[station]));
  }
  UdpReceiver udp;
  ControlClient control;
};

class StatusBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindProgram("chromium");
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    // Long enough not to start over (and announce it) during the test.
    for (const std::string& song : kSongs) dir_.WriteFile(song, std::string(400 * 1024, 'm'));
    ServerOptions options;
    options.args = {std::to_string(port_), "*.mp3"};
    options.workdir = dir_.path();
    options.env.push_back("VELMORA_STATUS_ADDR=127.0.0.1:" + std::to_string(statusPort_));
    server_ = std::make_unique<ServerProcess>(std::move(options));
    ASSERT_TRUE(ConnectTcp(port_).valid());
  }

  std::map<int, Row> Rendered() {
    std::optional<std::string> dom = RunChromium(chromium_, {"--dump-dom"}, url(), scratch_.path(), seconds(120));
    EXPECT_TRUE(dom.has_value()) << "chromium did not render the page";
    return StationRows(dom.value_or(""));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(statusPort_) + "/"; }

  std::string chromium_;
  const uint16_t port_ = FreeTcpPort();
  const uint16_t statusPort_ = FreeTcpPort();
  TempDir dir_, scratch_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(StatusBrowserTest, ShowsEachStationsSongAndListenersAndFollowsATuneAway) {
  std::vector<std::unique_ptr<Tuned>> clients;
  for (uint16_t station : {0, 0, 1}) clients.push_back(std::make_unique<Tuned>(port_, station));

  EXPECT_EQ(Rendered(), (std::map<int, Row>{{0, {kSongs[0], 2}}, {1, {kSongs[1], 1}}}));
  clients[1]->Tune(1);
  EXPECT_EQ(Rendered(), (std::map<int, Row>{{0, {kSongs[0], 1}}, {1, {kSongs[1], 2}}}));
  clients[0].reset();  // hangs up
  // The session may still be ending when the page is taken: look again.
  const std::map<int, Row> left = {{0, {kSongs[0], 0}}, {1, {kSongs[1], 2}}};
  std::map<int, Row> rendered = Rendered();
  for (int i = 0; i < 5 && rendered != left; ++i) rendered = Rendered();
  EXPECT_EQ(rendered, left);

  const char* keep = std::getenv("VELMORA_STATUS_SCREENSHOT");
  const std::string shot = keep && *keep ? keep : scratch_.Path("status.png");
  ASSERT_TRUE(RunChromium(chromium_, {"--screenshot=" + shot, "--window-size=412,760", "--hide-scrollbars"}, url(),
                          scratch_.path(), seconds(120)));
  std::ifstream png(shot, std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace velmora::testing
