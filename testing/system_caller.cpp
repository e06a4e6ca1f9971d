#include "testing/system_caller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/spawn.h"

namespace testing_support {

namespace {

// Reads requests from descriptor 3, answers each on standard output with one
// line "@@" + JSON. The first line names the connection.
constexpr char kScript[] = R"PY(
import json, os, sys
import dbus, dbus.lowlevel

def out(obj):
    sys.stdout.write('@@' + json.dumps(obj) + '\n')
    sys.stdout.flush()

def text(v):
    if isinstance(v, dbus.Boolean):
        return 'true' if v else 'false'
    return str(v)

bus = dbus.bus.BusConnection(sys.argv[1])
out({'name': bus.get_unique_name()})
for line in os.fdopen(3, 'r'):
    req = json.loads(line)
    if 'count' in req:  # sent without waiting for the replies, which are never read
        for i in range(req['count']):
            msg = dbus.lowlevel.MethodCallMessage(req['destination'], req['path'], req['interface'], req['member'])
            if req['args']:
                msg.append(*req['args'], signature='s' * len(req['args']))
            bus.send_message(msg)
        bus.flush()
        out({'ok': True, 'values': []})
        continue
    try:
        reply = bus.call_blocking(req['destination'], req['path'], req['interface'], req['member'],
                                  's' * len(req['args']), req['args'], timeout=3600)
        if reply is None:
            values = []
        elif isinstance(reply, tuple):
            values = [text(v) for v in reply]
        else:
            values = [text(reply)]
        out({'ok': True, 'values': values})
    except dbus.exceptions.DBusException as e:
        out({'ok': False, 'name': e.get_dbus_name() or '', 'message': e.get_dbus_message() or ''})
)PY";

constexpr auto kReplyTimeout = std::chrono::seconds(60);

}  // namespace

base::Result<std::unique_ptr<SystemCaller>> SystemCaller::Start(const std::string& bus_address) {
  std::unique_ptr<SystemCaller> c(new SystemCaller());
  int commands[2];
  int replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return base::Fail("system caller: pipe: " + ErrnoText(errno));
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return base::Fail("system caller: pipe: " + ErrnoText(errno));
  }
  auto pid = SpawnTied({AsNobody({"/usr/bin/python3", "-u", "-c", kScript, bus_address}), {}, replies[1], commands[0]});
  ::close(commands[0]);
  ::close(replies[1]);
  c->commands_ = commands[1];
  c->replies_ = replies[0];
  if (!pid) return base::Fail(base::Wrap("system caller", pid.error()));
  c->pid_ = *pid;

  auto first = c->ReadLine();
  if (!first) return base::Fail(first.error());
  auto hello = nlohmann::json::parse(*first, nullptr, false);
  if (!hello.is_object() || !hello.contains("name")) return base::Fail("system caller: unexpected " + *first);
  c->unique_name_ = hello["name"].get<std::string>();
  return c;
}

SystemCaller::~SystemCaller() {
  Leave();
  if (replies_ >= 0) ::close(replies_);
}

void SystemCaller::Leave() {
  if (commands_ >= 0) {
    ::close(commands_);  // end of requests: the script ends and its connection closes
    commands_ = -1;
  }
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    pid_ = -1;
  }
}

base::Result<void> SystemCaller::Flood(const CallerRequest& request, int count) {
  auto sent = Send(request, count);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Result<CallerReply> SystemCaller::Call(const CallerRequest& request) { return Send(request, std::nullopt); }

base::Result<CallerReply> SystemCaller::Send(const CallerRequest& request, std::optional<int> count) {
  if (commands_ < 0) return base::Fail("system caller: left the bus");
  nlohmann::json req = {{"destination", request.destination}, {"path", request.path},
                        {"interface", request.interface},     {"member", request.member},
                        {"args", request.args}};
  if (count) req["count"] = *count;
  std::string line = req.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(commands_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("system caller: write: " + ErrnoText(errno));
    done += static_cast<std::size_t>(n);
  }
  auto answer = ReadLine();
  if (!answer) return base::Fail(answer.error());
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (!j.is_object()) return base::Fail("system caller: unexpected " + *answer);
  CallerReply reply;
  reply.ok = j.value("ok", false);
  if (reply.ok) {
    reply.values = j["values"].get<std::vector<std::string>>();
  } else {
    reply.error_name = j.value("name", "");
    reply.message = j.value("message", "");
  }
  return reply;
}

// The next line that starts with "@@", without the marker; other output
// (Python's own complaints) is skipped but kept for the error text.
base::Result<std::string> SystemCaller::ReadLine() {
  std::string skipped;
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  for (;;) {
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.starts_with("@@")) return line.substr(2);
      skipped += line + "\n";
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("system caller: no reply in time; output: " + skipped);
    struct pollfd p = {replies_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(replies_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("system caller ended; output: " + skipped + buffer_);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support
