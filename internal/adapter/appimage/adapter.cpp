// Construction, the backend's description and its progress reports.
#include "internal/adapter/appimage/adapter.h"

#include "internal/platform/url_redaction.h"

namespace appimage {

// Members are initialised in the order the class declares them: options_ must stay ahead of
// registry_ and feed_url_, which read it because the parameter has been moved from by then.
Adapter::Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storage::Database& db,
                 storeapi::AppImageSettings settings, ScopePaths paths, Options options)
    : scope_(std::move(scope)),
      emitter_(emitter),
      db_(db),
      paths_(std::move(paths)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      registry_(options_.providers),
      feed_url_(options_.default_feed_url) {}

base::Result<std::unique_ptr<Adapter>> New(const storeapi::Scope& scope, port::OperationEmitter* emitter,
                                           storage::Database& db, const storeapi::AppImageSettings& settings,
                                           Options options) {
  ScopePaths paths;
  if (options.paths) {
    // Paths given by the caller bypass pathsFor, so an unknown scope has to be refused here.
    if (scope != storeapi::kScopeUser && scope != storeapi::kScopeSystem) {
      // Called only for its error, which relies on pathsFor failing for every scope but these two.
      return base::Fail(pathsFor(scope, "").error());
    }
    paths = *options.paths;
  } else {
    auto computed = pathsFor(scope, settings.StorageDir, options.getenv);
    if (!computed) return base::Fail(computed.error());
    paths = std::move(*computed);
  }
  if (auto schema = CreateSchema(db); !schema) return base::Fail(schema.error());

  // settings_ is const in the adapter, so values are normalised in this copy first.
  storeapi::AppImageSettings kept = settings;
  if (kept.VersionsKept < 0) kept.VersionsKept = 0;
  if (kept.Conflict.empty()) kept.Conflict = storeapi::kConflictError;
  return std::make_unique<Adapter>(scope, emitter, db, std::move(kept), std::move(paths), std::move(options));
}

// A fixed answer that probes nothing: Available stays true even when the unsquashfs program is
// missing.
storeapi::BackendInfo Adapter::Info(std::stop_token) {
  return storeapi::BackendInfo{
      .Backend = storeapi::kBackendAppImage, .Available = true, .Version = "1", .Scope = scope_, .Disabled = false};
}

// Returns a copy made under the lock, so the caller's string stays valid when another thread
// changes the address.
std::string Adapter::feedURL() const {
  std::lock_guard lock(feed_mu_);
  return feed_url_;
}

// Sends fraction 0 whatever went before: after 0.88, the next report carries 0 again.
void Adapter::progress(const std::string& op_id, const std::string& message) const { progressAt(op_id, 0, message); }

void Adapter::progressAt(const std::string& op_id, double fraction, const std::string& message) const {
  // Progress goes out as a bus signal: no credentials from addresses in it.
  if (emitter_ != nullptr) emitter_->EmitProgress(op_id, fraction, platform::RedactURLsIn(message));
}

// Looked up afresh on each call; a TMPDIR that is set but empty also gives "/tmp".
std::string Adapter::tempDir() const {
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  const std::string env = options_.getenv("TMPDIR");
  return env.empty() ? "/tmp" : env;
}

}  // namespace appimage
