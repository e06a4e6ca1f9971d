// Changing the profile (installs, removals, updates), the flake registry,
// refresh and clean-up.
#include <fmt/format.h>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/tool_output.h"
#include "internal/platform/tool_operation.h"
#include "pkg/base/text.h"

namespace nix {

namespace {

// The longest output line the runner reads; the rest of a longer output is
// drained and dropped.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

constexpr const char* kNixpkgs = "nixpkgs#";

// Keeps the order of ids, duplicates included. With the prefix, hello becomes nixpkgs#hello and an
// id such as -b becomes nixpkgs#-b, which cannot be taken for an option.
std::vector<std::string> Installables(const std::vector<std::string>& ids) {
  std::vector<std::string> refs;
  refs.reserve(ids.size());
  for (const std::string& id : ids) refs.push_back(kNixpkgs + id);
  return refs;
}

// The ids go in the second list of Args, which is placed after a -- marker on the command line, so
// an id of --all names a package instead of selecting the whole profile. With no ids the marker is
// left out.
Args ProfileChange(std::string verb, std::vector<std::string> ids) {
  return Args{{"profile", std::move(verb)}, std::move(ids)};
}

// The references join the words, so no -- precedes them; their nixpkgs# prefix already keeps them
// from reading as options.
Args ProfileAdd(const std::vector<std::string>& ids) {
  Args args{{"profile", "add"}, {}};
  for (std::string& ref : Installables(ids)) args.words.push_back(std::move(ref));
  return args;
}

}  // namespace

// Each line the runner delivers goes to the emitter and to the tail. On failure the tail decides
// the error: a licence error first, then the error summary, then the runner's own error.
base::Result<void> Adapter::runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const {
  platform::ToolOperation operation{.tool = "nix", .shown_args = args.Text(), .command = cmd(args)};
  operation.max_line_bytes = kMaxLineBytes;

  OutputTail tail;
  auto on_line = [&](std::string_view line) {
    // Only the progress message is trimmed; the tail gets the line as it came.
    if (emitter_ != nullptr) emitter_->EmitProgress(op_id, 0.0, std::string(base::TrimSpace(line)));
    tail.Add(line);
  };

  auto ran = platform::RunToolOperation(operation, on_line, stop);
  // A nix that failed is explained by what it printed last: a licence
  // refusal, or its error summary. Without either (a nix that never started
  // printed nothing) the runner's error stands.
  if (ran || tail.LineCount() == 0) return ran;
  const std::string output = tail.Text();
  // Checked before the summary, since a refusal also prints an "error:" line and would otherwise
  // come back as plain text that a caller cannot match by type.
  base::Error licence = wrapIfLicense(ran.error(), output);
  if (licence.As<storeapi::LicenseAcceptanceError>() != nullptr) return base::Fail(licence);

  const std::string summary = nixErrorSummary(output);
  if (!summary.empty()) return base::Fail(fmt::format("nix {}: {}", args.Text(), summary));
  return ran;
}

base::Result<void> Adapter::Install(std::stop_token stop, const std::string& op_id, const std::string& package_id) {
  return runOperation(stop, op_id, ProfileAdd({package_id}));
}

base::Result<void> Adapter::InstallBatch(std::stop_token stop, const std::string& op_id,
                                         const std::vector<std::string>& package_ids) {
  return runOperation(stop, op_id, ProfileAdd(package_ids));
}

base::Result<void> Adapter::Uninstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  return runOperation(stop, op_id, ProfileChange("remove", {package_id}));
}

base::Result<void> Adapter::UninstallBatch(std::stop_token stop, const std::string& op_id,
                                           const std::vector<std::string>& package_ids) {
  return runOperation(stop, op_id, ProfileChange("remove", package_ids));
}

base::Result<void> Adapter::ApplyUpdate(std::stop_token stop, const std::string& op_id,
                                        const std::string& package_id) {
  return runOperation(stop, op_id, ProfileChange("upgrade", {package_id}));
}

base::Result<void> Adapter::ApplyUpdateBatch(std::stop_token stop, const std::string& op_id,
                                             const std::vector<std::string>& package_ids) {
  return runOperation(stop, op_id, ProfileChange("upgrade", package_ids));
}

// Here --all is meant as an option, so it sits among the words and not among the ids.
base::Result<void> Adapter::ApplyAllUpdates(std::stop_token stop, const std::string& op_id) {
  return runOperation(stop, op_id, Args{{"profile", "upgrade", "--all"}, {}});
}

// Two separate runs under one op_id; a failed removal returns its error and the add never starts.
base::Result<void> Adapter::Reinstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  if (auto removed = runOperation(stop, op_id, ProfileChange("remove", {package_id})); !removed) return removed;
  return runOperation(stop, op_id, ProfileAdd({package_id}));
}

// Reads lines of kind, name and target: "global flake:nixpkgs
// github:NixOS/nixpkgs/nixpkgs-unstable" gives the name nixpkgs and the last field as URL.
base::Result<storeapi::NullableList<storeapi::Repository>> Adapter::ListRepositories(std::stop_token stop) {
  auto out = runCaptured(stop, Args{{"registry", "list"}, {}});
  if (!out) return base::Fail(base::Wrap("nix registry list", out.error()));
  std::vector<storeapi::Repository> repositories;
  std::string_view text = base::TrimSpace(*out);
  std::size_t start = 0;
  // After the last line start becomes size + 1, which ends the loop. Empty text takes one pass,
  // finds no fields and adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> fields = base::Fields(text.substr(start, end - start));
    start = end + 1;
    if (fields.size() < 3) continue;
    std::string name(fields[1]);
    if (name.starts_with("flake:")) name.erase(0, 6);
    std::string target;
    // A target with a space spans several fields; "path:/home/me/my" and "flake" are joined again
    // with one space.
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (!target.empty()) target += ' ';
      target += fields[i];
    }
    storeapi::Repository repository;
    repository.ID = name;
    repository.Name = name;
    repository.URL = std::move(target);
    repository.Backend = storeapi::kBackendNix;
    // The scope is the adapter's own; the first column of the listing is not used.
    repository.Scope = scope_;
    repository.Enabled = true;
    repositories.push_back(std::move(repository));
  }
  if (repositories.empty()) return std::nullopt;
  return repositories;
}

base::Result<void> Adapter::AddRepository(std::stop_token stop, const std::string& name, const std::string& url) {
  return runPlain(stop, Args{{"registry", "add"}, {name, url}});
}

base::Result<void> Adapter::RemoveRepository(std::stop_token stop, const std::string& name) {
  return runPlain(stop, Args{{"registry", "remove"}, {name}});
}

// Best effort: the second step runs even if the first fails, and failures reach only the debug
// log, so the result is success even when nix cannot start.
base::Result<void> Adapter::Refresh(std::stop_token stop) {
  if (auto updated = runPlain(stop, Args{{"flake", "update", "--flake", "flake:nixpkgs"}, {}}); !updated) {
    log().Debug("nix flake update failed", {{"error", updated.error()}});
  }
  if (auto refreshed = refreshMeta(stop); !refreshed) {
    log().Debug("nix meta refresh had errors", {{"error", refreshed.error()}});
  }
  return base::Ok();
}

base::Result<void> Adapter::refreshMeta(std::stop_token stop) const {
  if (!meta_) return base::Ok();
  auto elements = listProfileElements(stop);
  if (!elements) return base::Fail(elements.error());

  // Elements that share a flake share one evaluation: a and c from github:o/good/1 go in a single
  // call. The URL and id form the key of a stored entry, so an element lacking either is left out.
  std::map<std::string, std::vector<std::string>> ids_by_flake;
  for (const profileElement& element : *elements) {
    if (!element.url.empty() && !element.id.empty()) ids_by_flake[element.url].push_back(element.id);
  }
  std::optional<base::Error> first_failure;
  for (const auto& [flake, ids] : ids_by_flake) {
    auto entries = evalFlakeMeta(stop, flake, ids);
    if (!entries) {
      log().Debug("nix meta eval failed", {{"flake", flake}, {"error", entries.error()}});
      // The first failure is the one returned, but the remaining flakes are still evaluated and
      // stored.
      if (!first_failure) first_failure = entries.error();
      continue;
    }
    if (auto stored = meta_->PutBatch(stop, flake, *entries); !stored && !first_failure) {
      first_failure = stored.error();
    }
  }
  if (first_failure) return base::Fail(*first_failure);
  return base::Ok();
}

base::Result<void> Adapter::Clean(std::stop_token stop) { return runPlain(stop, Args{{"store", "gc"}, {}}); }

}  // namespace nix
