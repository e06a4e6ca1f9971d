// Round trips to tamsel's store object through a private bus daemon, against
// the bus daemon's own org.freedesktop.DBus.GetId in the same run, and calls
// per second with 16 callers at once (each with a connection of its own).
//
//   build/bench/user_bus_bench --benchmark_min_time=2
//
// GetId is answered by the daemon itself (client -> daemon -> client); a call
// to the store object crosses the daemon twice (client -> daemon -> server ->
// daemon -> client) and runs its handler on a thread of its own. For scale,
// BM_InlineSdBusPing calls a bare sd-bus service that answers on its dispatch
// thread: the floor for any service behind the bus daemon.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/adapter/dbus/emitter.h"
#include "internal/adapter/dbus/user/fake_facade_test_util.h"
#include "internal/adapter/dbus/user/server.h"
#include "pkg/bus/connection.h"
#include "testing/private_bus.h"

namespace {

constexpr char kInlineName[] = "io.quillmoor.Bench.Inline";

// A service written straight on sd-bus: one thread dispatches and answers "Ping" in place.
class InlineService {
 public:
  bool Start(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, kInlineName, 0) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, user::kObjectPath, user::kInterface, kVtable, nullptr) < 0) {
      return false;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 100000);
      }
    });
    return true;
  }
  ~InlineService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

 private:
  static int Ping(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "s", "pong"); }
  static constexpr sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                              SD_BUS_METHOD("Ping", "", "s", &InlineService::Ping, 0),
                                              SD_BUS_VTABLE_END};
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Setup {
  std::unique_ptr<testing_support::PrivateBus> bus;
  user::testutil::FakeFacade store;
  dbus::Emitter emitter{user::kObjectPath, user::kInterface};
  std::unique_ptr<user::Server> server;
  InlineService inline_service;
};
Setup* g_setup = nullptr;

const bus::MethodCall kPing{user::kBusName, user::kObjectPath, user::kInterface, "Ping", {}};
const bus::MethodCall kSearch{user::kBusName, user::kObjectPath, user::kInterface, "Search", {bus::Value("firefox")}};
const bus::MethodCall kInlinePing{kInlineName, user::kObjectPath, user::kInterface, "Ping", {}};
const bus::MethodCall kGetId{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}};

void RoundTrips(benchmark::State& state, const bus::MethodCall& call) {
  auto conn = bus::Connection::Open(g_setup->bus->Address());
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = (*conn)->Call({}, call);
    if (!reply) {
      state.SkipWithError(reply.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*conn)->Close();
}

void BM_BusDaemonGetId(benchmark::State& state) { RoundTrips(state, kGetId); }
void BM_StorePing(benchmark::State& state) { RoundTrips(state, kPing); }
void BM_StoreSearchNull(benchmark::State& state) { RoundTrips(state, kSearch); }
void BM_InlineSdBusPing(benchmark::State& state) { RoundTrips(state, kInlinePing); }

BENCHMARK(BM_BusDaemonGetId)->UseRealTime();
BENCHMARK(BM_InlineSdBusPing)->UseRealTime();
BENCHMARK(BM_StorePing)->UseRealTime();
BENCHMARK(BM_StoreSearchNull)->UseRealTime();
BENCHMARK(BM_BusDaemonGetId)->Threads(16)->UseRealTime();
BENCHMARK(BM_InlineSdBusPing)->Threads(16)->UseRealTime();
BENCHMARK(BM_StorePing)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  auto bus = testing_support::PrivateBus::Start();  // from the main thread: the daemon dies with it
  if (!bus) {
    std::fprintf(stderr, "private bus: %s\n", bus.error().Text().c_str());
    return 1;
  }
  setup.bus = std::move(*bus);
  setup.server = std::make_unique<user::Server>(nullptr, &setup.store, &setup.emitter, [&setup] {
    return bus::Connection::Open(setup.bus->Address());
  });
  if (auto started = setup.server->Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().Text().c_str());
    return 1;
  }
  if (!setup.inline_service.Start(setup.bus->Address())) {
    std::fprintf(stderr, "inline sd-bus service did not start\n");
    return 1;
  }
  g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)setup.server->Stop();
  return 0;
}
