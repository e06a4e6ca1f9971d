#include "cmd/brockhold/startup.h"

#include <utility>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appstream/flatpak_index.h"
#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/config/startup_settings.h"
#include "internal/adapter/flathub/stats.h"
#include "internal/adapter/flatpak/adapter.h"
#include "internal/adapter/nix/adapter.h"

namespace brockhold {

// The backends of the system-wide installations, each registered under its
// name, in this order:
//   1. Flatpak, as "flatpak": scope "system", the emitter, a catalogue index
//      of the system remotes and an install-statistics client.
//   2. Nix, as "nix": scope "system", the emitter, the database, the logger
//      and the settings' Nix policy; building it cannot fail.
//   3. Homebrew, as "brew": scope "system", the emitter and the settings'
//      Homebrew policy; registered whether or not Homebrew is installed (it
//      then reports itself unavailable).
//   4. The AppImage settings for scope "system" (a failure warns
//      "appimage settings load failed" and the values read so far are used),
//      then the AppImage backend, as "appimage"; when it cannot be built,
//      warn "appimage adapter init failed" and leave it out; else the
//      operations a crash left unfinished are finished or undone first.
void RegisterBackends(const BackendContext& ctx) {
  // Backends live until the process ends (it ends without destroying them).
  auto* flatpak_backend = flatpak::New(storeapi::kScopeSystem, &ctx.emitter,
                                       appstream::NewFlatpakIndex(storeapi::kScopeSystem), flathub::NewStats())
                              .release();
  ctx.store.Register(storeapi::kBackendFlatpak, flatpak_backend);

  // The search service's address and login, over the built-in ones.
  nix::Options nix_options;
  const config::SearchServiceSettings search = config::StartupSearchServiceSettings(
      ctx.files, storeapi::kScopeSystem, {nix_options.search.endpoint, nix_options.search.username, nix_options.search.password},
      ctx.logger);
  nix_options.search = {search.endpoint, search.username, search.password};
  auto* nix_backend = nix::New(storeapi::kScopeSystem, &ctx.emitter, &ctx.db, &ctx.logger, ctx.settings.Backend.Nix,
                               std::move(nix_options))
                          .release();
  ctx.store.Register(storeapi::kBackendNix, nix_backend);

  auto* brew_backend = brew::New(storeapi::kScopeSystem, &ctx.emitter, ctx.settings.Backend.Brew).release();
  ctx.store.Register(storeapi::kBackendBrew, brew_backend);

  const storeapi::AppImageSettings appimage_settings =
      config::StartupAppImageSettings(ctx.files, storeapi::kScopeSystem, ctx.logger);
  auto appimage_backend = appimage::New(storeapi::kScopeSystem, &ctx.emitter, ctx.db, appimage_settings);
  if (!appimage_backend) {
    ctx.logger.Warn("appimage adapter init failed", {{"error", appimage_backend.error()}});
  } else {
    // Before the store serves: what a crash left half done is finished or undone.
    appimage::RecoverAtStart(**appimage_backend, ctx.logger);
    ctx.store.Register(storeapi::kBackendAppImage, appimage_backend->release());
  }
}

}  // namespace brockhold
