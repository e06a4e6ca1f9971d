// A test program that runs one operation of the AppImage backend and ends
// itself at the N-th crash point, as a kill would, so that a test can see
// what the next start makes of every state in between.
//
//   appimage_crash_driver <root> <N> <versions kept> <conflict> install <reference>
//   appimage_crash_driver <root> <N> <versions kept> <conflict> reinstall|uninstall|update <name>
//   appimage_crash_driver <root> <N> <versions kept> <conflict> rollback <name> <version>
//   appimage_crash_driver <root> <N> <versions kept> <conflict> clean|recover -
//
// The scope's directories and the state database lie under <root> as the
// backend's test fixture lays them out. N = 0 never crashes. Exit status:
// kCrashed at the crash point (its name on standard error), 0 when the
// operation succeeded (the number of points passed on standard output), 1
// when it failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/crash_driver_test_util.h"
#include "internal/adapter/appimage/crash_point.h"

namespace {

long crash_at = 0;
long passed = 0;

void Hook(std::string_view point) {
  if (++passed != crash_at) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(point.size()), point.data());
  std::_Exit(appimage::testutil::kCrashed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s root N versions conflict operation argument...\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  crash_at = std::strtol(argv[2], nullptr, 10);
  const storeapi::AppImageSettings settings{"", std::strtol(argv[3], nullptr, 10), argv[4]};
  const std::string operation = argv[5];
  const std::string argument = argv[6];

  auto db = storage::Open(root + "/state.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  auto adapter = appimage::New(storeapi::kScopeUser, nullptr, **db, settings,
                               appimage::Options{.paths = appimage::testutil::CrashPaths(root),
                                                 .temp_dir = root + "/tmp"});
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().Text().c_str());
    return 1;
  }
  appimage::SetCrashHook(Hook);
  base::Result<void> done = base::Fail("unknown operation " + operation);
  if (operation == "install") done = (*adapter)->Install({}, "op", argument);
  if (operation == "reinstall") done = (*adapter)->Reinstall({}, "op", argument);
  if (operation == "uninstall") done = (*adapter)->Uninstall({}, "op", argument);
  if (operation == "update") done = (*adapter)->ApplyUpdate({}, "op", argument);
  if (operation == "clean") done = (*adapter)->Clean({});
  if (operation == "rollback") done = (*adapter)->Rollback({}, argument, argc > 7 ? argv[7] : "");
  if (operation == "recover") {
    auto recovered = (*adapter)->Recover();
    done = recovered ? base::Result<void>() : base::Fail(recovered.error());
  }
  appimage::SetCrashHook(nullptr);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().Text().c_str());
    return 1;
  }
  std::printf("%ld\n", passed);
  return 0;
}
