/*
 * Performs HTTP exchanges with libcurl, one Transfer object per request. Transfer checks the
 * address, sets the options and drives a multi handle until the exchange ends, fails, times out or
 * is cancelled. While it is driven, libcurl calls back with header lines and body chunks; these
 * callbacks fill the shared response head and record a handler's refusal, which takes precedence
 * over libcurl's own result code. Stream passes chunks to the caller's handlers, and Fetch builds
 * on it by collecting the body up to a size cap.
 */
#include "internal/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

#include "internal/platform/url_redaction.h"
#include "pkg/base/quote.h"

namespace platform {

const base::Error ErrBodyTooLarge("response body too large");
const base::Error ErrInvalidRequest("invalid request");

namespace {

using Clock = std::chrono::steady_clock;

// The casts to unsigned char matter: tolower is undefined for negative values other than EOF, and
// plain char may be signed.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeaderNamed(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& header) { return EqualsIgnoringCase(header.name, name); });
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Accepts only absolute http and https addresses, before anything is sent.
base::Result<void> CheckAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return base::Fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets an unknown scheme parse, so it gets the scheme message further
  // down instead of a parse error.
  const CURLUcode parse_code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parse_code != CURLUE_OK) {
    return base::Fail(base::Error::WithCause(
        "parse " + base::Quote(RedactURL(url)) + ": " + curl_url_strerror(parse_code), ErrInvalidRequest));
  }
  char* scheme_text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0) != CURLUE_OK) {
    return base::Fail(base::Error::WithCause("parse " + base::Quote(RedactURL(url)) + ": no scheme", ErrInvalidRequest));
  }
  // libcurl allocated the text, so it is copied and then released with curl_free.
  std::string scheme(scheme_text);
  curl_free(scheme_text);
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https")) {
    return base::Fail("unsupported protocol scheme " + base::Quote(scheme));
  }
  return base::Ok();
}

// One request from start to end: the libcurl handles, the response head being
// received and the first failure met by a callback.
class Transfer {
 public:
  Transfer(const HttpClientOptions& options, const HttpRequest& request, const HttpStreamHandlers& handlers)
      : options_(options), request_(request), handlers_(handlers) {}

  base::Result<HttpResponseHead> Run(std::stop_token stop);

 private:
  base::Result<void> Configure();
  base::Result<void> Drive(CURLM* multi, std::stop_token stop);
  base::Result<void> FailureOf(CURLcode code);

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  void HeaderLine(std::string_view line);
  // Hands the final head to on_head once; false when the transfer must stop.
  bool DeliverHead();
  // Records the first failure; always false, for returning from a callback.
  bool Abort(base::Error error);

  // These are references, so the options, request and handlers must outlive the transfer.
  const HttpClientOptions& options_;
  const HttpRequest& request_;
  const HttpStreamHandlers& handlers_;

  EasyHandle easy_;
  HeaderList header_list_;
  // Registered with libcurl by address, as is the object itself, so a Transfer must not move while
  // it runs. An empty buffer means libcurl left no detailed message.
  char error_buffer_[CURL_ERROR_SIZE] = {};

  HttpResponseHead head_;
  // DeliverHead runs for each body chunk; this flag keeps on_head to a single call.
  bool head_delivered_ = false;
  std::optional<base::Error> failure_;

  // The response-head timer, armed while a request waits for its head.
  bool awaiting_head_ = true;
  // Moved forward when an interim response or a redirect means that another head will follow.
  Clock::time_point head_deadline_;
};

// The address is checked before a handle exists, so a refused URL costs no network work.
base::Result<HttpResponseHead> Transfer::Run(std::stop_token stop) {
  if (auto checked = CheckAddress(request_.url); !checked) return base::Fail(checked.error());
  if (auto init = InitHttp(); !init) return base::Fail(init.error());
  easy_.reset(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy_ || !multi) return base::Fail("curl: out of memory");
  if (auto configured = Configure(); !configured) return base::Fail(configured.error());

  // The timer starts before the handle is added, so connecting and sending the request count
  // against the header time-out too.
  head_deadline_ = Clock::now() + options_.header_timeout;
  curl_multi_add_handle(multi.get(), easy_.get());
  auto driven = Drive(multi.get(), stop);
  // Done on failure as well, because the easy handle must leave the multi handle before either is
  // cleaned up.
  curl_multi_remove_handle(multi.get(), easy_.get());
  if (!driven) return base::Fail(driven.error());
  return head_;
}

base::Result<void> Transfer::Configure() {
  CURL* easy = easy_.get();
  const auto timeout = request_.timeout.value_or(options_.timeout);
  bool ok = true;
  // The first refused option turns ok false and the later ones are skipped; the result is tested
  // once, at the end.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };

  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Only a request that starts on https can be confined to https redirects; one that starts on
  // http may go to either scheme.
  const bool https = request_.url.size() >= 8 && EqualsIgnoringCase(request_.url.substr(0, 8), "https://");
  set(CURLOPT_REDIR_PROTOCOLS_STR, https && options_.refuse_https_downgrade ? "https" : "http,https");
  if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
  // libcurl gives up when the speed stays below the limit for this many seconds, and reports it as
  // a time-out, which FailureOf maps to ErrDeadlineExceeded.
  if (options_.low_speed_time.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  }
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // A proxy's answer to CONNECT is not part of the response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The "*" exempts every host from proxying, so proxy settings from the environment have no
  // effect either.
  if (options_.proxy == ProxyMode::kNone) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  // A password without a user name is ignored.
  if (!request_.username.empty()) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request_.username.c_str());
    set(CURLOPT_PASSWORD, request_.password.c_str());
  }
  switch (request_.method) {
    case HttpMethod::kGet:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::kHead:
      set(CURLOPT_NOBODY, 1L);
      break;
    // POSTFIELDS keeps the pointer and does not copy, so the request body must stay unchanged
    // until Run returns. The explicit size lets the body contain zero bytes.
    case HttpMethod::kPost:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, request_.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      break;
  }

  // The request carries the caller's headers and nothing libcurl would add on
  // its own ("Accept: */*", a form content type for POST, "Expect: 100-continue").
  std::vector<std::string> lines;
  for (const HttpHeader& header : request_.headers) lines.push_back(header.name + ": " + header.value);
  if (!options_.user_agent.empty() && !HasHeaderNamed(request_.headers, "User-Agent")) {
    lines.push_back("User-Agent: " + options_.user_agent);
  }
  // A name with a colon and nothing after it tells libcurl to leave out its own header of that
  // name.
  if (!HasHeaderNamed(request_.headers, "Accept")) lines.emplace_back("Accept:");
  if (request_.method == HttpMethod::kPost && !HasHeaderNamed(request_.headers, "Content-Type")) {
    lines.emplace_back("Content-Type:");
  }
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    // On failure append returns null and the old list stays owned by header_list_. On success it
    // returns the head of the list, which from the second line on is the same node, so ownership
    // is released first; reset alone would free the list just extended.
    curl_slist* extended = curl_slist_append(header_list_.get(), line.c_str());
    if (extended == nullptr) return base::Fail("curl: out of memory");
    header_list_.release();
    header_list_.reset(extended);
  }
  set(CURLOPT_HTTPHEADER, header_list_.get());

  if (!ok) return base::Fail("curl: option refused");
  return base::Ok();
}

// Alternates between letting libcurl work and sleeping until there is socket activity, a wakeup or
// the next deadline.
base::Result<void> Transfer::Drive(CURLM* multi, std::stop_token stop) {
  std::atomic<bool> canceled{false};
  // The callback may run on the thread that requests the stop, hence the atomic flag and
  // curl_multi_wakeup, which libcurl allows from another thread. It runs at once if the stop was
  // already requested. Its destructor waits for a callback in progress, so multi is not touched
  // after Drive returns.
  std::stop_callback on_stop(stop, [&] {
    canceled.store(true);
    curl_multi_wakeup(multi);
  });

  int running = 1;
  while (running > 0) {
    // Tested before the first perform, so a token already stopped sends nothing.
    if (canceled.load()) return base::Fail(ErrCanceled);
    const CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) return base::Fail(std::string("curl: ") + curl_multi_strerror(code));
    if (running == 0) break;

    int wait_ms = 1000;
    if (options_.header_timeout.count() > 0 && awaiting_head_) {
      // Rounding up keeps a remainder of 0.4 ms from becoming 0 and expiring early. With 250 ms
      // left the wait is 250 ms; with 30 s left it stays at 1000 ms. A header time-out of zero
      // turns this timer off.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(head_deadline_ - Clock::now()).count();
      if (left <= 0) {
        return base::Fail(base::Error::WithCause("timeout awaiting response headers", ErrDeadlineExceeded));
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  // A stop that arrives during the last perform wins over a finished transfer.
  if (canceled.load()) return base::Fail(ErrCanceled);

  int queued = 0;
  CURLcode result = CURLE_OK;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    // The multi handle holds one easy handle, so there is a single result to pick up.
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  return FailureOf(result);
}

base::Result<void> Transfer::FailureOf(CURLcode code) {
  // Comes first because a callback that stops the transfer makes libcurl report a mere write
  // error, which would hide the real reason.
  if (failure_) return base::Fail(*failure_);
  if (code == CURLE_OK) {
    // A response without a body (HEAD, 204, an empty 200) is delivered here.
    if (!DeliverHead()) return base::Fail(*failure_);
    return base::Ok();
  }
  // The buffer usually says more than the generic text for the code, but libcurl does not fill it
  // for every failure.
  std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  text = RedactURLsIn(text);
  if (code == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::Error::WithCause(text, ErrDeadlineExceeded));
  return base::Fail(std::move(text));
}

// libcurl passes a line without a terminating zero, so its length comes from size * count.
// Returning any other number would end the transfer.
size_t Transfer::OnHeaderLine(char* data, size_t size, size_t count, void* self) {
  static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, size * count));
  return size * count;
}

// Collects the head of each response; a redirect or an interim response
// (1xx) starts over with the next one.
void Transfer::HeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A status line opens a new head, so headers of an earlier response must not leak into it. For
    // "HTTP/1.1 404 Not Found" the number after the first blank gives 404; without a blank the
    // status is 0.
    head_.headers.clear();
    const std::size_t blank = line.find(' ');
    long status = 0;
    if (blank != std::string_view::npos) {
      std::from_chars(line.data() + blank + 1, line.data() + line.size(), status);
    }
    head_.status = status;
    return;
  }
  const std::string_view trimmed = TrimBlanks(line);
  // The empty line ends a head. If another response is expected the timer is armed afresh;
  // otherwise it stops, so that a slow body is not taken for a missing head.
  if (trimmed.empty()) {
    const bool interim = head_.status >= 100 && head_.status < 200;
    const bool redirect = head_.status >= 300 && head_.status < 400 && head_.HasHeader("Location");
    if (interim || redirect) {
      head_deadline_ = Clock::now() + options_.header_timeout;
    } else {
      awaiting_head_ = false;
    }
    return;
  }
  // Tested before the search for a colon, since a continuation line may contain one.
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    head_.headers.back().value.append(" ").append(trimmed);  // a folded continuation line
    return;
  }
  // Splits at the first colon, so "X: a:b" yields the value "a:b". A line without a colon is
  // dropped.
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return;
  head_.headers.push_back(
      HttpHeader{std::string(TrimBlanks(trimmed.substr(0, colon))), std::string(TrimBlanks(trimmed.substr(colon + 1)))});
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  // Returning 0 for a chunk makes libcurl stop with a write error. If no on_data handler is set,
  // the body is read and discarded.
  if (!transfer->DeliverHead()) return 0;
  if (transfer->handlers_.on_data) {
    auto handled = transfer->handlers_.on_data(std::string_view(data, size * count));
    if (!handled) {
      transfer->Abort(handled.error());
      return 0;  // libcurl ends the transfer
    }
  }
  return size * count;
}

// Reached from the first body chunk, or from FailureOf when there was none. The flag is set before
// on_head runs, so a refusal does not lead to a second call; failure_ then makes later calls
// return false.
bool Transfer::DeliverHead() {
  if (failure_) return false;
  if (head_delivered_) return true;
  head_delivered_ = true;
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  head_.status = status;
  // libcurl reports -1 when the length is unknown, as with a chunked response.
  curl_off_t length = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  head_.content_length = length;
  if (handlers_.on_head) {
    auto accepted = handlers_.on_head(head_);
    if (!accepted) return Abort(accepted.error());
  }
  return true;
}

bool Transfer::Abort(base::Error error) {
  failure_ = std::move(error);
  return false;
}

}  // namespace

base::Result<void> InitHttp() {
  // A static local is initialized once, even with concurrent callers, and later calls return the
  // same stored outcome, including a failure.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return base::Fail(std::string("curl global init: ") + curl_easy_strerror(code));
  return base::Ok();
}

// The first match wins. A missing header and an empty one both give an empty text; HasHeader tells
// them apart.
std::string HttpResponseHead::Header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return header.value;
  }
  return {};
}

bool HttpResponseHead::HasHeader(std::string_view name) const { return HasHeaderNamed(headers, name); }

// The result can be dropped here because Run calls InitHttp again and returns the stored failure.
HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { (void)InitHttp(); }

base::Result<HttpResponseHead> HttpClient::Stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                                  std::stop_token stop) const {
  // Each call has its own handles, so calls share only the options, and no connection is kept for
  // a later request.
  Transfer transfer(options_, request, handlers);
  return transfer.Run(std::move(stop));
}

base::Result<HttpResponse> HttpClient::Fetch(const HttpRequest& request, std::stop_token stop) const {
  HttpResponse response;
  const std::size_t cap = options_.max_body_bytes;
  HttpStreamHandlers handlers;
  handlers.on_data = [&](std::string_view data) -> base::Result<void> {
    // Checked before appending, so the body never grows past the cap: with a cap of 10 and 8 bytes
    // held, a chunk of 3 is refused. A cap of 0 means no limit.
    if (cap > 0 && response.body.size() + data.size() > cap) {
      return base::Fail(
          base::Error::WithCause("response body exceeds " + std::to_string(cap) + " bytes", ErrBodyTooLarge));
    }
    response.body.append(data);
    return base::Ok();
  };
  auto head = Stream(request, handlers, std::move(stop));
  if (!head) return base::Fail(head.error());
  // Assigns only the head part of the response, leaving the collected body in place.
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  return response;
}

}  // namespace platform
