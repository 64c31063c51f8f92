// Transfers: libcurl multi handles driven by the runtime's reactor, redirects and limits handled here.
#include "kiv/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <poll.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"

namespace kiv::http {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

constexpr std::string_view kCredentialHeaders[] = {"authorization", "x-api-key", "api-key",
                                                   "xi-api-key", "cookie"};


void curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Scheme, host and port of a URL, or the libcurl URL error.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
  Origin origin() const {
    return {get(CURLUPART_SCHEME), get(CURLUPART_HOST), get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
};

}  // namespace

// ---- Headers / errors / responses -------------------------------------------------------------

std::size_t Headers::remove(std::string_view name) {
  auto before = items_.size();
  std::erase_if(items_, [&](const auto& h) { return base::utf8::equals_ignore_ascii_case(h.first, name); });
  return before - items_.size();
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (base::utf8::equals_ignore_ascii_case(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (base::utf8::equals_ignore_ascii_case(k, name)) out.push_back(v);
  }
  return out;
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::build: return "build";
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::send: return "send";
    case ErrorKind::body: return "body";
    case ErrorKind::decode: return "decode";
    case ErrorKind::redirect: return "redirect";
    case ErrorKind::status: return "status";
  }
  return "unknown";
}

Error::Error(ErrorKind kind, std::string message, std::vector<std::string> causes, std::string url,
             int status)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      causes_(std::move(causes)),
      url_(std::move(url)),
      status_(status) {}

const Response& Response::error_for_status() const {
  if (status >= 400 && status < 600) {
    const char* klass = status < 500 ? "client error" : "server error";
    throw Error(ErrorKind::status,
                fmt::format("HTTP status {} ({}{}{}) for url ({})", klass, status,
                            reason.empty() ? "" : " ", reason, base::utf8::excerpt(url)),
                {}, url, status);
  }
  return *this;
}

json::Value Response::json() const {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    throw Error(ErrorKind::decode, fmt::format("error decoding response body from url ({})", base::utf8::excerpt(url)),
                {e.what()}, url, status);
  }
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request post_json(std::string url, json::Value body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = JsonBody{std::move(body)};
  return r;
}

// ---- Transfers -------------------------------------------------------------------------------

namespace {

struct Lane;

struct Transfer {
  // Fixed at the start.
  std::string method;
  std::string url;
  Headers headers;
  std::string body_data;        // bytes or JSON text
  std::string body_type;        // content type of body_data
  bool has_body = false;
  std::vector<MultipartPart> parts;
  bool multipart = false;
  std::optional<Duration> head_timeout, body_timeout, total_timeout, stall_timeout;
  std::optional<MinRate> min_rate;
  std::optional<std::uint64_t> max_body;
  unsigned max_redirects = 10;
  std::function<bool(const ConnectTarget&)> address_check;
  std::function<bool(std::string_view)> on_chunk;
  // Delivers the end; `in_place` allows resuming the awaiting code on the calling thread.
  std::function<void(std::exception_ptr, Response, bool in_place)> complete;
  std::shared_ptr<void> keep_alive;  // the client, while the transfer is in flight
  std::atomic<bool> cancel_requested{false};
  bool limited = false;  // has a head, body, total or stall limit or a minimum rate
  Lane* lane = nullptr;  // the lane running it

  // Per call.
  SteadyClock::time_point call_start;
  unsigned hops = 0;
  unsigned connections = 0;
  std::vector<RedirectHop> history;
  std::string current_host;

  // Per hop (reset by start_hop).
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  SteadyClock::time_point hop_start;
  SteadyClock::time_point last_bytes;  // hop start, then the last arrival of answer bytes
  std::optional<SteadyClock::time_point> head_at;
  SteadyClock::time_point rate_start;  // the start of the current window of `min_rate`
  std::uint64_t rate_bytes = 0;        // body bytes in that window
  int status = 0;
  std::string reason;
  Headers resp_headers;
  std::string resp_body;
  std::uint64_t body_bytes = 0;
  bool following = false;  // this hop's body is discarded: a redirect will be followed
  std::optional<Error> failure;

  ~Transfer() { release_hop(nullptr); }

  // Frees the hop's libcurl objects; the easy handle goes back to `idle` (reset) when given.
  void release_hop(std::vector<CURL*>* idle) {
    if (easy != nullptr) {
      if (idle != nullptr && idle->size() < 256) {
        curl_easy_reset(easy);
        idle->push_back(easy);
      } else {
        curl_easy_cleanup(easy);
      }
    }
    easy = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
    if (mime != nullptr) curl_mime_free(mime);
    mime = nullptr;
  }

  void reset_hop(std::vector<CURL*>* idle) {
    release_hop(idle);
    errbuf[0] = 0;
    head_at.reset();
    status = 0;
    reason.clear();
    resp_headers = Headers();
    resp_body.clear();
    body_bytes = 0;
    following = false;
    failure.reset();
  }

  std::optional<SteadyClock::time_point> deadline() const {
    std::optional<SteadyClock::time_point> d;
    auto take = [&](SteadyClock::time_point t) { d = d ? std::min(*d, t) : t; };
    if (total_timeout) take(call_start + *total_timeout);
    if (!head_at && head_timeout) take(hop_start + *head_timeout);
    if (head_at && body_timeout) take(*head_at + *body_timeout);
    if (stall_timeout) take(last_bytes + *stall_timeout);
    if (min_rate && head_at) take(rate_start + min_rate->window);
    return d;
  }

  // At the end of a window of `min_rate`: the next window when this one brought enough, else
  // false with the failure set.
  bool rate_kept(SteadyClock::time_point now) {
    if (!min_rate || !head_at || now < rate_start + min_rate->window) return true;
    if (rate_bytes >= min_rate->bytes) {
      rate_start = now;
      rate_bytes = 0;
      return true;
    }
    failure.emplace(ErrorKind::timeout, body_message(),
                    std::vector<std::string>{fmt::format("the body arrived slower than {} bytes per {} ms",
                                                         min_rate->bytes, min_rate->window.count())},
                    url, status);
    return false;
  }

  Error timeout_error() const {
    return Error(ErrorKind::timeout, head_at ? body_message() : send_message(), {"operation timed out"}, url,
                 status);
  }

  // Notes an arrival of answer bytes; false (with the failure set) once a limit has passed.
  bool arrived() {
    const auto now = SteadyClock::now();
    if (!rate_kept(now)) return false;
    if (auto d = deadline(); d && *d <= now) {
      failure.emplace(timeout_error());
      return false;
    }
    last_bytes = now;
    return true;
  }

  // The texts quote the address as a bounded excerpt (the error keeps it whole).
  std::string send_message() const {
    return fmt::format("error sending request for url ({})", base::utf8::excerpt(url));
  }
  std::string body_message() const {
    return fmt::format("error reading response body from url ({})", base::utf8::excerpt(url));
  }
};

void note_head_arrived(Transfer& t);
void note_socket_opened(Transfer& t, curl_socket_t fd);

bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (!t->arrived()) return 0;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response or the next response on this handle.
    auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    rest = trim(rest);
    auto sp = rest.find(' ');
    std::string code(rest.substr(0, sp));
    t->status = std::atoi(code.c_str());
    t->reason = sp == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp + 1)));
    t->resp_headers = Headers();
    return line.size();
  }
  auto body = trim(line);
  if (body.empty()) {
    if (t->status >= 200 || t->status == 0) {
      t->head_at = SteadyClock::now();
      t->rate_start = *t->head_at;
      t->rate_bytes = 0;
      t->following = is_followed_status(t->status) && t->resp_headers.contains("location");
      note_head_arrived(*t);
    }
    return line.size();
  }
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->resp_headers.add(std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1))));
  }
  return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->cancel_requested.load(std::memory_order_relaxed)) return 0;
  if (!t->arrived()) return 0;
  t->rate_bytes += len;
  if (t->following) return len;
  t->body_bytes += len;
  if (t->max_body && t->body_bytes > *t->max_body) {
    t->failure.emplace(ErrorKind::body, t->body_message(),
                       std::vector<std::string>{fmt::format("response body exceeds the limit of {} bytes",
                                                            *t->max_body)},
                       t->url, t->status);
    return 0;
  }
  if (t->on_chunk) {
    bool go_on = false;
    try {
      go_on = t->on_chunk(std::string_view(data, len));
    } catch (const std::exception& e) {
      t->failure.emplace(ErrorKind::body, t->body_message(), std::vector<std::string>{e.what()}, t->url,
                         t->status);
      return 0;
    }
    if (!go_on) {
      t->failure.emplace(ErrorKind::body, t->body_message(),
                         std::vector<std::string>{"stopped by the reader"}, t->url, t->status);
      return 0;
    }
    return len;
  }
  t->resp_body.append(data, len);
  return len;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->address_check) {
    ConnectTarget target;
    target.host = t->current_host;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      target.port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      target.port = ntohs(in6->sin6_port);
    }
    target.address = text;
    bool allowed = false;
    try {
      allowed = t->address_check(target);
    } catch (...) {
      allowed = false;
    }
    if (!allowed) {
      t->failure.emplace(ErrorKind::connect, t->send_message(),
                         std::vector<std::string>{fmt::format("address not allowed: {} ({} port {})",
                                                              target.host, target.address, target.port)},
                         t->url);
      return CURL_SOCKET_BAD;
    }
  }
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) note_socket_opened(*t, fd);
  return fd;
}

Error error_from_curl(const Transfer& t, CURLcode rc) {
  std::vector<std::string> causes{curl_easy_strerror(rc)};
  if (t.errbuf[0] != 0 && causes.front() != t.errbuf) causes.emplace_back(t.errbuf);
  bool headed = t.head_at.has_value();
  // Once a connection stands, these codes mean the server's answer could not be read as HTTP (a
  // status line out of range, a header line too long), not a fault of the request or of memory.
  const char* peer = nullptr;
  const bool connected = t.easy != nullptr && curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK &&
                         peer != nullptr && *peer != '\0';
  if (connected && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_OUT_OF_MEMORY || rc == CURLE_WEIRD_SERVER_REPLY)) {
    causes.insert(causes.begin(), "invalid response from the server");
    const ErrorKind kind = headed ? ErrorKind::body : ErrorKind::send;
    return Error(kind, kind == ErrorKind::body ? t.body_message() : t.send_message(), std::move(causes), t.url,
                 t.status);
  }
  ErrorKind kind;
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_CACERT_BADFILE:
      kind = ErrorKind::build;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      kind = ErrorKind::connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::timeout;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      kind = ErrorKind::decode;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      kind = ErrorKind::body;
      break;
    default:
      kind = headed ? ErrorKind::body : ErrorKind::send;
      break;
  }
  std::string message;
  if (kind == ErrorKind::decode) {
    message = fmt::format("error decoding response body from url ({})", base::utf8::excerpt(t.url));
  } else if (kind == ErrorKind::body) {
    message = t.body_message();
  } else if (kind == ErrorKind::build) {
    message = fmt::format("builder error for url ({})", base::utf8::excerpt(t.url));
  } else {
    message = t.send_message();
  }
  return Error(kind, std::move(message), std::move(causes), t.url, t.status);
}

template <typename E>
std::exception_ptr as_ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}


// One libcurl multi handle driven by the reactor of one execution context (a runtime's
// io_context): the multi's sockets are waited on as descriptors of that context and its timer is
// a timer of that context, so a transfer starts on the thread that asks for it and is finished by
// the worker that sees its answer arrive; no thread of the client's own sits in between. State is
// guarded by `mu`; libcurl is only ever called under it, and awaiting code is resumed after it
// has been released.
struct Lane : std::enable_shared_from_this<Lane> {
  using Executor = asio::any_io_executor;

  // A socket libcurl asked us to watch.
  struct Watch {
    Watch(const Executor& ex, curl_socket_t fd, std::uint64_t id) : descriptor(ex, fd), fd(fd), id(id) {}
    ~Watch() {
      // libcurl owns the socket: hand it back instead of closing it (pending waits end aborted).
      boost::system::error_code ignored;
      descriptor.cancel(ignored);
      (void)descriptor.release();
    }
    // Stops watching for now (libcurl wants nothing of the socket): waits still armed end.
    void rest() {
      want = 0;
      if (read_armed || write_armed) {
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
        read_armed = false;
        write_armed = false;
      }
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    std::uint64_t id;
    int want = 0;
    bool read_armed = false;
    bool write_armed = false;
    bool out_registered = false;  // the registration asks for writability too
  };

  struct Done {
    std::shared_ptr<Transfer> transfer;
    std::exception_ptr error;
    Response response;
  };

  struct Ready {
    curl_socket_t fd;
    std::uint64_t id;
    int flags;
  };

  // `idle_share`: the idle connections this lane's pool keeps.
  Lane(const ClientOptions& opts, asio::execution_context& ctx, Executor ex, unsigned idle_share)
      : options(opts), context(&ctx), executor(std::move(ex)) {
    curl_timer.emplace(executor);
    limit_timer.emplace(executor);
    multi = curl_multi_init();
    if (multi == nullptr) throw Error(ErrorKind::build, "failed to build the HTTP client", {"curl_multi_init failed"});
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(idle_share));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Lane() { close(); }

  bool closed() const noexcept { return closed_flag.load(std::memory_order_acquire); }

  // Ends the lane: transfers still running are dropped without their completions (their
  // context is going away, or no transfer can be left when the client goes), sockets handed
  // back, the multi handle closed with its pooled connections.
  void close() {
    std::vector<std::shared_ptr<Transfer>> dropped;
    {
      std::lock_guard lock(mu);
      if (multi == nullptr) return;
      closed_flag.store(true, std::memory_order_release);
      closing = true;
      for (auto& [raw, t] : active) {
        if (t->easy != nullptr) curl_multi_remove_handle(multi, t->easy);
        t->release_hop(nullptr);
        dropped.push_back(t);
      }
      active.clear();
      done.clear();
      ready.clear();
      // The context's I/O objects go now: the context may be destroyed before this lane is.
      watches.clear();
      opened.clear();
      curl_timer.reset();
      limit_timer.reset();
      for (CURL* e : idle_easy) curl_easy_cleanup(e);
      idle_easy.clear();
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    for (auto& t : dropped) {
      t->complete = nullptr;
      t->keep_alive.reset();
    }
  }

  // ---- entry points (each takes the lock, drives libcurl, then resumes the finished callers)

  void start(std::shared_ptr<Transfer> t) {
    locked(/*in_place=*/false, [&] {
      if (multi == nullptr || t->cancel_requested.load()) {
        done.push_back({t, aborted(), {}});
        return;
      }
      t->call_start = SteadyClock::now();
      t->lane = this;
      start_hop(t);
    });
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    locked(true, [&] {
      if (active.contains(t.get())) finish(t, aborted());
    });
  }

  void on_ready(curl_socket_t fd, std::uint64_t id, int flag) {
    locked(true, [&] {
      auto it = watches.find(fd);
      if (it == watches.end() || it->second->id != id) return;
      if (flag == CURL_CSELECT_IN) {
        it->second->read_armed = false;
      } else {
        it->second->write_armed = false;
      }
      act(fd, flag);
    });
  }

  void on_curl_timer(std::uint64_t id) {
    locked(true, [&] {
      if (id == curl_timer_id) timeout_now = true;
    });
  }

  void on_limit_timer(std::uint64_t id) {
    locked(true, [&] {
      if (id != limit_timer_id) return;
      limit_at.reset();
      const auto now = SteadyClock::now();
      std::vector<std::shared_ptr<Transfer>> expired, cancelled, slow;
      for (auto& [raw, t] : active) {
        if (t->cancel_requested.load()) {
          cancelled.push_back(t);
        } else if (!t->rate_kept(now)) {
          slow.push_back(t);
        } else if (auto d = t->deadline()) {
          if (*d <= now) {
            expired.push_back(t);
          } else {
            schedule_limit(*d);
          }
        }
      }
      for (auto& t : cancelled) finish(t, aborted());
      for (auto& t : expired) finish(t, as_ptr(t->timeout_error()));
      for (auto& t : slow) finish(t, as_ptr(*t->failure));
    });
  }

  // With no transfer left the limit timer waits for nothing: cancelled, so that a context run
  // until it is out of work (a caller's private loop) is not held until a deadline of a call that
  // has ended.
  void let_go_of_limit_timer() {
    if (!limit_at) return;
    limit_at.reset();
    ++limit_timer_id;
    limit_timer->cancel();
  }

  // A limit of `t` may now run out sooner (its head arrived); called under the lock.
  void deadline_moved(Transfer& t) {
    if (auto d = t.deadline()) schedule_limit(*d);
  }

  // ---- under the lock

  template <typename F>
  void locked(bool in_place, F&& f) {
    std::vector<Done> finished;
    {
      std::lock_guard lock(mu);
      f();
      if (multi != nullptr) {
        drive();
        if (active.empty()) let_go_of_limit_timer();
      }
      finished.swap(done);
    }
    if (!finished.empty()) load.fetch_sub(static_cast<int>(finished.size()), std::memory_order_relaxed);
    for (auto& d : finished) {
      auto complete = std::move(d.transfer->complete);
      d.transfer->complete = nullptr;
      auto keep = std::move(d.transfer->keep_alive);
      d.transfer.reset();
      if (complete) complete(d.error, std::move(d.response), in_place);
    }
  }

  // Runs what libcurl asked to run at once and the sockets found ready, a bounded number of
  // rounds; anything left goes to the context as a fresh turn.
  void drive() {
    collect();
    for (int round = 0; round < 16 && (timeout_now || !ready.empty()); ++round) {
      if (timeout_now) {
        timeout_now = false;
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        collect();
      }
      auto now_ready = std::move(ready);
      ready.clear();
      for (const Ready& r : now_ready) {
        auto it = watches.find(r.fd);
        if (it == watches.end() || it->second->id != r.id) continue;
        act(r.fd, r.flags);
      }
    }
    if ((timeout_now || !ready.empty()) && !kick_posted) {
      kick_posted = true;
      asio::post(executor, [weak = weak_from_this()] {
        if (auto lane = weak.lock()) {
          lane->locked(true, [&] { lane->kick_posted = false; });
        }
      });
    }
  }

  // Tells libcurl about socket activity, then watches the socket again as it now asks.
  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    if (auto it = watches.find(fd); it != watches.end()) arm(*it->second, /*look=*/true);
    collect();
  }

  // Arms the waits libcurl wants. Arming a wait re-arms the socket's registration, so readiness
  // that came while no wait was armed is reported again. With `look` (right after libcurl has
  // handled the socket, when more bytes are likely there already) the socket is also polled,
  // and one found ready is run in this turn rather than in a turn of its own.
  void arm(Watch& w, bool look) {
    if ((w.want & CURL_POLL_OUT) == 0 && w.out_registered && !w.write_armed) {
      // A registration that still asks for writability would report the idle socket as ready
      // on every re-arm: registered again for reading only (once per connection, after its connect).
      boost::system::error_code ignored;
      if (w.read_armed) {
        w.descriptor.cancel(ignored);
        w.read_armed = false;
      }
      (void)w.descriptor.release();
      w.descriptor.assign(w.fd, ignored);
      w.out_registered = false;
    }
    int now_ready = 0;
    auto wait = [&](asio::posix::stream_descriptor::wait_type type, int flag) {
      w.descriptor.async_wait(type, [weak = weak_from_this(), fd = w.fd, id = w.id,
                                     flag](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (auto lane = weak.lock()) lane->on_ready(fd, id, flag);
      });
    };
    short events = 0;
    if ((w.want & CURL_POLL_IN) != 0) {
      events |= POLLIN;
      if (!w.read_armed) {
        w.read_armed = true;
        wait(asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
      }
    }
    if ((w.want & CURL_POLL_OUT) != 0) {
      events |= POLLOUT;
      if (!w.write_armed) {
        w.write_armed = true;
        w.out_registered = true;
        wait(asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
      }
    }
    if (!look || events == 0) return;
    pollfd p{w.fd, events, 0};
    if (::poll(&p, 1, 0) > 0) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (events & POLLIN) != 0) now_ready |= CURL_CSELECT_IN;
      if ((p.revents & (POLLOUT | POLLERR)) != 0 && (events & POLLOUT) != 0) now_ready |= CURL_CSELECT_OUT;
      if ((p.revents & POLLERR) != 0) now_ready |= CURL_CSELECT_ERR;
    }
    if (now_ready != 0) ready.push_back({w.fd, w.id, now_ready});
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* lane = static_cast<Lane*>(user);
    if (lane->closing) return 0;
    if (what == CURL_POLL_REMOVE) {
      auto it = lane->watches.find(fd);
      if (it == lane->watches.end()) return 0;
      if (lane->opened.contains(fd)) {
        // A connection going back to the pool: it stays registered with the reactor until
        // libcurl closes it, so that its next exchange does not register it again.
        it->second->rest();
      } else {
        lane->watches.erase(it);
      }
      return 0;
    }
    auto& slot = lane->watches[fd];
    // A resting watch belongs to a pooled connection; any other socket of that number is new.
    if (slot && slot->want == 0 && !lane->opened.contains(fd)) slot.reset();
    if (!slot) {
      try {
        slot = std::make_unique<Watch>(lane->executor, fd, ++lane->next_watch_id);
      } catch (const std::exception&) {
        lane->watches.erase(fd);
        return -1;
      }
    }
    slot->want = what;
    lane->arm(*slot, /*look=*/false);
    return 0;
  }

  // A connection socket this lane's transfers opened (a watch left from an earlier socket of that
  // number, closed without passing here, goes).
  void socket_opened(curl_socket_t fd) {
    watches.erase(fd);
    opened.insert(fd);
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* lane = static_cast<Lane*>(user);
    if (!lane->closing) {
      lane->watches.erase(fd);
      lane->opened.erase(fd);
    }
    return ::close(fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* lane = static_cast<Lane*>(user);
    if (lane->closing) return 0;
    ++lane->curl_timer_id;
    if (timeout_ms < 0) {
      lane->curl_timer->cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      lane->curl_timer->cancel();
      lane->timeout_now = true;
      return 0;
    }
    lane->curl_timer->expires_after(std::chrono::milliseconds(timeout_ms));
    lane->curl_timer->async_wait([weak = lane->weak_from_this(), id = lane->curl_timer_id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto l = weak.lock()) l->on_curl_timer(id);
    });
    return 0;
  }

  void schedule_limit(SteadyClock::time_point at) {
    if (limit_at && *limit_at <= at) return;
    limit_at = at;
    limit_timer->expires_at(at);
    limit_timer->async_wait([weak = weak_from_this(), id = ++limit_timer_id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto l = weak.lock()) l->on_limit_timer(id);
    });
  }

  // Hands the transfers libcurl has finished to their next step.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      auto it = active.find(raw);
      if (it == active.end()) continue;
      auto t = it->second;
      hop_done(t, msg->data.result);
    }
  }

  void finish(const std::shared_ptr<Transfer>& t, std::exception_ptr error, Response response = {}) {
    if (t->easy != nullptr) curl_multi_remove_handle(multi, t->easy);
    t->release_hop(&idle_easy);
    active.erase(t.get());
    done.push_back({t, std::move(error), std::move(response)});
  }

  bool start_hop(const std::shared_ptr<Transfer>& t) {
    t->reset_hop(&idle_easy);
    t->hop_start = SteadyClock::now();
    t->last_bytes = t->hop_start;
    UrlHandle u;
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, t->url.c_str(), 0); rc != CURLUE_OK) {
      finish(t, as_ptr(Error(ErrorKind::build, fmt::format("builder error for url ({})", base::utf8::excerpt(t->url)),
                             {curl_url_strerror(rc)}, t->url)));
      return false;
    }
    auto scheme = u.get(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
      finish(t, as_ptr(Error(ErrorKind::build, fmt::format("builder error for url ({})", base::utf8::excerpt(t->url)),
                             {"URL scheme is not allowed: " + base::utf8::excerpt(scheme)}, t->url)));
      return false;
    }
    t->current_host = u.get(CURLUPART_HOST);

    CURL* e = nullptr;
    if (!idle_easy.empty()) {
      e = idle_easy.back();
      idle_easy.pop_back();
    } else {
      e = curl_easy_init();
    }
    if (e == nullptr) {
      finish(t, as_ptr(Error(ErrorKind::build, fmt::format("builder error for url ({})", base::utf8::excerpt(t->url)),
                             {"curl_easy_init failed"}, t->url)));
      return false;
    }
    t->easy = e;
    Transfer* raw = t.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, raw);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, raw);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Lane::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (t->address_check) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }

    // Method and body.
    const std::string& m = t->method;
    if (t->multipart) {
      t->mime = curl_mime_init(e);
      for (const auto& p : t->parts) {
        curl_mimepart* part = curl_mime_addpart(t->mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (p.content_type) curl_mime_type(part, p.content_type->c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (t->has_body || m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_data.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_data.data());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    bool has_type = t->headers.contains("content-type");
    bool has_expect = t->headers.contains("expect");
    for (const auto& [k, v] : t->headers.items()) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (!has_type && !t->multipart && !t->body_type.empty()) {
      t->header_list = curl_slist_append(t->header_list, ("Content-Type: " + t->body_type).c_str());
    }
    if (!has_type && !t->multipart && t->body_type.empty() && (t->has_body || m == "POST")) {
      // Keep libcurl from announcing a form body the caller did not ask for.
      t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    }
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      finish(t, as_ptr(Error(ErrorKind::build, fmt::format("builder error for url ({})", base::utf8::excerpt(t->url)),
                             {"curl_multi_add_handle failed"}, t->url)));
      return false;
    }
    active[raw] = t;
    if (t->limited) deadline_moved(*t);
    return true;
  }

  void hop_done(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    long connects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    t->connections += static_cast<unsigned>(connects);
    if (t->cancel_requested.load()) {
      finish(t, aborted());
      return;
    }
    if (t->failure) {
      auto err = std::move(*t->failure);
      finish(t, as_ptr(std::move(err)));
      return;
    }
    if (rc != CURLE_OK) {
      finish(t, as_ptr(error_from_curl(*t, rc)));
      return;
    }
    auto location = t->resp_headers.get("location");
    if (is_followed_status(t->status) && location) {
      follow(t, *location);
      return;
    }
    Response r;
    r.url = t->url;
    r.status = t->status;
    r.reason = std::move(t->reason);
    r.headers = std::move(t->resp_headers);
    r.body = std::move(t->resp_body);
    r.redirects = std::move(t->history);
    r.connections_opened = t->connections;
    finish(t, nullptr, std::move(r));
  }

  void follow(const std::shared_ptr<Transfer>& t, const std::string& location) {
    auto redirect_error = [&](std::string cause) {
      finish(t, as_ptr(Error(ErrorKind::redirect, fmt::format("error following redirect for url ({})",
                                                              base::utf8::excerpt(t->url)),
                             {std::move(cause)}, t->url, t->status)));
    };
    if (t->hops >= t->max_redirects) {
      redirect_error(fmt::format("too many redirects (more than {})", t->max_redirects));
      return;
    }
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, t->url.c_str(), 0) != CURLUE_OK) {
      redirect_error("the current URL cannot be parsed");
      return;
    }
    Origin before = u.origin();
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0); rc != CURLUE_OK) {
      redirect_error(fmt::format("unusable Location header: {}", curl_url_strerror(rc)));
      return;
    }
    Origin after = u.origin();
    if (after.scheme != "http" && after.scheme != "https") {
      redirect_error("redirect to a URL scheme that is not allowed: " + base::utf8::excerpt(after.scheme));
      return;
    }
    ++t->hops;
    t->history.push_back(RedirectHop{t->url, t->status, t->resp_headers});
    t->url = u.get(CURLUPART_URL);
    if (!(before == after)) {
      for (std::string_view name : kCredentialHeaders) t->headers.remove(name);
    }
    bool keep_method = t->status == 307 || t->status == 308;
    if (!keep_method && t->method != "GET" && t->method != "HEAD") {
      t->method = "GET";
      t->has_body = false;
      t->multipart = false;
      t->parts.clear();
      t->body_data.clear();
      t->body_type.clear();
      t->headers.remove("content-type");
      t->headers.remove("content-length");
    }
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t.get());
    start_hop(t);
  }


  const ClientOptions& options;
  asio::execution_context* context;
  Executor executor;
  std::mutex mu;
  std::atomic<bool> closed_flag{false};
  // Transfers handed to this lane whose completions have not been delivered yet.
  std::atomic<int> load{0};
  bool closing = false;  // libcurl callbacks during close do nothing
  CURLM* multi = nullptr;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  std::vector<CURL*> idle_easy;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches;
  std::unordered_set<curl_socket_t> opened;  // connection sockets open now
  std::uint64_t next_watch_id = 0;
  std::vector<Ready> ready;
  std::vector<Done> done;
  bool timeout_now = false;
  bool kick_posted = false;
  std::optional<asio::steady_timer> curl_timer;  // both emptied by close()
  std::uint64_t curl_timer_id = 0;
  std::optional<asio::steady_timer> limit_timer;
  std::uint64_t limit_timer_id = 0;
  std::optional<SteadyClock::time_point> limit_at;
};

void note_head_arrived(Transfer& t) {
  if (t.limited && t.lane != nullptr) t.lane->deadline_moved(t);
}

void note_socket_opened(Transfer& t, curl_socket_t fd) {
  if (t.lane != nullptr) t.lane->socket_opened(fd);
}

// The lanes of one execution context: when the context shuts down, its lanes drop their
// sockets and timers while the context's services still stand.
class LaneRegistry : public asio::execution_context::service {
 public:
  using key_type = LaneRegistry;
  static inline asio::execution_context::id id;

  explicit LaneRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Lane>& lane) {
    std::lock_guard lock(mu_);
    std::erase_if(lanes_, [](const std::weak_ptr<Lane>& w) { return w.expired(); });
    lanes_.push_back(lane);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Lane>> lanes;
    {
      std::lock_guard lock(mu_);
      lanes.swap(lanes_);
    }
    for (auto& w : lanes) {
      if (auto lane = w.lock()) lane->close();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Lane>> lanes_;
};

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)) {
    curl_global();
    if (options.ca_file) {
      std::ifstream probe(*options.ca_file);
      if (!probe) {
        throw Error(ErrorKind::build, "cannot read the CA file " + base::utf8::excerpt(*options.ca_file),
                    {std::strerror(errno)});
      }
    }
    // Fail early, as the client always did, when libcurl cannot make a multi handle.
    CURLM* probe = curl_multi_init();
    if (probe == nullptr) throw Error(ErrorKind::build, "failed to build the HTTP client", {"curl_multi_init failed"});
    curl_multi_cleanup(probe);
  }

  ~Impl() {
    for (auto& lane : lanes) lane->close();
  }

  // A lane of the execution context that `handler_ex` belongs to, with the transfer counted in
  // its load: the least loaded of the context's lanes, or a new one while each has
  // `kLaneShare` transfers or more and the context may have more lanes. A runtime's context
  // gets up to one lane per worker thread, so that its workers drive libcurl side by side; any
  // other context (a caller's private loop) gets one.
  std::shared_ptr<Lane> lane_for(const asio::any_io_executor& handler_ex) {
    asio::execution_context& ctx = asio::query(handler_ex, asio::execution::context);
    std::lock_guard lock(lanes_mu);
    std::shared_ptr<Lane> best;
    std::size_t count = 0;
    for (auto it = lanes.begin(); it != lanes.end();) {
      if ((*it)->closed()) {
        it = lanes.erase(it);
        continue;
      }
      if ((*it)->context == &ctx) {
        ++count;
        if (!best || (*it)->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) {
          best = *it;
        }
      }
      ++it;
    }
    const std::size_t limit = lane_limit(ctx);
    if (!best || (best->load.load(std::memory_order_relaxed) >= kLaneShare && count < limit)) {
      // The context's own executor, so that the lane's waits are not tied to the caller's strand.
      asio::any_io_executor ex = handler_ex;
      using IoExecutor = asio::io_context::executor_type;
      if (const auto* strand = handler_ex.target<asio::strand<IoExecutor>>()) {
        ex = strand->get_inner_executor();
      } else if (const auto* io = handler_ex.target<IoExecutor>()) {
        ex = *io;
      }
      // The context's lanes share the client's idle connections between them.
      const auto idle_share = static_cast<unsigned>(std::max<std::size_t>(1, options.max_idle_connections / limit));
      best = std::make_shared<Lane>(options, ctx, ex, idle_share);
      asio::use_service<LaneRegistry>(ctx).add(best);
      lanes.push_back(best);
    }
    best->load.fetch_add(1, std::memory_order_relaxed);
    return best;
  }

  static std::size_t lane_limit(asio::execution_context& ctx) {
    base::AsyncRuntime* runtime = base::AsyncRuntime::current();
    if (runtime == nullptr || &asio::query(runtime->executor(), asio::execution::context) != &ctx) return 1;
    return std::max<std::size_t>(1, runtime->worker_count());
  }

  static constexpr int kLaneShare = 4;

  ClientOptions options;
  std::mutex lanes_mu;
  std::vector<std::shared_ptr<Lane>> lanes;
};

// ---- Client ----------------------------------------------------------------------------------

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const noexcept { return impl_->options; }

namespace {

std::shared_ptr<Transfer> prepare(const ClientOptions& o, Request&& r) {
  auto t = std::make_shared<Transfer>();
  t->method = std::move(r.method);
  for (auto& c : t->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t->method.empty() ||
      t->method.find_first_of(" \t\r\n") != std::string::npos) {
    throw Error(ErrorKind::build, fmt::format("builder error for url ({})", base::utf8::excerpt(r.url)),
                {fmt::format("invalid HTTP method: {:?}{}",
                             base::utf8::message_excerpt(t->method), base::utf8::excerpt_note(t->method))}, r.url);
  }
  for (const auto& [k, v] : r.headers.items()) {
    if (k.empty() || k.find_first_of(":\r\n \t") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      throw Error(ErrorKind::build, fmt::format("builder error for url ({})", base::utf8::excerpt(r.url)),
                  {"invalid header: " + base::utf8::excerpt(k)}, r.url);
    }
  }
  t->url = std::move(r.url);
  t->headers = std::move(r.headers);
  if (auto* b = std::get_if<BytesBody>(&r.body)) {
    t->has_body = true;
    t->body_data = std::move(b->data);
    t->body_type = std::move(b->content_type);
  } else if (auto* j = std::get_if<JsonBody>(&r.body)) {
    t->has_body = true;
    t->body_data = json::to_string(j->value);
    t->body_type = "application/json";
  } else if (auto* mp = std::get_if<MultipartBody>(&r.body)) {
    t->multipart = true;
    t->parts = std::move(mp->parts);
  }
  t->head_timeout = r.head_timeout ? r.head_timeout : o.head_timeout;
  t->body_timeout = r.body_timeout ? r.body_timeout : o.body_timeout;
  t->total_timeout = r.total_timeout ? r.total_timeout : o.total_timeout;
  t->stall_timeout = r.stall_timeout ? r.stall_timeout : o.stall_timeout;
  if (r.min_rate && r.min_rate->window.count() > 0) t->min_rate = r.min_rate;
  t->max_body = r.max_body_bytes ? r.max_body_bytes : o.max_body_bytes;
  t->max_redirects = r.max_redirects.value_or(o.max_redirects);
  t->address_check = std::move(r.address_check);
  t->on_chunk = std::move(r.on_chunk);
  t->limited = t->head_timeout || t->body_timeout || t->total_timeout || t->stall_timeout || t->min_rate;
  return t;
}

// The initiation of one exchange; a named type so that no closure temporary sits inside the
// co_await expression (see the toolchain note in kiv/base/runtime.hpp).
// The initiation of one exchange; a named type so that no closure temporary sits inside the
// co_await expression (see the toolchain note in kiv/base/runtime.hpp).
struct Initiation {
  std::shared_ptr<Client::Impl> impl;
  std::shared_ptr<Transfer> transfer;

  template <typename Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor handler_ex = asio::get_associated_executor(handler);
    // The executor counts the exchange as outstanding work until the completion has run.
    auto ex = asio::prefer(handler_ex, asio::execution::outstanding_work.tracked);
    auto h = std::make_shared<Handler>(std::move(handler));
    transfer->complete = [h, ex](std::exception_ptr e, Response r, bool in_place) {
      auto resume = [h, e, r = std::move(r)]() mutable {
        asio::get_associated_cancellation_slot(*h).clear();
        (*h)(e, std::move(r));
      };
      if (in_place) {
        asio::dispatch(ex, std::move(resume));
      } else {
        asio::post(ex, std::move(resume));
      }
    };
    std::shared_ptr<Lane> lane;
    try {
      lane = impl->lane_for(handler_ex);
    } catch (...) {
      auto complete = std::move(transfer->complete);
      complete(std::current_exception(), Response{}, false);
      return;
    }
    transfer->keep_alive = impl;
    if (slot.is_connected()) {
      std::weak_ptr<Transfer> weak = transfer;
      std::weak_ptr<Lane> weak_lane = lane;
      slot.assign([weak, weak_lane](asio::cancellation_type) {
        auto t = weak.lock();
        auto l = weak_lane.lock();
        if (!t || !l || l->closed()) return;
        t->cancel_requested.store(true);
        // The lane is not entered from here: the canceller may be inside one of its callbacks.
        asio::post(l->executor, [t, l] { l->cancel(t); });
      });
    }
    lane->start(std::move(transfer));
  }
};

}  // namespace

asio::awaitable<Response> Client::send(Request request) const {
  auto impl = impl_;
  auto transfer = prepare(impl->options, std::move(request));
  Initiation init{impl, std::move(transfer)};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Response)>(
      std::move(init), asio::use_awaitable);
  Response r = co_await std::move(op);
  co_return r;
}

}  // namespace kiv::http
