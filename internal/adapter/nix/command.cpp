// Construction, the live policy, and how every `nix` command line is built and run.
#include <sys/stat.h>

#include <set>

#include "internal/adapter/nix/adapter.h"
#include "pkg/base/text.h"

namespace nix {

namespace {

constexpr const char* kFeaturesOption = "--extra-experimental-features";
constexpr const char* kFeatures = "nix-command flakes";
constexpr const char* kEndOfOptions = "--";

// A captured command that runs into its time limit is killed with its whole
// group; this bounds the wait for its output after that.
constexpr std::chrono::milliseconds kCapturedKillGrace{500};

bool AllowsAnything(const storeapi::NixPolicy& policy) {
  return policy.AllowUnfree || policy.AllowBroken || policy.AllowInsecure;
}

// "--impure" lets the tool read the policy's environment variables; only the
// commands that evaluate packages for installing or searching need it.
bool needsImpure(const storeapi::NixPolicy& policy, const std::vector<std::string>& words) {
  if (!AllowsAnything(policy) || words.empty()) return false;
  if (words[0] == "search") return true;
  static const std::set<std::string_view> kProfileChanges = {"add", "remove", "install", "upgrade"};
  return words[0] == "profile" && words.size() > 1 && kProfileChanges.contains(words[1]);
}

// Channel versions are two runs of digits joined by one dot ("24.05").
bool IsChannelVersion(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string searchChannel(std::string_view version_output) {
  const std::string_view version = base::TrimSpace(version_output);
  return IsChannelVersion(version) ? "nixos-" + std::string(version) : "nixos-unstable";
}

std::string Args::Text() const {
  std::string text;
  for (const auto* list : {&words, &values}) {
    for (const std::string& word : *list) {
      if (!text.empty()) text += ' ';
      text += word;
    }
  }
  return text;
}

Adapter::Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storage::Database* db,
                 const base::Logger* logger, storeapi::NixPolicy policy, Options options)
    : scope_(std::move(scope)),
      emitter_(emitter),
      logger_(logger),
      options_(std::move(options)),
      search_api_(options_.search),
      policy_(std::move(policy)) {
  if (db != nullptr) {
    if (auto meta = newMetaStore(*db)) {
      meta_ = std::move(*meta);
    } else {
      log().Warn("nix meta cache init failed", {{"scope", scope_}, {"error", meta.error()}});
    }
    if (auto es = newESStore(*db, options_.now)) {
      es_cache_ = std::move(*es);
    } else {
      log().Warn("nix search cache init failed", {{"scope", scope_}, {"error", es.error()}});
    }
  }
}

std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter, storage::Database* db,
                             const base::Logger* logger, storeapi::NixPolicy policy, Options options) {
  auto adapter =
      std::make_unique<Adapter>(std::move(scope), emitter, db, logger, std::move(policy), std::move(options));
  adapter->syncConfig();
  adapter->detectChannel();
  return adapter;
}

storeapi::NixPolicy Adapter::snapshotPolicy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

void Adapter::SetPolicy(const storeapi::NixPolicy& policy) {
  {
    std::unique_lock lock(mu_);
    policy_ = policy;
  }
  syncConfig();
}

void Adapter::syncConfig() {
  // The snapshot is taken inside the turn, so the last write always carries
  // the last policy, whichever change finished first.
  std::lock_guard turn(config_mu_);
  if (auto written = WriteConfig(scope_, snapshotPolicy(), options_.config); !written) {
    log().Warn("nix config.nix write failed", {{"scope", scope_}, {"error", written.error()}});
  }
}

void Adapter::detectChannel() {
  auto version = runCaptured(std::stop_token(), Args{{"eval", "--raw", "nixpkgs#lib.version"}},
                             options_.channel_timeout);
  if (!version) return;
  search_api_.SetChannel(searchChannel(*version));
}

platform::Command Adapter::cmd(const Args& args) const {
  const storeapi::NixPolicy policy = snapshotPolicy();
  const std::vector<std::string>& words = args.words;

  platform::Command command;
  command.program = options_.program;
  std::vector<std::string>& argv = command.args;
  argv = {kFeaturesOption, kFeatures};
  std::size_t rest = 0;
  if (!words.empty()) argv.push_back(words[rest++]);
  if (!words.empty() && words[0] == "profile" && words.size() > 1) {
    argv.push_back(words[rest++]);
    if (scope_ == storeapi::kScopeSystem) {
      argv.push_back("--profile");
      argv.push_back(options_.system_profile);
    }
  }
  if (needsImpure(policy, words)) argv.push_back("--impure");
  argv.insert(argv.end(), words.begin() + static_cast<std::ptrdiff_t>(rest), words.end());
  if (!args.values.empty()) {
    argv.push_back(kEndOfOptions);
    argv.insert(argv.end(), args.values.begin(), args.values.end());
  }

  if (policy.AllowUnfree) command.env.push_back("NIXPKGS_ALLOW_UNFREE=1");
  if (policy.AllowBroken) command.env.push_back("NIXPKGS_ALLOW_BROKEN=1");
  if (policy.AllowInsecure) command.env.push_back("NIXPKGS_ALLOW_INSECURE=1");
  // The file is named whether or not the daemon manages it.
  if (auto path = ConfigPath(scope_, options_.config)) {
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0) command.env.push_back("NIXPKGS_CONFIG=" + *path);
  }
  return command;
}

base::Result<std::string> Adapter::runCaptured(std::stop_token stop, const Args& args,
                                               std::chrono::milliseconds timeout) const {
  platform::Command command = cmd(args);
  platform::CaptureOptions capture;  // standard output kept, standard error discarded
  if (timeout.count() > 0) {
    // The time limit must not wait for helpers the tool started: kill them all.
    command.own_process_group = true;
    capture.timeout = timeout;
    capture.kill_grace = kCapturedKillGrace;
  }
  auto out = platform::RunCaptured(command, capture, stop);
  if (!out) return base::Fail(out.error());
  return std::move(out->out);
}

base::Result<void> Adapter::runPlain(std::stop_token stop, const Args& args) const {
  return platform::Run(cmd(args), stop);
}

}  // namespace nix
