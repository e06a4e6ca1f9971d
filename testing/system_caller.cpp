/*
 * Drives a Python script that sits on the bus as a client for the given user id. Start spawns it
 * with two pipes: requests go down one as lines of JSON, and answers come back up the other, which
 * also carries the script's error output. Call, Flood and FloodWithDescriptors all go through
 * Send, which writes one request and waits for its one answer, so requests run one at a time.
 * Leave ends the script by closing the request pipe, after which Send fails at once.
 */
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

# A connection of its own that speaks the wire protocol itself, so that its
# calls can carry descriptors their signature does not name.
class Raw:
    def __init__(self, address):
        import socket
        self.socket = socket
        path = dict(kv.split('=', 1) for kv in address[len('unix:'):].split(','))['path']
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b''
        self.serial = 0
        self.s.sendall(b'\0AUTH EXTERNAL ' + str(os.getuid()).encode().hex().encode() + b'\r\n')
        self.line()
        self.s.sendall(b'NEGOTIATE_UNIX_FD\r\n')
        self.line()
        self.s.sendall(b'BEGIN\r\n')
        self.wait(self.send('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'Hello', []))

    def line(self):
        while b'\r\n' not in self.buf:
            self.buf += self.s.recv(4096)
        l, self.buf = self.buf.split(b'\r\n', 1)
        return l

    def send(self, dest, path, iface, member, args, fds=()):
        import struct
        body = b''
        for a in args:
            b = a.encode()
            body += b'\0' * (-len(body) % 4) + struct.pack('<I', len(b)) + b + b'\0'
        fields = b''
        def field(code, sig, val):
            nonlocal fields
            fields += b'\0' * (-(16 + len(fields)) % 8) + bytes([code, 1]) + sig.encode() + b'\0'
            if sig == 'g':
                fields += bytes([len(val)]) + val.encode() + b'\0'
                return
            fields += b'\0' * (-(16 + len(fields)) % 4)
            if sig == 'u':
                fields += struct.pack('<I', val)
            else:
                fields += struct.pack('<I', len(val.encode())) + val.encode() + b'\0'
        field(1, 'o', path)
        field(2, 's', iface)
        field(3, 's', member)
        field(6, 's', dest)
        if args:
            field(8, 'g', 's' * len(args))
        if fds:
            field(9, 'u', len(fds))
        self.serial += 1
        head = b'l\1\0\1' + struct.pack('<III', len(body), self.serial, len(fields)) + fields
        data = head + b'\0' * (-len(head) % 8) + body
        if fds:
            self.socket.send_fds(self.s, [data], list(fds))
        else:
            self.s.sendall(data)
        return self.serial

    # The next message: (type, reply serial, error name, first text of the body).
    def read(self):
        import struct
        while True:
            if len(self.buf) >= 16:
                body_len, _, flen = struct.unpack_from('<III', self.buf, 4)
                hlen = 16 + flen + (-(16 + flen) % 8)
                if len(self.buf) >= hlen + body_len:
                    m, self.buf = self.buf[:hlen + body_len], self.buf[hlen + body_len:]
                    break
            data = self.s.recv(65536)
            if not data:
                raise EOFError('connection closed')
            self.buf += data
        f, pos = {}, 16
        while pos < 16 + flen:
            pos += -pos % 8
            code, n = m[pos], m[pos + 1]
            sig = m[pos + 2:pos + 2 + n].decode()
            pos += 3 + n
            if sig == 'g':
                f[code] = m[pos + 1:pos + 1 + m[pos]].decode()
                pos += 2 + m[pos]
                continue
            pos += -pos % 4
            if sig == 'u':
                f[code] = struct.unpack_from('<I', m, pos)[0]
                pos += 4
            else:
                n = struct.unpack_from('<I', m, pos)[0]
                f[code] = m[pos + 4:pos + 4 + n].decode()
                pos += 5 + n
        text = ''
        if f.get(8, '').startswith('s'):
            n = struct.unpack_from('<I', m, hlen)[0]
            text = m[hlen + 4:hlen + 4 + n].decode()
        return m[1], f.get(5), f.get(4, ''), text

    # Reads until the reply to `serial`; the errors other calls got on the way are collected.
    def wait(self, serial, errors=None):
        while True:
            kind, reply_to, name, text = self.read()
            if reply_to == serial:
                return kind, name, text
            if kind == 3 and errors is not None:
                errors.add(name)

raws = []  # open until the caller leaves

bus = dbus.bus.BusConnection(sys.argv[1])
out({'name': bus.get_unique_name()})
for line in os.fdopen(3, 'r'):
    req = json.loads(line)
    if 'descriptors' in req:
        raw = Raw(sys.argv[1])
        raws.append(raw)
        null = os.open('/dev/null', os.O_RDONLY)
        for i in range(req['count']):
            raw.send(req['destination'], req['path'], req['interface'], req['member'], req['args'],
                     [null] * req['descriptors'])
        os.close(null)
        errors = set()
        kind, name, text = raw.wait(raw.send(req['destination'], req['path'], req['interface'], 'Ping', []), errors)
        out({'ok': kind == 2, 'values': [text] if kind == 2 else [], 'name': name, 'message': text,
             'refusals': sorted(errors)})
        continue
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

// Bounds one whole ReadLine, not each read in it. The script allows a bus call 3600 seconds, so a
// service that never answers is given up on here first.
constexpr auto kReplyTimeout = std::chrono::seconds(60);

}  // namespace

base::Result<std::unique_ptr<SystemCaller>> SystemCaller::Start(const std::string& bus_address, uid_t uid) {
  std::unique_ptr<SystemCaller> c(new SystemCaller());
  int commands[2];
  int replies[2];
  // Close-on-exec matters for the end this process keeps: if the script inherited the writing end
  // of its own request pipe, it would never see the end of requests and Leave would have to kill
  // it.
  if (::pipe2(commands, O_CLOEXEC) != 0) return base::Fail("system caller: pipe: " + ErrnoText(errno));
  // The object does not own the first pipe yet, so this path closes it by hand.
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return base::Fail("system caller: pipe: " + ErrnoText(errno));
  }
  // The script gets the reading end of `commands` as descriptor 3 and the writing end of `replies`
  // as stdout and stderr. This process must then close its copies of both: with the writing end
  // still open here, ReadLine could not notice that the script has ended.
  auto pid =
      SpawnTied({AsUser(uid, {"/usr/bin/python3", "-u", "-c", kScript, bus_address}), {}, replies[1], commands[0]});
  ::close(commands[0]);
  ::close(replies[1]);
  // Stored before the result of the spawn is looked at, so that every return from here on leaves
  // both ends to the destructor.
  c->commands_ = commands[1];
  c->replies_ = replies[0];
  if (!pid) return base::Fail(base::Wrap("system caller", pid.error()));
  c->pid_ = *pid;

  // The script writes its first line after it has connected, so a successful Start means the
  // caller is on the bus. If connecting fails, Python's traceback comes up the same pipe and ends
  // in the error text.
  auto first = c->ReadLine();
  if (!first) return base::Fail(first.error());
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the test below.
  auto hello = nlohmann::json::parse(*first, nullptr, false);
  if (!hello.is_object() || !hello.contains("name")) return base::Fail("system caller: unexpected " + *first);
  c->unique_name_ = hello["name"].get<std::string>();
  return c;
}

// The reply pipe is closed only after Leave, so a script that is still writing an answer does not
// hit a broken pipe while it is being waited for.
SystemCaller::~SystemCaller() {
  Leave();
  if (replies_ >= 0) ::close(replies_);
}

// Can be called more than once, and the destructor calls it again: each half resets its member, so
// the second run does nothing.
void SystemCaller::Leave() {
  if (commands_ >= 0) {
    ::close(commands_);  // end of requests: the script ends and its connection closes
    commands_ = -1;
  }
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid returns 0 only while the script still runs; its pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // After five seconds the script is killed, for instance when it is stuck in a blocking bus
      // call. The negative pid reaches the whole process group that SpawnTied made, and the
      // waitpid that follows may block because SIGKILL cannot be ignored.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
}

// The script opens a fresh raw connection, sends `count` messages with `descriptors` copies of a
// /dev/null descriptor each, then a Ping, and reads until the Ping is answered. Errors that arrive
// before that are gathered by name in a set, so 500 refusals of one kind give one entry. The raw
// connection stays open until the script ends.
base::Result<DescriptorFlood> SystemCaller::FloodWithDescriptors(const CallerRequest& request, int count,
                                                                 int descriptors) {
  auto ping = Send(request, count, descriptors);
  if (!ping) return base::Fail(ping.error());
  // `ping` tells how the closing Ping fared, not the flood itself. The refusals can be moved out
  // because Send fills them anew from the next answer.
  return DescriptorFlood{.ping = *ping, .refusals = std::move(last_refusals_)};
}

// Success means that the script has queued and flushed the messages; it says nothing of what the
// receiver made of them.
base::Result<void> SystemCaller::Flood(const CallerRequest& request, int count) {
  auto sent = Send(request, count);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// Without a count the script makes a blocking call and answers with the reply's values or the bus
// error.
base::Result<CallerReply> SystemCaller::Call(const CallerRequest& request) { return Send(request, std::nullopt); }

base::Result<CallerReply> SystemCaller::Send(const CallerRequest& request, std::optional<int> count,
                                             std::optional<int> descriptors) {
  if (commands_ < 0) return base::Fail("system caller: left the bus");
  nlohmann::json req = {{"destination", request.destination}, {"path", request.path},
                        {"interface", request.interface},     {"member", request.member},
                        {"args", request.args}};
  // The script looks at which keys are present, not at their values, and at "descriptors" before
  // "count". A count of 0 therefore still takes the flood branch and sends nothing, while a
  // missing one means a plain call.
  if (count) req["count"] = *count;
  if (descriptors) req["descriptors"] = *descriptors;
  // The script reads line by line. dump writes no line breaks of its own and escapes those inside
  // strings, so one request is exactly one line.
  std::string line = req.dump() + "\n";
  // A pipe may take only part of a long line, so `done` marks where the next write goes on.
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
  // An answer without "ok" counts as a failure.
  reply.ok = j.value("ok", false);
  // Replaced with each answer, so it holds the refusals of the latest request alone and is empty
  // after a plain call.
  last_refusals_ = j.value("refusals", std::vector<std::string>{});
  if (reply.ok) {
    // The script puts "values" into every answer that is ok, with an empty list when there is
    // nothing to return.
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
    // Lines already in the buffer are used up before any waiting, since one read may bring
    // several. With "warn\n@@{}\nrest" the first line goes to `skipped`, "{}" is returned, and
    // "rest" stays in buffer_ for the next call.
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.starts_with("@@")) return line.substr(2);
      skipped += line + "\n";
    }
    // Worked out anew on each turn, so a script that keeps printing unmarked lines cannot push the
    // deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("system caller: no reply in time; output: " + skipped);
    struct pollfd p = {replies_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Nothing to read: the top of the loop decides whether time is up.
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(replies_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that the writing end is closed, as when the script has exited. buffer_ may
    // still hold an unfinished last line, so it joins the error text.
    if (n <= 0) return base::Fail("system caller ended; output: " + skipped + buffer_);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support
