// tamsel's peak resident growth over a "Refresh" that reads an AppImage
// catalogue feed, for feeds of hostile shapes served from loopback.
//
//   tamsel_feed_memory_bench [mebibytes] [shape ...]
//
// Each shape runs in a fresh tamsel (so its peak starts from the program's
// own): an "appimage" repository pointing at the feed is added, then one
// "Refresh"; the growth is the peak resident size (VmHWM) after the refresh
// less the peak before it. Feeds are `mebibytes` large (default 16), except
// the "-cap" shapes, which sit just under the feed's 64 MiB limit.
// Target: growth under 8 times the feed for every shape.
//
// Runs as root, like the tests: tamsel runs as user 65534.
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/tamsel_session.h"

namespace {

using testing_support::TamselSession;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kCapBytes = 64 * kMiB - 4096;  // room for the document around the filling

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tamsel_feed_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// A feed of about `bytes`: `head`, then `item` over and over (numbered where
// it holds "#"), joined by commas, then `tail`.
std::string Repeated(std::size_t bytes, const std::string& head, const std::string& item, const std::string& tail) {
  std::string feed = head;
  feed.reserve(bytes + tail.size() + item.size() + 16);
  for (std::size_t i = 0; feed.size() < bytes; ++i) {
    std::string one = item;
    if (const auto at = one.find('#'); at != std::string::npos) one.replace(at, 1, std::to_string(i));
    if (i > 0) feed += ',';
    feed += one;
  }
  return feed + tail;
}

// A feed of about `bytes`: `head`, `fill` without a break, then `tail`.
std::string Long(std::size_t bytes, const std::string& head, char fill, const std::string& tail) {
  return head + std::string(bytes, fill) + tail;
}

using Maker = std::string (*)(std::size_t);
const std::map<std::string, Maker>& Shapes() {
  static const std::map<std::string, Maker> shapes = {
      {"category-lt",
       [](std::size_t n) { return Long(n, R"({"items":[{"name":"A","categories":[")", '<', R"("]}]})"); }},
      {"category-letters",
       [](std::size_t n) { return Long(n, R"({"items":[{"name":"A","categories":[")", 'c', R"("]}]})"); }},
      {"categories-escaped",
       [](std::size_t n) { return Repeated(n, R"({"items":[{"name":"A","categories":[)", R"("<<<<<<<<")", "]}]}"); }},
      {"entries-escaped",
       [](std::size_t n) {
         return Repeated(n, R"({"items":[)", R"({"name":"a#","categories":["<<<<","&&&&",">>>>"]})", "]}");
       }},
      {"description-lt",
       [](std::size_t n) { return Long(n, R"({"items":[{"name":"A","description":")", '<', R"("}]})"); }},
      {"small-entries",
       [](std::size_t n) { return Repeated(n, R"({"items":[)", R"({"name":"a#","categories":["c"]})", "]}"); }},
  };
  return shapes;
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Serves one feed body at /feed.json.
class FeedServer {
 public:
  explicit FeedServer(const std::string& body) {
    server_.Get("/feed.json", [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Die("feed server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One shape in a fresh tamsel; false when the growth reaches the target.
bool Measure(const std::string& name, const std::string& feed) {
  FeedServer server(feed);
  auto created = TamselSession::Create();
  if (!created) Die(created.error().Text());
  TamselSession& tamsel = **created;
  if (!tamsel.WriteSettings("[poller]\ninterval = \"0s\"\n")) Die("settings");
  if (auto started = tamsel.Start(); !started) Die(started.error().Text());
  auto send = [&](const std::string& member, std::vector<bus::Value> args = {}) {
    auto reply = tamsel.Send(member, std::move(args));
    if (!reply) Die(name + ": " + member + ": " + reply.error().Text() + "\n" + tamsel.Output());
  };
  send("AddRepository", {bus::Value("appimage"), bus::Value("feed"), bus::Value(server.URL())});
  const pid_t pid = tamsel.Daemon().Pid();
  const long before = StatusKiB(pid, "VmHWM");
  send("Refresh");
  const long peak = StatusKiB(pid, "VmHWM");
  const long after = StatusKiB(pid, "VmRSS");
  const double feed_mib = static_cast<double>(feed.size()) / kMiB;
  const double growth_mib = (peak - before) / 1024.0;
  const double ratio = growth_mib / feed_mib;
  std::printf("%-22s feed %5.1f MiB  peak %6.1f -> %6.1f MiB  growth %6.1f MiB = %5.2f x feed  "
              "resident after %6.1f MiB%s\n",
              name.c_str(), feed_mib, before / 1024.0, peak / 1024.0, growth_mib, ratio, after / 1024.0,
              ratio < 8 ? "" : "  OVER");
  std::fflush(stdout);
  return ratio < 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) Die("run as root: tamsel runs as user 65534");
  const std::size_t bytes = (argc > 1 ? std::stoul(argv[1]) : 16) * kMiB;
  std::vector<std::string> wanted;
  for (int i = 2; i < argc; ++i) wanted.emplace_back(argv[i]);
  if (wanted.empty()) {
    for (const auto& [name, _] : Shapes()) wanted.push_back(name);
    for (const char* cap : {"category-lt-cap", "categories-escaped-cap", "description-lt-cap"}) wanted.push_back(cap);
  }
  bool held = true;
  for (const std::string& name : wanted) {
    const bool cap = name.ends_with("-cap");
    const auto shape = Shapes().find(cap ? name.substr(0, name.size() - 4) : name);
    if (shape == Shapes().end()) Die("no shape " + name);
    held = Measure(name, shape->second(cap ? kCapBytes : bytes)) && held;
  }
  return held ? 0 : 1;
}
