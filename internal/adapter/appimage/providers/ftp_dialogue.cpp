#include "internal/adapter/appimage/providers/ftp_dialogue.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <vector>

#include "internal/adapter/appimage/providers/tcp_connection.h"
#include "internal/platform/errors.h"
#include "pkg/base/text.h"

namespace providers {
namespace {

using Clock = std::chrono::steady_clock;

// A reply or listing outgrew its byte budget.
const base::Error ErrTooLong("too much data");

struct Reply {
  int code = 0;
  std::string message;
};

// Reads lines from a connection through a buffer, within a byte budget. The
// work is linear in the bytes read, however the lines are cut: each byte is
// searched once, and the buffer drops the lines taken only when it refills.
class LineReader {
 public:
  explicit LineReader(TcpConnection& connection) : connection_(connection) {}

  // The next line without its line ending, valid until the next call; none at
  // the end of the stream (a last line without an ending is still a line).
  base::Result<std::optional<std::string_view>> ReadLine(Deadline deadline, std::size_t& budget,
                                                          std::stop_token stop) {
    while (true) {
      if (const auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
        return TakeLine(newline, newline + 1);
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (start_ == buffer_.size()) return std::optional<std::string_view>();
        return TakeLine(buffer_.size(), buffer_.size());
      }
      // The lines already taken make room for the next bytes.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      char chunk[4096];
      auto got = connection_.ReadSome(chunk, sizeof chunk, deadline, stop);
      if (!got) return base::Fail(got.error());
      if (*got > budget) return base::Fail(ErrTooLong);
      budget -= *got;
      buffer_.append(chunk, *got);
      ended_ = *got == 0;
    }
  }

 private:
  // The line from start_ to `end`, without a carriage return before it; the
  // next line begins at `next`.
  std::string_view TakeLine(std::size_t end, std::size_t next) {
    std::string_view line(buffer_.data() + start_, end - start_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start_ = scanned_ = next;
    return line;
  }

  TcpConnection& connection_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line feed before this
  bool ended_ = false;       // the stream has ended
};

// The control connection: commands out, numbered replies in.
class Control {
 public:
  Control(TcpConnection connection, const FtpOptions& options, std::stop_token stop)
      : connection_(std::move(connection)), reader_(connection_), options_(options), stop_(std::move(stop)) {}

  base::Result<void> Send(std::string_view command) {
    return connection_.WriteAll(std::string(command) + "\r\n", Clock::now() + options_.reply_timeout, stop_);
  }

  // One reply: "ddd text", or "ddd-text" lines up to the line "ddd text".
  base::Result<Reply> Read() {
    const Deadline deadline = Clock::now() + options_.reply_timeout;
    std::size_t budget = options_.max_reply_bytes;
    auto first = ReadLineOrEnd(deadline, budget);
    if (!first) return base::Fail(first.error());
    const std::string& line = *first;
    int code = 0;
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return base::Fail("short response: " + line);
    if (std::from_chars(line.data(), line.data() + 3, code).ptr != line.data() + 3 || code < 100) {
      return base::Fail("invalid response code: " + line);
    }
    Reply reply{code, line.substr(4)};
    if (line[3] == '-') {
      const std::string last = line.substr(0, 3) + " ";
      const std::string more = line.substr(0, 3) + "-";
      while (true) {
        auto next = ReadLineOrEnd(deadline, budget);
        if (!next) return base::Fail(next.error());
        const bool final = next->starts_with(last);
        reply.message += "\n" + (final || next->starts_with(more) ? next->substr(4) : *next);
        if (final) break;
      }
    }
    return reply;
  }

  // A reply of one of the expected codes; another code is an error that
  // shows the code and the message.
  base::Result<Reply> Expect(std::initializer_list<int> codes) {
    auto reply = Read();
    if (!reply) return base::Fail(reply.error());
    for (int code : codes) {
      if (reply->code == code) return reply;
    }
    char code_text[8];
    std::snprintf(code_text, sizeof code_text, "%03d", reply->code);
    return base::Fail(std::string(code_text) + " " + reply->message);
  }

  std::string PeerHost() const { return connection_.PeerHost(); }

 private:
  base::Result<std::string> ReadLineOrEnd(Deadline deadline, std::size_t& budget) {
    auto line = reader_.ReadLine(deadline, budget, stop_);
    if (!line) return base::Fail(line.error());
    if (!*line) return base::Fail("connection closed by the server");
    return std::string(**line);
  }

  TcpConnection connection_;
  LineReader reader_;
  const FtpOptions& options_;
  std::stop_token stop_;
};

// Every line of the data connection until it ends, empty ones left out. A
// stop, a time-out or too much data fail it, as does a broken connection: the
// listing may have been cut anywhere.
base::Result<std::string> ReadListing(TcpConnection& data, const FtpOptions& options, std::stop_token stop) {
  const Deadline deadline = Clock::now() + options.listing_timeout;
  std::size_t budget = options.max_listing_bytes;
  LineReader reader(data);
  std::string listing;
  while (true) {
    auto line = reader.ReadLine(deadline, budget, stop);
    if (!line) {
      const base::Error& error = line.error();
      if (error.Is(ErrTooLong)) {
        return base::Fail(base::Wrap(
            "ftp listing",
            base::Error::WithCause("larger than " + std::to_string(options.max_listing_bytes) + " bytes", error)));
      }
      if (error.Is(platform::ErrCanceled) || error.Is(platform::ErrDeadlineExceeded)) {
        return base::Fail(base::Wrap("ftp listing", error));
      }
      return base::Fail(base::Wrap("ftp listing", base::Wrap("transfer incomplete", error)));
    }
    if (!*line) return listing;
    if (!(*line)->empty()) listing.append(**line).push_back('\n');
  }
}

// Wide enough for p1 * 256 + p2 of any two 64-bit fields.
__extension__ using Int128 = __int128;

// A field of a passive-mode reply as a decimal integer: an optional sign and
// digits only, blanks around them passed over, within 64 bits. Any other
// field counts as 0.
std::int64_t DecimalOrZero(std::string_view field) {
  field = base::TrimSpace(field);
  if (field.starts_with('+')) {
    field.remove_prefix(1);
    if (field.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  const char* last = field.data() + field.size();
  const auto [end, ec] = std::from_chars(field.data(), last, value);
  return ec == std::errc() && end == last ? value : 0;
}

// The value in decimal, "-" before a negative one.
std::string Decimal(Int128 value) {
  std::string digits;
  for (Int128 rest = value; digits.empty() || rest != 0; rest /= 10) {
    const int digit = static_cast<int>(rest % 10);
    digits += static_cast<char>('0' + (digit < 0 ? -digit : digit));
  }
  if (value < 0) digits += '-';
  return {digits.rbegin(), digits.rend()};
}

// The port of ParsePASV's address when a connection can go to it.
std::optional<std::uint16_t> PassivePort(std::string_view address) {
  const std::string_view port = address.substr(address.rfind(':') + 1);
  unsigned value = 0;
  const char* last = port.data() + port.size();
  const auto [end, ec] = std::from_chars(port.data(), last, value);
  if (ec != std::errc() || end != last || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

base::Result<std::string> ParsePASV(std::string_view message) {
  const auto open = message.find('(');
  const auto close = message.find(')');
  if (open == message.npos || close == message.npos || close < open) {
    return base::Fail("malformed PASV: " + std::string(message));
  }
  std::vector<std::string_view> fields;
  std::string_view body = message.substr(open + 1, close - open - 1);
  while (true) {
    const auto comma = body.find(',');
    fields.push_back(body.substr(0, comma));
    if (comma == body.npos) break;
    body.remove_prefix(comma + 1);
  }
  if (fields.size() != 6) return base::Fail("malformed PASV body: " + std::string(message));
  std::string host(fields[0]);
  for (std::size_t i = 1; i < 4; ++i) {
    host += '.';
    host += fields[i];
  }
  const Int128 port = Int128{DecimalOrZero(fields[4])} * 256 + DecimalOrZero(fields[5]);
  return host + ":" + Decimal(port);
}

base::Result<std::string> ListDirectory(const FtpOptions& options, const std::string& host, std::uint16_t port,
                                        const std::string& directory, std::stop_token stop) {
  auto connection = TcpConnection::Dial(host, port, options.dial_timeout, stop);
  if (!connection) return base::Fail(base::Wrap("ftp dial", connection.error()));
  Control control(std::move(*connection), options, stop);

  if (auto banner = control.Expect({220}); !banner) return base::Fail(base::Wrap("ftp banner", banner.error()));
  if (auto sent = control.Send("USER anonymous"); !sent) return base::Fail(sent.error());
  (void)control.Read();  // a server that wants no password answers 230; either way the login goes on
  if (control.Send("PASS " + std::string(kAnonymousPassword))) (void)control.Read();

  if (auto sent = control.Send("CWD " + directory); !sent) {
    return base::Fail(base::Wrap("ftp cwd " + directory, sent.error()));
  }
  if (auto cwd = control.Expect({250}); !cwd) return base::Fail(base::Wrap("ftp cwd " + directory, cwd.error()));

  if (auto sent = control.Send("PASV"); !sent) return base::Fail(base::Wrap("ftp pasv", sent.error()));
  auto pasv = control.Expect({227});
  if (!pasv) return base::Fail(base::Wrap("ftp pasv", pasv.error()));
  auto passive = ParsePASV(pasv->message);
  if (!passive) return base::Fail(passive.error());
  // Only the port is taken from the reply; the host is the server we are
  // talking to, so a server cannot point the connection elsewhere.
  const auto data_port = PassivePort(*passive);
  if (!data_port) return base::Fail(base::Error("ftp data dial: invalid passive port in " + *passive));
  auto data = TcpConnection::Dial(control.PeerHost(), *data_port, options.dial_timeout, stop);
  if (!data) return base::Fail(base::Wrap("ftp data dial", data.error()));

  if (auto sent = control.Send("NLST"); !sent) return base::Fail(base::Wrap("ftp nlst", sent.error()));
  // 125 (the data connection is already open) and 150 both start the transfer.
  if (auto nlst = control.Expect({125, 150}); !nlst) return base::Fail(base::Wrap("ftp nlst", nlst.error()));
  auto listing = ReadListing(*data, options, stop);
  data->Close();
  if (!listing) return base::Fail(listing.error());
  // A server that gives up on a transfer ends the data connection as one
  // that finished it does: only its completion reply tells the listing whole.
  if (auto end = control.Expect({226, 250}); !end) {
    return base::Fail(base::Wrap("ftp listing", base::Wrap("transfer incomplete", end.error())));
  }
  return listing;
}

}  // namespace providers
