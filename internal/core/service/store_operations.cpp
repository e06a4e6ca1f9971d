// Store: package operations (registered in the operations registry) and the
// fan-outs that ask every backend at once.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/core/port/errors.h"
#include "internal/core/service/fan_out.h"
#include "internal/core/service/store.h"
#include "pkg/storeapi/flatpakref.h"

namespace service {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Joins the ids with ", " to form the label a batch operation is registered under: {"vim", "git"}
// gives "vim, git", and a single id stays as it is.
std::string BatchLabel(const std::vector<std::string>& ids) {
  std::string label;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) label += ", ";
    label += ids[i];
  }
  return label;
}

// Appends `part` to the call's list; the list stays absent until an entry
// arrives, so backends that answer with empty lists leave it absent.
template <typename T>
void AppendTo(NullableList<T>& list, std::vector<T>&& part) {
  if (part.empty()) return;
  if (!list) list.emplace();
  // Moves the elements out of `part`, so the caller must not use them afterwards. `list` is shared
  // between the fan-out's callbacks, and the caller must hold the lock that guards it.
  list->insert(list->end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
}

}  // namespace

// --- single packages ------------------------------------------------------------

Result<port::OpID> Store::StartOp(std::stop_token stop, const storeapi::OperationType& type, const std::string& label,
                                  const storeapi::Backend& backend, OpWork work) {
  // The id only exists once Begin has succeeded, which is why `work` takes it as a parameter
  // instead of capturing it. If Begin fails, `work` never runs.
  auto begun = ops_->Begin(type, label, backend, scope_);
  if (!begun) return Fail(begun.error());
  const std::string id = *begun;
  // The result of `work` goes to Run, not to the caller, who gets the id and must follow the
  // operation through it.
  ops_->Run(stop, id, [id, work = std::move(work)](std::stop_token s) { return work(s, id); });
  return id;
}

// Settles the backend name, looks the backend up and only then registers the operation. A package
// that cannot be resolved or an unknown backend therefore fails the call itself and leaves no
// operation behind.
Result<port::OpID> Store::StartPackageOp(std::stop_token stop, const storeapi::OperationType& type,
                                         const std::string& package_id, const storeapi::Backend& given,
                                         Resolve resolve, PackageCall call, bool settle) {
  storeapi::Backend name = given;
  // A name given by the caller is used as it stands; the resolving rules apply only when it is
  // empty.
  if (name.empty()) {
    // An install may choose a backend for a package that is not there yet, while the other
    // operations must find the one that already has it. No category is known here, so an empty one
    // is passed.
    auto resolved = resolve == Resolve::kForInstall ? ResolveBackendForInstall(package_id, "")
                                                    : ResolveInstalled(stop, package_id);
    if (!resolved) return Fail(resolved.error());
    name = *resolved;
  }
  auto backend = Get(name);
  if (!backend) return Fail(backend.error());
  // The operation keeps this raw pointer, so the backend must outlive it. Registering another
  // backend under the same name later does not redirect an operation already started.
  port::Backend* b = *backend;
  return StartOp(stop, type, package_id, name,
                 [this, b, package_id, call, settle](std::stop_token s, const std::string& id) -> Result<void> {
                   // Uses the token handed in by the run, not the `stop` of the call that started
                   // the operation.
                   auto done = (b->*call)(s, id, package_id);
                   // The follow-up scan runs only after success and cannot change the operation's
                   // result. The name is left empty because SettleUpdates reads only the backend
                   // pointer.
                   if (done && settle) SettleUpdates(s, {{"", b}});
                   return done;
                 });
}

Result<port::OpID> Store::Install(std::stop_token stop, const std::string& package_id,
                                  const storeapi::Backend& backend) {
  return StartPackageOp(stop, storeapi::kOpInstall, package_id, backend, Resolve::kForInstall,
                        &port::Backend::Install, false);
}

Result<port::OpID> Store::Uninstall(std::stop_token stop, const std::string& package_id,
                                    const storeapi::Backend& backend) {
  return StartPackageOp(stop, storeapi::kOpUninstall, package_id, backend, Resolve::kInstalled,
                        &port::Backend::Uninstall, false);
}

// Registered with the install type, but resolved like an uninstall: without a named backend, the
// one that has the package installed is used.
Result<port::OpID> Store::Reinstall(std::stop_token stop, const std::string& package_id,
                                    const storeapi::Backend& backend) {
  return StartPackageOp(stop, storeapi::kOpInstall, package_id, backend, Resolve::kInstalled,
                        &port::Backend::Reinstall, false);
}

// The one single-package operation that asks for a settling scan, so its backend looks for updates
// again once the package has been updated.
Result<port::OpID> Store::ApplyUpdate(std::stop_token stop, const std::string& package_id,
                                      const storeapi::Backend& backend) {
  return StartPackageOp(stop, storeapi::kOpUpdate, package_id, backend, Resolve::kInstalled,
                        &port::Backend::ApplyUpdate, true);
}

// --- batches ----------------------------------------------------------------------

Result<port::OpID> Store::StartBatchOp(std::stop_token stop, const storeapi::OperationType& type,
                                       const std::vector<std::string>& package_ids, const storeapi::Backend& name,
                                       BatchCall batch_call, PackageCall single_call) {
  // Both checks come before StartOp, so a refused batch never shows up as an operation.
  if (package_ids.empty()) return Fail("batch requires at least one package");
  // Unlike a single package, a batch is never resolved: its ids could belong to different
  // backends, and the whole list goes to one.
  if (name.empty()) return Fail("batch requires an explicit source: cannot mix backends in one transaction");
  auto backend = Get(name);
  if (!backend) return Fail(backend.error());
  port::Backend* b = *backend;
  // The closure copies the ids because the caller's vector is only a reference and need not live
  // as long as the operation.
  return StartOp(stop, type, BatchLabel(package_ids), name,
                 [b, package_ids, batch_call, single_call](std::stop_token s, const std::string& id) -> Result<void> {
                   // Batch support is an optional interface. A backend that has it gets the whole
                   // list in one call and decides itself how to treat a failure within it.
                   if (auto* batch = dynamic_cast<port::BatchBackend*>(b)) {
                     return (batch->*batch_call)(s, id, package_ids);
                   }
                   // One id at a time under the same operation, stopping at the first failure.
                   for (const std::string& package_id : package_ids) {
                     // Packages already handled are not undone here. With a, b and c where b
                     // fails, a stays done, c is not tried and the operation ends with b's error.
                     if (auto done = (b->*single_call)(s, id, package_id); !done) return done;
                   }
                   return base::Ok();
                 });
}

// The two member pointers must stand for the same action, since the backend's type decides which
// of them runs. The same holds for the other batch calls below.
Result<port::OpID> Store::InstallBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                       const storeapi::Backend& backend) {
  return StartBatchOp(stop, storeapi::kOpInstall, package_ids, backend, &port::BatchBackend::InstallBatch,
                      &port::Backend::Install);
}

Result<port::OpID> Store::UninstallBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                         const storeapi::Backend& backend) {
  return StartBatchOp(stop, storeapi::kOpUninstall, package_ids, backend, &port::BatchBackend::UninstallBatch,
                      &port::Backend::Uninstall);
}

Result<port::OpID> Store::ApplyUpdateBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                           const storeapi::Backend& backend) {
  return StartBatchOp(stop, storeapi::kOpUpdate, package_ids, backend, &port::BatchBackend::ApplyUpdateBatch,
                      &port::Backend::ApplyUpdate);
}

// --- flatpakref -------------------------------------------------------------------

Result<port::OpID> Store::InstallFlatpakref(std::stop_token stop, const std::string& flatpakref) {
  // Parsing rejects malformed input early and supplies the name for the label; the backend later
  // receives the original text, not the parsed form.
  auto ref = storeapi::ParseFlatpakRef(flatpakref);
  if (!ref) return Fail(ref.error());
  auto backend = Get(storeapi::kBackendFlatpak);
  if (!backend) return Fail(backend.error());
  // Checked before StartOp, so a backend without this interface fails the call rather than a
  // registered operation.
  auto* installer = dynamic_cast<port::RefInstaller*>(*backend);
  if (installer == nullptr) return Fail("flatpak backend does not support ref install");
  return StartOp(stop, storeapi::kOpInstall, ref->Name, storeapi::kBackendFlatpak,
                 [installer, flatpakref](std::stop_token s, const std::string& id) {
                   return installer->InstallFlatpakref(s, id, flatpakref);
                 });
}

// --- all updates --------------------------------------------------------------------

Result<port::OpID> Store::ApplyAllUpdates(std::stop_token stop) {
  // Label and backend stay empty because the operation belongs to no single package or backend.
  return StartOp(stop, storeapi::kOpUpdate, "", "",
                 [this](std::stop_token s, const std::string& id) { return ApplyAllUpdatesWork(s, id); });
}

Result<void> Store::ApplyAllUpdatesWork(std::stop_token stop, const std::string& op_id) {
  struct Outcome {
    storeapi::Backend name;
    std::optional<Error> error;
  };
  std::mutex mu;  // guards outcomes
  std::vector<Outcome> outcomes;
  // The callbacks capture locals by reference, and `outcomes` is read below without the lock, so
  // this relies on FanOut returning only when every backend is done.
  FanOut(All(), [&](const NamedBackend& nb) {
    auto done = nb.backend->ApplyAllUpdates(stop, op_id);
    // Counts as neither success nor failure. If every backend is unavailable, `outcomes` stays
    // empty and the operation succeeds with nothing done.
    if (!done && done.error().Is(port::ErrBackendUnavailable)) return;  // takes no part
    {
      std::lock_guard lock(mu);
      outcomes.push_back({nb.name, done ? std::nullopt : std::optional<Error>(done.error())});
    }
    // Reported after the lock is released, so a slow report does not keep other backends from
    // recording their outcome.
    ops_->Progress(op_id, 0, done ? nb.name + ": complete" : nb.name + " failed: " + done.error().Text());
  });

  int successes = 0;
  std::string failures;
  for (const Outcome& o : outcomes) {
    if (!o.error) {
      ++successes;
      continue;
    }
    if (!failures.empty()) failures += "; ";
    // Failures appear in the order the backends finished, for example "a: no network; b: locked",
    // so the order can differ between runs.
    failures += o.name + ": " + o.error->Text();
  }
  // One success is enough for the operation to succeed. With two successes and one failure the
  // result is Ok, and the failure is visible only in this progress text.
  if (successes > 0 && !failures.empty()) ops_->Progress(op_id, 1.0, "partial: " + failures);
  // Flattened into text on purpose: no backend's cause stays recognisable.
  if (successes == 0 && !failures.empty()) return Fail("all backends failed: " + failures);
  if (successes > 0) SettleUpdates(stop, All());
  return base::Ok();
}

// Asks the backends one after another and drops the updates they find. A failed scan is only
// logged, because the update it follows has already succeeded.
void Store::SettleUpdates(std::stop_token stop, const std::vector<NamedBackend>& backends) {
  for (const NamedBackend& nb : backends) {
    if (auto scan = nb.backend->CheckUpdates(stop); !scan) {
      logger_->Debug("settle update scan failed", {{"error", scan.error()}});
    }
  }
}

// --- fan-outs answered within the call ---------------------------------------------------

NullableList<storeapi::UpdateInfo> Store::CheckUpdates(std::stop_token stop) {
  std::mutex mu;  // guards out
  NullableList<storeapi::UpdateInfo> out;
  FanOut(All(), [&](const NamedBackend& nb) {
    auto got = nb.backend->CheckUpdates(stop);
    // A failing backend is left out without a trace, so the caller cannot tell it from one that
    // has no updates.
    if (!got || !got->has_value()) return;
    std::lock_guard lock(mu);
    AppendTo(out, std::move(**got));
  });
  return out;
}

// Entries of one backend stay together in its own order, but the backends follow each other in the
// order they finish.
NullableList<storeapi::InstalledPackage> Store::ListInstalled(std::stop_token stop) {
  std::mutex mu;  // guards out
  NullableList<storeapi::InstalledPackage> out;
  FanOut(All(), [&](const NamedBackend& nb) {
    auto got = nb.backend->ListInstalled(stop);
    if (!got || !got->has_value()) return;
    std::lock_guard lock(mu);
    AppendTo(out, std::move(**got));
  });
  return out;
}

// Every backend is called even after one has failed; an error neither cancels nor skips the
// others. Only the error kept is limited to one.
Result<void> Store::FanOutUntilFirstError(std::stop_token stop,
                                          Result<void> (port::Backend::*call)(std::stop_token)) {
  std::mutex mu;  // guards first
  std::optional<Error> first;
  FanOut(All(), [&](const NamedBackend& nb) {
    auto done = (nb.backend->*call)(stop);
    if (done) return;
    std::lock_guard lock(mu);
    // The first to take the lock wins, which need not be the first registered. Later errors are
    // dropped, and the name added here tells which backend failed.
    if (!first) first = base::Wrap(nb.name, done.error());
  });
  if (first) return Fail(*first);
  return base::Ok();
}

// Anyone may ask for a refresh, and each one runs every backend's catalogue
// update: callers that arrive while one runs wait for it and share its result.
Result<void> Store::Refresh(std::stop_token stop) {
  // The run can serve several callers, so it follows the token Join passes in and not the `stop`
  // of the caller that happened to start it.
  return refresh_run_.Join(stop, [this](std::stop_token run_stop) {
    return FanOutUntilFirstError(run_stop, &port::Backend::Refresh);
  });
}

// Not shared like Refresh: each call runs its own fan-out.
Result<void> Store::Clean(std::stop_token stop) { return FanOutUntilFirstError(stop, &port::Backend::Clean); }

// --- one named backend ----------------------------------------------------------------------

Result<NullableList<storeapi::Repository>> Store::ListRepositories(std::stop_token stop,
                                                                   const storeapi::Backend& backend) {
  if (backend.empty()) return Fail("backend required");
  auto b = Get(backend);
  if (!b) return Fail(b.error());
  return (*b)->ListRepositories(stop);
}

Result<bool> Store::AddRepository(std::stop_token stop, const storeapi::Backend& backend, const std::string& name,
                                  const std::string& url) {
  auto b = Get(backend);
  if (!b) return Fail(b.error());
  if (auto done = (*b)->AddRepository(stop, name, url); !done) return Fail(done.error());
  // The value is true on every success; failures, including an unknown backend, arrive as errors
  // and never as false.
  return true;
}

Result<bool> Store::RemoveRepository(std::stop_token stop, const storeapi::Backend& backend,
                                     const std::string& name) {
  auto b = Get(backend);
  if (!b) return Fail(b.error());
  if (auto done = (*b)->RemoveRepository(stop, name); !done) return Fail(done.error());
  return true;
}

// --- listings asked in turn -------------------------------------------------------------------

std::vector<storeapi::BackendInfo> Store::ListBackends(std::stop_token stop) {
  // Copies the disabled names so that the lock is released before the backends are asked; a slow
  // Info would otherwise hold up a settings change.
  std::set<storeapi::Backend> disabled;
  {
    std::shared_lock lock(cfg_mu_);
    disabled.insert(cfg_.Sources.Disabled.begin(), cfg_.Sources.Disabled.end());
  }
  std::vector<storeapi::BackendInfo> out;
  for (const NamedBackend& nb : All()) {
    storeapi::BackendInfo info = nb.backend->Info(stop);
    // The settings decide this flag, whatever Info filled in. Disabled backends are listed too,
    // marked as such.
    info.Disabled = disabled.contains(nb.name);
    out.push_back(std::move(info));
  }
  return out;
}

// Merges categories of the same name across backends and counts distinct apps: {a, b} from one
// backend and {b, c} from another give a count of 3, not 4.
std::vector<storeapi::CategoryCount> Store::ListCategories(std::stop_token stop) {
  std::map<std::string, std::set<std::string>> apps_by_category;
  for (const NamedBackend& nb : Discoverable()) {
    auto* lister = dynamic_cast<port::CategoryLister*>(nb.backend);
    if (lister == nullptr) continue;
    auto got = lister->ListCategories(stop);
    if (!got) {
      logger_->Debug("category list failed", {{"backend", nb.name}, {"error", got.error()}});
      continue;
    }
    if (!got->has_value()) continue;
    for (const storeapi::CategoryCount& c : **got) {
      // The count reported by the backend is not used. A category without apps still gets an entry
      // here and is listed with a count of 0.
      apps_by_category[c.Name].insert(c.Apps.begin(), c.Apps.end());
    }
  }
  std::vector<storeapi::CategoryCount> out;
  out.reserve(apps_by_category.size());
  for (auto& [name, apps] : apps_by_category) {
    out.push_back({name, static_cast<int64_t>(apps.size()), std::vector<std::string>(apps.begin(), apps.end())});
  }
  // Largest category first, ties by name: Games 5, Office 3 and Audio 5 come out as Audio, Games,
  // Office. Names are unique map keys, so the order is fully determined.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Name < b.Name;
  });
  return out;
}

// Answered from the operations registry without asking a backend, so the stop token is not used.
std::vector<storeapi::Operation> Store::ListActiveOperations(std::stop_token) { return ops_->ListActive(); }

}  // namespace service
