#include "internal/adapter/dbus/user/store_members.h"

#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/adapter/dbus/bus_text.h"
#include "internal/adapter/dbus/user/argument_limits.h"
#include "pkg/base/call_context.h"
#include "pkg/storeapi/json.h"

namespace user {

namespace {

using Reply = base::Result<std::vector<bus::Value>>;
using Facade = port::StoreFacade;
using Call = bus::Message;
using Handler = Reply (*)(Facade&, const Call&);

// An open call's work stops when its caller leaves the bus. Guarded calls,
// and the operations they start, run to their end whatever becomes of the call.
std::stop_token CallStop() { return base::OpenCallStop(); }
std::stop_token Never() { return {}; }

// Members that answer from memory (or a small file) without a tool: served
// apart from the slow ones, so they answer during a flood.
constexpr std::string_view kQuickMembers[] = {"Ping", "ListActiveOperations", "GetDaemonSettings", "GetPriority",
                                              "GetRecipe"};

bus::MethodKind KindOf(const MemberInfo& info) {
  if (info.access == Access::kGuarded) return bus::MethodKind::kGuarded;
  for (std::string_view quick : kQuickMembers) {
    if (info.name == quick) return bus::MethodKind::kQuick;
  }
  return bus::MethodKind::kOpen;
}

// The i-th argument: sd-bus has checked the input signature, so it is a text.
const std::string& Arg(const Call& call, std::size_t i) {
  static const std::string kNone;
  const std::string* text = i < call.args.size() ? call.args[i].Get<std::string>() : nullptr;
  return text != nullptr ? *text : kNone;
}

// A fresh error with the failure's text alone, so that the reply is always
// org.freedesktop.DBus.Error.Failed, whatever bus error a cause came from.
Reply Failed(const base::Error& err) { return base::Fail(base::Error(dbus::BusText(err.Text()))); }

Reply Text(std::string_view text) { return std::vector<bus::Value>{bus::Value(dbus::BusText(text))}; }
Reply Nothing() { return std::vector<bus::Value>{}; }

// The JSON form of a facade result.
template <class T>
base::Result<std::string> ToJSON(const T& value) {
  try {
    return storeapi::Marshal(value);
  } catch (const std::exception& e) {
    return base::Fail(std::string("marshal: ") + e.what());
  }
}
// A package that may be absent: null when it is.
base::Result<std::string> ToJSON(const std::optional<storeapi::Package>& package) {
  if (!package) return std::string("null");
  return ToJSON(*package);
}

template <class T>
Reply Json(const T& value) {
  base::Result<std::string> text = ToJSON(value);
  if (!text) return Failed(text.error());
  return Text(*text);
}
template <class T>
Reply JsonOf(const base::Result<T>& result) {
  if (!result) return Failed(result.error());
  return Json(*result);
}
Reply Done(const base::Result<void>& result) {
  if (!result) return Failed(result.error());
  return Nothing();
}
Reply OpID(const base::Result<port::OpID>& result) {
  if (!result) return Failed(result.error());
  return Text(*result);
}
// A repository change answers true or an error, never false.
Reply True(const base::Result<bool>& result) {
  if (!result) return Failed(result.error());
  return std::vector<bus::Value>{bus::Value(true)};
}

// --- members that do more than call and encode ----------------------------------

using PackageOp = base::Result<port::OpID> (Facade::*)(std::stop_token, const std::string&, const storeapi::Backend&);
using BatchOp = base::Result<port::OpID> (Facade::*)(std::stop_token, const std::vector<std::string>&,
                                                     const storeapi::Backend&);

// (s package id, s backend) -> s operation id
Reply Package(Facade& store, const Call& call, PackageOp op) {
  return OpID((store.*op)(CallStop(), Arg(call, 0), Arg(call, 1)));
}

// (s package ids as JSON, s backend) -> s operation id
Reply Batch(Facade& store, const Call& call, BatchOp op) {
  base::Result<std::vector<std::string>> ids = DecodeIDs(Arg(call, 0));
  if (!ids) return Failed(ids.error());
  return OpID((store.*op)(CallStop(), *ids, Arg(call, 1)));
}

// The members given are laid over the current settings; the rest stay. The
// store reads, overlays and saves as one step, so concurrent changes all hold.
Reply SetDaemonSettings(Facade& store, const Call& call) {
  const std::string& json = Arg(call, 0);
  return Done(store.ChangeDaemonSettings(CallStop(), [&json](storeapi::DaemonSettings& settings) -> base::Result<void> {
    if (auto r = storeapi::UnmarshalInto(json, settings); !r) {
      return base::Fail(base::Wrap("unmarshal daemon settings", r.error()));
    }
    return base::Ok();
  }));
}

// The priority is taken whole: members absent are empty or false.
Reply SetPriority(Facade& store, const Call& call) {
  base::Result<storeapi::Priority> priority = storeapi::Unmarshal<storeapi::Priority>(Arg(call, 0));
  if (!priority) return Failed(base::Wrap("unmarshal priority", priority.error()));
  return Done(store.SetPriority(CallStop(), *priority));
}

// Each accepted name is kept in the settings file for good, so each is held
// to the limit of a short argument.
Reply AcceptNixLicense(Facade& store, const Call& call) {
  auto packages = storeapi::Unmarshal<std::vector<std::string>>(Arg(call, 0));  // null: an empty list
  if (!packages) return Failed(base::Wrap("unmarshal packages", packages.error()));
  for (const std::string& name : *packages) {
    if (name.size() > kMaxShortArgBytes) {
      return Failed(base::Error("package name too long: " + std::to_string(name.size()) + " bytes, at most " +
                                std::to_string(kMaxShortArgBytes)));
    }
  }
  return Done(store.AcceptNixLicense(CallStop(), *packages));
}

// --- the member table -----------------------------------------------------------------

struct Member {
  MemberInfo info;
  Handler handler;
  // One ArgKind letter per argument; empty when every argument is short.
  std::string_view arg_kinds = "";
};

constexpr Access kOpen = Access::kOpen;
constexpr Access kGuarded = Access::kGuarded;
constexpr Reach kBoth = Reach::kBoth;
constexpr Reach kPerUser = Reach::kPerUserOnly;

const Member kMembers[] = {
    {{"Ping", "", "s", kOpen, kBoth}, [](Facade&, const Call&) { return Text("pong"); }},
    {{"ListActiveOperations", "", "s", kOpen, kBoth},
     [](Facade& s, const Call&) { return Json(s.ListActiveOperations(CallStop())); }},
    {{"GetDaemonSettings", "", "s", kOpen, kBoth},
     [](Facade& s, const Call&) { return Json(s.GetDaemonSettings(CallStop())); }},
    {{"SetDaemonSettings", "s", "", kGuarded, kBoth}, SetDaemonSettings, "j"},
    {{"AcceptNixLicense", "s", "", kGuarded, kBoth}, AcceptNixLicense, "j"},
    {{"Search", "s", "s", kOpen, kBoth}, [](Facade& s, const Call& c) { return Json(s.Search(CallStop(), Arg(c, 0))); }},
    {{"SearchByCategory", "s", "s", kOpen, kBoth},
     [](Facade& s, const Call& c) { return Json(s.SearchByCategory(CallStop(), Arg(c, 0))); }},
    {{"GetDetails", "ss", "s", kOpen, kBoth},
     [](Facade& s, const Call& c) { return JsonOf(s.GetDetails(CallStop(), Arg(c, 0), Arg(c, 1))); }},
    {{"ListAddons", "ss", "s", kOpen, kBoth},
     [](Facade& s, const Call& c) { return JsonOf(s.ListAddons(CallStop(), Arg(c, 0), Arg(c, 1))); }},
    {{"Install", "ss", "s", kGuarded, kBoth}, [](Facade& s, const Call& c) { return Package(s, c, &Facade::Install); }},
    {{"InstallFlatpakref", "s", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return OpID(s.InstallFlatpakref(CallStop(), Arg(c, 0))); }, "d"},
    {{"Uninstall", "ss", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Package(s, c, &Facade::Uninstall); }},
    {{"InstallBatch", "ss", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Batch(s, c, &Facade::InstallBatch); }, "jt"},
    {{"UninstallBatch", "ss", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Batch(s, c, &Facade::UninstallBatch); }, "jt"},
    {{"ApplyUpdateBatch", "ss", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Batch(s, c, &Facade::ApplyUpdateBatch); }, "jt"},
    {{"CheckUpdates", "", "s", kOpen, kBoth}, [](Facade& s, const Call&) { return Json(s.CheckUpdates(CallStop())); }},
    {{"ApplyUpdate", "ss", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Package(s, c, &Facade::ApplyUpdate); }},
    {{"ApplyAllUpdates", "", "s", kGuarded, kBoth},
     [](Facade& s, const Call&) { return OpID(s.ApplyAllUpdates(CallStop())); }},
    {{"ListInstalled", "", "s", kOpen, kBoth}, [](Facade& s, const Call&) { return Json(s.ListInstalled(CallStop())); }},
    {{"ListRepositories", "s", "s", kOpen, kBoth},
     [](Facade& s, const Call& c) { return JsonOf(s.ListRepositories(CallStop(), Arg(c, 0))); }},
    {{"AddRepository", "sss", "b", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return True(s.AddRepository(CallStop(), Arg(c, 0), Arg(c, 1), Arg(c, 2))); }},
    {{"RemoveRepository", "ss", "b", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return True(s.RemoveRepository(CallStop(), Arg(c, 0), Arg(c, 1))); }},
    {{"ListBackends", "", "s", kOpen, kBoth}, [](Facade& s, const Call&) { return Json(s.ListBackends(CallStop())); }},
    {{"ListCategories", "", "s", kOpen, kBoth},
     [](Facade& s, const Call&) { return Json(s.ListCategories(CallStop())); }},
    {{"Refresh", "", "", kOpen, kBoth}, [](Facade& s, const Call&) { return Done(s.Refresh(CallStop())); }},
    {{"Clean", "", "", kGuarded, kBoth}, [](Facade& s, const Call&) { return Done(s.Clean(CallStop())); }},
    {{"Reinstall", "ss", "s", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Package(s, c, &Facade::Reinstall); }},
    {{"GetPriority", "", "s", kOpen, kBoth}, [](Facade& s, const Call&) { return JsonOf(s.GetPriority(CallStop())); }},
    {{"SetPriority", "s", "", kGuarded, kBoth}, SetPriority, "j"},
    {{"ResetPriority", "", "", kGuarded, kBoth}, [](Facade& s, const Call&) { return Done(s.ResetPriority(CallStop())); }},
    {{"SetAppImageUpdateSource", "ss", "", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Done(s.SetAppImageUpdateSource(CallStop(), Arg(c, 0), Arg(c, 1))); },
     "tj"},
    {{"ClearAppImageUpdateSource", "s", "", kGuarded, kBoth},
     [](Facade& s, const Call& c) { return Done(s.ClearAppImageUpdateSource(CallStop(), Arg(c, 0))); }},
    {{"ListAppImageVersions", "s", "s", kOpen, kPerUser},
     [](Facade& s, const Call& c) { return JsonOf(s.ListAppImageVersions(CallStop(), Arg(c, 0))); }},
    // The rollback runs to its end within the call, even when its caller leaves.
    {{"RollbackAppImage", "ss", "", kOpen, kPerUser},
     [](Facade& s, const Call& c) { return Done(s.RollbackAppImage(Never(), Arg(c, 0), Arg(c, 1))); }},
    {{"ListLibrary", "", "s", kOpen, kPerUser}, [](Facade& s, const Call&) { return Json(s.ListInstalled(CallStop())); }},
    // Answers "{}" whatever it is given.
    {{"GetRecipe", "s", "s", kOpen, kPerUser}, [](Facade&, const Call&) { return Text("{}"); }, "d"},
};

const std::vector<MemberInfo>& InfoTable() {
  static const std::vector<MemberInfo> infos = [] {
    std::vector<MemberInfo> v;
    for (const Member& m : kMembers) v.push_back(m.info);
    return v;
  }();
  return infos;
}

}  // namespace

std::span<const MemberInfo> StoreMemberTable() { return InfoTable(); }

// Arguments are checked against their limits when the call arrives, before
// it waits for a thread, so an oversized call costs neither memory while it
// waits, nor an authorization, nor any decoding; then the guard; then the
// member itself.
std::vector<bus::Method> StoreMethods(port::StoreFacade& store, const StoreMethodsOptions& options) {
  std::vector<bus::Method> methods;
  for (const Member& m : kMembers) {
    if (m.info.reach == Reach::kPerUserOnly && !options.per_user_members) continue;
    Guard guard = m.info.access == Access::kGuarded ? options.guard : Guard{};
    bus::MethodHandler handler = [&store, &m, guard](const Call& c) -> Reply {
      if (guard) {
        if (auto allowed = guard(c.sender); !allowed) return Failed(allowed.error());
      }
      return m.handler(store, c);
    };
    bus::MethodAdmission admit = [&m](std::span<const std::string_view> args) {
      return CheckArguments(args, m.arg_kinds);
    };
    methods.push_back(bus::Method{std::string(m.info.name), std::string(m.info.in_signature),
                                  std::string(m.info.out_signature), std::move(handler), KindOf(m.info),
                                  std::move(admit)});
  }
  return methods;
}

base::Result<std::vector<std::string>> DecodeIDs(std::string_view text) {
  auto ids = storeapi::Unmarshal<std::vector<std::string>>(text);
  if (!ids) return base::Fail(base::Wrap("decode app ids", ids.error()));
  return ids;
}

}  // namespace user
