// The catalogue index inside the running per-user daemon, against `flatpak`
// itself in the same run:
//   - tamsel's resident memory with a Flathub-sized catalogue as a remote's
//     catalogue, after the first "Refresh" and at its peak through a refresh
//     that finds the catalogue changed;
//   - "Refresh" that finds every catalogue unchanged against
//     `flatpak --user update --appstream` alone;
//   - "Search" against `flatpak --user search` and `flatpak --user list`
//     alone (the two tools a search runs).
//
//   tamsel_catalogue_bench <tamsel binary> <catalogue generator> [project|translated|paragraphs] [runs]
//                          [components] [text-scale]
//
// Runs as root, like the tests: tamsel and every tool run as user 65534 in a
// throwaway home with an offline repository as remote "testrepo", whose
// deployed catalogue is then replaced by a generated one of 4,000 components
// (or `components`, with descriptions `text-scale` times as long: see
// appstream_catalogue_gen).
// Timings are the median of `runs` (default 5); the machine may be busy, so
// compare only the figures of one run.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bus/connection.h"
#include "testing/command.h"
#include "testing/daemon_process.h"
#include "testing/flatpak_repo.h"
#include "testing/private_bus.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBusName = "io.quillmoor.Store.User";
constexpr const char* kObjectPath = "/io/quillmoor/Store/User";
constexpr const char* kInterface = "io.quillmoor.Store.User";
constexpr const char* kRemote = "testrepo";
constexpr const char* kQuery = "editor";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tamsel_catalogue_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

// A value in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The median wall time of `runs` calls, in milliseconds.
double MedianMs(int runs, const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void ChownTree(const fs::path& root) {
  if (::lchown(root.c_str(), kNobodyUid, kNobodyGid) != 0) Die("chown " + root.string());
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), kNobodyUid, kNobodyGid) != 0) Die("chown " + entry.path().string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tamsel> <appstream_catalogue_gen> [project|translated|paragraphs] [runs] [components] "
                 "[text-scale]\n",
                 argv[0]);
    return 2;
  }
  const std::string tamsel_binary = fs::absolute(argv[1]).string();
  const std::string generator = fs::absolute(argv[2]).string();
  const std::string shape = argc > 3 ? argv[3] : "project";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string components = argc > 5 ? argv[5] : "4000";
  const std::string text_scale = argc > 6 ? argv[6] : "1";
  if (::geteuid() != 0) Die("run as root: tamsel and the tools run as user 65534");
  // Everything below talks to loopback.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }

  // An empty AppImage feed on loopback: a refresh asks every backend, and the
  // AppImage backend's default feed is on the internet.
  httplib::Server feed;
  feed.Get("/feed.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"items":[]})", "application/json");
  });
  const int feed_port = feed.bind_to_any_port("127.0.0.1");
  if (feed_port <= 0) Die("feed server");
  std::thread feed_thread([&] { feed.listen_after_bind(); });

  auto repo = Must(FlatpakRepo::Build(), "repository");
  auto session = Must(PrivateBus::Start(BusType::kSession), "session bus");
  auto system = Must(PrivateBus::Start(BusType::kSystem), "system bus");
  FlatpakHomeOptions home_options;
  home_options.apply_to_process = false;
  home_options.owner_uid = kNobodyUid;
  home_options.owner_gid = kNobodyGid;
  auto home = Must(FlatpakHome::Create(home_options), "home");
  const std::string config = home->Home() + "/.config/quillmoor/store";
  fs::create_directories(config);
  std::ofstream(config + "/store.toml") << "[poller]\ninterval = \"0s\"\n";  // no poller: only the calls below
  ChownTree(home->Home() + "/.config");

  std::vector<std::string> env = home->Env();
  env.push_back("FLATPAK_USER_DIR=" + home->UserInstallation());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session->Address());
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system->Address());
  env.push_back("TAMSEL_DEBUG=");
  // BENCH_TAMSEL_ENV="NAME=value": one more variable for tamsel (say, GLIBC_TUNABLES).
  if (const char* extra = std::getenv("BENCH_TAMSEL_ENV"); extra != nullptr && *extra != '\0') env.push_back(extra);
  auto tamsel = Must(DaemonProcess::Start({AsNobody({tamsel_binary}), env}), "tamsel");
  if (!tamsel->WaitForOutput("tamsel online", 15s)) Die("tamsel did not start: " + tamsel->Output());
  auto client = Must(bus::Connection::Open(session->Address()), "bus connection");

  // Calls a store member; its text reply, if any.
  auto call = [&](const std::string& member, std::vector<bus::Value> args = {}) {
    auto reply = client->Call({}, {kBusName, kObjectPath, kInterface, member, std::move(args)});
    if (!reply) Die(member + ": " + reply.error().Text() + "\n" + tamsel->Output());
    return reply->empty() ? std::string() : reply->front().GetOr<std::string>("");
  };
  // The number of results in a search reply.
  auto count = [](const std::string& json) {
    std::size_t n = 0;
    for (std::size_t at = json.find("\"backend\":\"flatpak\""); at != std::string::npos;
         at = json.find("\"backend\":\"flatpak\"", at + 1)) {
      ++n;
    }
    return n;
  };
  auto flatpak = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"flatpak", "--user"});
    auto ran = Must(RunCommand(AsNobody(args), env, 120s), "flatpak");
    if (ran.exit_code != 0) Die("flatpak " + args[2] + ": " + ran.output);
  };

  // The remote and its small catalogue, then the generated one in its place:
  // Flatpak keeps a deployed catalogue as long as the remote's commit stays.
  call("AddRepository", {bus::Value("appimage"), bus::Value("feed"),
                         bus::Value("http://127.0.0.1:" + std::to_string(feed_port) + "/feed.json")});
  call("AddRepository", {bus::Value("flatpak"), bus::Value(kRemote), bus::Value(repo->RepoFileUrl())});
  call("Refresh");
  // Search on the repository's own small catalogue, where the tools start fast.
  const double small_search_ms = MedianMs(runs, [&] { call("Search", {bus::Value("Hello")}); });
  const double small_tool_search_ms = MedianMs(runs, [&] { flatpak({"search", "Hello"}); });
  const double small_tool_list_ms = MedianMs(runs, [&] { flatpak({"list", "--app"}); });

  const fs::path active = fs::canonical(home->UserInstallation() + "/appstream/" + kRemote + "/x86_64/active");
  fs::remove(active / "appstream.xml.gz");
  fs::remove(active / "appstream.xml");
  auto generated = Must(RunCommand({generator, (active / "appstream.xml.gz").string(), components, "1", shape, text_scale}, {}, 300s),
                        "generator");
  if (generated.exit_code != 0) Die("generator: " + generated.output);
  ChownTree(active);
  std::printf("catalogue (%s, text scale %s): %s", shape.c_str(), text_scale.c_str(), generated.output.c_str());

  const pid_t pid = tamsel->Pid();
  const long before_kib = StatusKiB(pid, "VmRSS");
  const auto first_start = std::chrono::steady_clock::now();
  call("Refresh");
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
  const long loaded_kib = StatusKiB(pid, "VmRSS");
  const std::size_t found = count(call("Search", {bus::Value(kQuery)}));
  const long searched_kib = StatusKiB(pid, "VmRSS");


  const double refresh_ms = MedianMs(runs, [&] { call("Refresh"); });
  const double tool_refresh_ms = MedianMs(runs, [&] { flatpak({"update", "--appstream"}); });
  const double search_ms = MedianMs(runs, [&] { call("Search", {bus::Value(kQuery)}); });
  const long after_searches_kib = StatusKiB(pid, "VmRSS");
  const long searches_peak_kib = StatusKiB(pid, "VmHWM");
  const double tool_search_ms = MedianMs(runs, [&] { flatpak({"search", kQuery}); });
  const double tool_list_ms = MedianMs(runs, [&] { flatpak({"list", "--app"}); });

  // The catalogue replaced by a copy: a refresh reads it again beside the old
  // one. The peak is counted afresh from here ("5" resets it).
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  fs::copy_file(active / "appstream.xml.gz", active / "appstream.xml.gz.new");
  fs::rename(active / "appstream.xml.gz.new", active / "appstream.xml.gz");
  ChownTree(active);
  call("Refresh");
  const long after_change_kib = StatusKiB(pid, "VmRSS");
  const long peak_kib = StatusKiB(pid, "VmHWM");
  const double xml_mib = std::stod(generated.output.substr(generated.output.find("xml_bytes=") + 10)) / 1048576;

  std::printf("search %s finds %zu, after the refreshes %zu\n", kQuery, found, count(call("Search", {bus::Value(kQuery)})));
  std::printf("tamsel resident: %.1f MiB before, %.1f MiB loaded, %.1f MiB after a search, %.1f MiB after %d more "
              "(peak %.1f MiB), %.1f MiB after a changed refresh (its peak %.1f MiB)\n",
              before_kib / 1024.0, loaded_kib / 1024.0, searched_kib / 1024.0, after_searches_kib / 1024.0, runs,
              searches_peak_kib / 1024.0, after_change_kib / 1024.0, peak_kib / 1024.0);
  std::printf("uncompressed XML %.1f MiB: loaded/XML %.2f, after the searches/XML %.2f (targets < 1), changed refresh "
              "peak/XML %.2f (target < 2)\n",
              xml_mib, loaded_kib / 1024.0 / xml_mib, std::max(searched_kib, after_searches_kib) / 1024.0 / xml_mib,
              peak_kib / 1024.0 / xml_mib);
  std::printf("first refresh (reads the catalogue): %.0f ms\n", first_ms);
  std::printf("refresh, unchanged: tamsel %.0f ms, flatpak update --appstream %.0f ms, ratio %.2f\n", refresh_ms,
              tool_refresh_ms, refresh_ms / tool_refresh_ms);
  const double small_slowest = std::max(small_tool_search_ms, small_tool_list_ms);
  std::printf("search Hello, small catalogue: tamsel %.0f ms, flatpak search %.0f ms, flatpak list %.0f ms, ratio to "
              "the slowest %.2f (target <= 1.2)\n",
              small_search_ms, small_tool_search_ms, small_tool_list_ms, small_search_ms / small_slowest);
  const double slowest = std::max(tool_search_ms, tool_list_ms);
  std::printf("search %s: tamsel %.0f ms, flatpak search %.0f ms, flatpak list %.0f ms, ratio to the slowest %.2f "
              "(target <= 1.2)\n",
              kQuery, search_ms, tool_search_ms, tool_list_ms, search_ms / slowest);
  (void)client->Close();
  feed.stop();
  feed_thread.join();
  return 0;
}
