#include "internal/adapter/dbus/system/authorizer.h"

#include <limits>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "internal/core/port/errors.h"
#include "pkg/base/quote.h"

namespace sysbus {

const base::Error ErrAuthorizationUnavailable{"authorization unavailable"};
const base::Error ErrTooManyChecks{"too many authorization checks pending"};

namespace {

constexpr char kBusDaemon[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kNameOwnerChanged[] = "NameOwnerChanged";

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;

// Departures are never dropped: a grant whose departure were lost would stay
// for good. The queue drains far faster than connections can come and go.
constexpr std::size_t kDepartureQueueCapacity = std::numeric_limits<std::size_t>::max();

// Work started over the bus is never cancelled.
std::stop_token Never() { return {}; }

// CheckAuthorization's arguments: the subject (the caller's bus name), the
// action, no details, user interaction allowed, no cancellation id.
std::vector<bus::Value> CheckAuthorizationArgs(const std::string& caller, const std::string& action) {
  bus::Dict subject_details{"s", "v", {{bus::Value("name"), bus::Value(bus::Variant(bus::Value(caller)))}}};
  bus::Struct subject{{bus::Value("system-bus-name"), bus::Value(std::move(subject_details))}};
  return {bus::Value(std::move(subject)), bus::Value(action), bus::Value(bus::Dict{"s", "s", {}}),
          bus::Value(kAllowUserInteraction), bus::Value("")};
}

// IsAuthorized of a (bba{ss}) reply; nothing when the reply has another form.
std::optional<bool> IsAuthorized(const std::vector<bus::Value>& reply) {
  if (reply.size() != 1 || reply[0].Signature() != "(bba{ss})") return std::nullopt;
  return reply[0].Get<bus::Struct>()->fields[0].GetOr(false);
}

std::string TextOr(const bus::Value& v) { return v.GetOr(std::string()); }

}  // namespace

Authorizer::~Authorizer() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  // The connection is the process's and outlives this authorizer.
  if (watched_) (void)watched_->RemoveMatch(departures_);
}

void Authorizer::SetConn(std::shared_ptr<bus::Connection> conn) {
  if (conn) conn = bus::OwnCallsAt(conn->Address()).value_or(conn);
  {
    std::lock_guard lock(conn_mu_);
    conn_ = conn;
  }
  std::call_once(setup_, [&] { WatchDisconnects(std::move(conn)); });
}

std::shared_ptr<bus::Connection> Authorizer::Conn() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

base::Result<void> Authorize(Authorizer* authz, const std::string& caller, const std::string& action) {
  if (authz == nullptr) return base::Fail(ErrAuthorizationUnavailable);
  return authz->Authorize(caller, action);
}

// Counts one polkit check against its caller and its user while it waits.
class Authorizer::PendingCheck {
 public:
  PendingCheck(Authorizer& authz, const std::string& caller, std::optional<uint32_t> user)
      : authz_(authz), caller_(caller), user_(user) {
    std::lock_guard lock(authz_.mu_);
    std::size_t& by_caller = authz_.pending_by_caller_[caller_];
    std::size_t* by_user = user_ ? &authz_.pending_by_user_[*user_] : nullptr;
    taken_ = by_caller < authz_.limits_.per_caller && (by_user == nullptr || *by_user < authz_.limits_.per_user);
    if (taken_) {
      ++by_caller;
      if (by_user != nullptr) ++*by_user;
    } else {
      Forget();
    }
  }
  ~PendingCheck() {
    if (!taken_) return;
    std::lock_guard lock(authz_.mu_);
    --authz_.pending_by_caller_[caller_];
    if (user_) --authz_.pending_by_user_[*user_];
    Forget();
  }
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;

  bool Taken() const { return taken_; }

 private:
  // Drops counts that reached zero, so the tables hold only waiting checks; under mu_.
  void Forget() {
    if (auto it = authz_.pending_by_caller_.find(caller_); it != authz_.pending_by_caller_.end() && it->second == 0) {
      authz_.pending_by_caller_.erase(it);
      authz_.departed_.erase(caller_);
    }
    if (!user_) return;
    if (auto it = authz_.pending_by_user_.find(*user_); it != authz_.pending_by_user_.end() && it->second == 0) {
      authz_.pending_by_user_.erase(it);
    }
  }

  Authorizer& authz_;
  const std::string caller_;
  const std::optional<uint32_t> user_;
  bool taken_ = false;
};

base::Result<void> Authorizer::Authorize(const std::string& caller, const std::string& action) {
  std::shared_ptr<bus::Connection> conn = Conn();
  if (!conn) return base::Fail(ErrAuthorizationUnavailable);

  // Checked on every call, also for callers that hold a grant.
  const base::Result<std::optional<uint32_t>> user = UserOf(*conn, caller);
  if (!user) return base::Fail(base::Wrap("looking up the caller's user", user.error()));
  if (*user == 0u) return base::Ok();
  if (Granted(caller, action)) return base::Ok();

  PendingCheck pending(*this, caller, *user);
  if (!pending.Taken()) return base::Fail(ErrTooManyChecks);
  return AskPolkit(*conn, caller, action);
}

base::Result<void> Authorizer::AskPolkit(bus::Connection& conn, const std::string& caller, const std::string& action) {
  // A long time limit: polkit may be showing an authentication dialog.
  auto reply = conn.Call(Never(),
                         bus::MethodCall{kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization",
                                         CheckAuthorizationArgs(caller, action)},
                         limits_.polkit_answer);
  if (!reply) return base::Fail(base::Wrap("polkit check", reply.error()));
  std::optional<bool> authorized = IsAuthorized(*reply);
  if (!authorized) {
    return base::Fail(base::Wrap(
        "polkit check", base::Error("unexpected reply of signature " + base::Quote(bus::SignatureOf(*reply)))));
  }
  if (!*authorized) return base::Fail(port::ErrPermissionDenied);
  Grant(caller, action);
  return base::Ok();
}

// The bus's refusal to tell (a name without owner) counts as not root: the
// grant table and polkit decide then. No answer at all refuses the call.
base::Result<std::optional<uint32_t>> Authorizer::UserOf(bus::Connection& conn, const std::string& caller) const {
  auto uid = conn.GetConnectionUnixUser(Never(), caller, limits_.user_lookup);
  if (uid) return *uid;
  if (bus::ErrorName(uid.error()) == bus::kErrorNoReply) return base::Fail(uid.error());
  return std::nullopt;
}

bool Authorizer::Granted(const std::string& caller, const std::string& action) const {
  std::lock_guard lock(mu_);
  auto it = grant_.find(caller);
  return it != grant_.end() && it->second.contains(action);
}

// A caller whose departure was heard while polkit held its answer gets no
// grant: no later departure would ever remove it.
void Authorizer::Grant(const std::string& caller, const std::string& action) {
  std::lock_guard lock(mu_);
  if (departed_.contains(caller)) return;
  grant_[caller].insert(action);
}

void Authorizer::Evict(const std::string& caller) {
  std::lock_guard lock(mu_);
  grant_.erase(caller);
  if (pending_by_caller_.contains(caller)) departed_.insert(caller);
}

std::size_t Authorizer::Callers() const {
  std::lock_guard lock(mu_);
  std::set<std::string> callers(departed_);
  for (const auto& [caller, actions] : grant_) callers.insert(caller);
  for (const auto& [caller, count] : pending_by_caller_) callers.insert(caller);
  return callers.size();
}

// Unique names are never reused on a bus, so a grant dies with its connection.
// When the match cannot be added, grants simply stay until the process ends.
void Authorizer::WatchDisconnects(std::shared_ptr<bus::Connection> conn) {
  if (!conn) return;
  auto queue = std::make_shared<bus::SignalQueue>(kDepartureQueueCapacity);
  // Naming the bus daemon as the sender makes the bus layer drop the same
  // signal when another connection sends it.
  bus::MatchRule rule{.sender = kBusDaemon, .path = kBusDaemonPath, .interface = kBusDaemon,
                      .member = kNameOwnerChanged};
  auto match = conn->AddMatch(rule, queue, Never());
  if (!match) return;
  watched_ = conn;
  departures_ = *match;

  watcher_ = std::jthread([this, queue](std::stop_token stop) {
    while (std::optional<bus::Message> signal = queue->Pop(stop)) {
      if (signal->sender != kBusDaemon) continue;
      if (signal->Name() != std::string(kBusDaemon) + "." + kNameOwnerChanged || signal->args.size() < 3) continue;
      const std::string name = TextOr(signal->args[0]);
      const std::string new_owner = TextOr(signal->args[2]);
      if (!new_owner.empty()) continue;  // a name changing hands, nobody leaving
      Evict(name);
    }
  });
}

}  // namespace sysbus
