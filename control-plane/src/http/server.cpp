// Boost.Beast lives only here: the listener, HTTP sessions and WebSocket sessions feeding App.
// One thread runs the io_context; every handler and every App call happens on it.
#include "http/server.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mavo::cp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);
// A connection has this long to send a whole request header, counted from when it began waiting for one (at
// accept, or after the previous answer): a connection that trickles a header or says nothing is let go.
constexpr auto kHeaderTimeout = std::chrono::seconds(20);
// After the descriptors ran out, accepting waits this long before it tries again; the listening socket stays
// readable meanwhile, and accepting at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The body moves into the application's request: a large one is not held twice.
HttpRequest toRequest(http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = std::move(req.body());
  return r;
}

http::response<http::string_body> toResponse(const HttpResponse& res, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "mavo-control-plane");
  if (!res.contentType.empty()) out.set(http::field::content_type, res.contentType);
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  if (!head) out.body() = res.body;
  out.keep_alive(keepAlive);
  out.prepare_payload();
  return out;
}

// Runs one call into the application; whatever it throws is logged and reported as false. Every request,
// frame and timer callback passes through here, so nothing unforeseen ends the process.
template <typename F>
bool guard(const char* what, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mavo-control-plane: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "mavo-control-plane: %s failed\n", what);
  }
  return false;
}

HttpResponse internalError() {
  HttpResponse r;
  r.status = 500;
  r.body = R"({"error":{"code":"internal_error","message":"The control plane failed to handle this request"}})";
  return r;
}

// Threads for slow requests. Detached on purpose: a probe may take 75 s and must not hold up a stop; once the
// event loop is gone, finished work is dropped instead of posted (see closeSlowWork). Each kind of work, and
// each machine within a kind, may hold only a share of the threads: a machine that never answers fills its own
// share, and the rest of the control plane's machine work goes on.
class SlowWork {
 public:
  static constexpr int kMaxInFlight = 48;        // beyond this a slow request answers 503 at once
  static constexpr int kMaxPerKind = 24;
  static constexpr int kMaxPerMachine = 8;

  bool start(const std::string& kind, const std::string& machine, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (closed_ || running_ >= kMaxInFlight) return false;
    const std::string machineKey = machine.empty() ? std::string() : kind + '\n' + machine;
    if (byKind_[kind] >= kMaxPerKind || (!machineKey.empty() && byMachine_[machineKey] >= kMaxPerMachine)) return false;
    try {
      std::thread([this, kind, machineKey, job = std::move(job)] {
        guard("slow request", job);
        std::lock_guard l(mu_);
        --running_;
        if (--byKind_[kind] == 0) byKind_.erase(kind);
        if (!machineKey.empty() && --byMachine_[machineKey] == 0) byMachine_.erase(machineKey);
      }).detach();
    } catch (const std::exception&) {
      return false;
    }
    ++running_;
    ++byKind_[kind];
    if (!machineKey.empty()) ++byMachine_[machineKey];
    return true;
  }
  // Runs fn while the event loop still takes posts.
  void whileOpen(const std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (!closed_) fn();
  }
  int close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return running_;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  int running_ = 0;      // guarded by mu_
  std::map<std::string, int> byKind_;     // guarded by mu_
  std::map<std::string, int> byMachine_;  // guarded by mu_: by kind and machine
};

// Leaked on purpose: detached workers may still touch it while the process exits.
SlowWork& slowWork() {
  static SlowWork* work = new SlowWork;
  return *work;
}

HttpResponse busy() {
  HttpResponse r;
  r.status = 503;
  r.body = R"({"error":{"code":"busy","message":"The control plane is busy with other machine work; try again shortly"}})";
  return r;
}

class HttpSession;

// Open connections, in all and by remote address; touched only on the event loop. At a limit the oldest
// connection still waiting for a request header is closed to make room (it has asked nothing yet; one that is
// being answered, or a WebSocket, is never closed for this), so a flood of idle connections cannot keep out
// the one that asks.
class Connections {
 public:
  // One connection's place; the HTTP session holds it, then its WebSocket.
  class Slot {
   public:
    Slot(Connections& c, std::string address) : c_(c), address_(std::move(address)) {
      ++c_.total_;
      ++c_.byAddress_[address_];
    }
    ~Slot() {
      --c_.total_;
      if (auto it = c_.byAddress_.find(address_); it != c_.byAddress_.end() && --it->second == 0) c_.byAddress_.erase(it);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    const std::string& address() const { return address_; }

   private:
    Connections& c_;
    std::string address_;
  };

  void setLimits(ConnectionLimits l) { limits_ = l; }
  // Makes room for one more connection from the address; false when there is none to make.
  bool admit(const std::string& address) {
    while (total_ >= limits_.total)
      if (!evictOldest({})) return false;
    for (;;) {
      auto it = byAddress_.find(address);
      if (it == byAddress_.end() || it->second < limits_.perAddress) return true;
      if (!evictOldest(address)) return false;
    }
  }
  // The descriptors ran out with this many connections open: from now on the limit stays below that, so new
  // connections replace idle ones instead of failing to be accepted; some room is made at once.
  void outOfDescriptors() {
    constexpr std::size_t kHeadroom = 16;
    limits_.total = std::max<std::size_t>(kHeadroom, std::min(limits_.total, total_ > kHeadroom ? total_ - kHeadroom : total_));
    limits_.perAddress = std::min(limits_.perAddress, limits_.total);
    while (total_ >= limits_.total)
      if (!evictOldest({})) break;
  }
  std::size_t limit() const { return limits_.total; }
  // The session began waiting for a request header; `seq` tells this wait from its later ones.
  void waiting(const std::shared_ptr<HttpSession>& s, std::uint64_t seq, const std::string& address);
  // Closes the oldest connection waiting for a header (from `address` when given); false when there is none.
  bool evictOldest(const std::string& address);

 private:
  struct Waiter {
    std::weak_ptr<HttpSession> session;
    std::uint64_t seq;
    std::string address;
  };
  static bool current(const Waiter& w);

  ConnectionLimits limits_{65536, 65536};
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> byAddress_;
  std::deque<Waiter> waiters_;  // oldest first; entries of waits that are over are dropped lazily
};

// Large request bodies in memory at once (read, parsed, handled), counted by their declared length: one more
// waits, unread, until it fits, so concurrent large writes cannot each hold their bodies at the same time.
// Touched only on the event loop.
class BodyBudget {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024 * 1024;
  static constexpr std::size_t kLarge = 64 * 1024;  // smaller bodies are not counted
  static constexpr std::size_t kMaxWaiting = 1024;

  class Hold {
   public:
    Hold(BodyBudget& b, std::size_t bytes) : b_(b), bytes_(bytes) {}
    ~Hold() { b_.release(bytes_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BodyBudget& b_;
    std::size_t bytes_;
  };
  using Go = std::function<void(std::shared_ptr<Hold>)>;

  // Calls go now when the bytes fit, else once they do (in order of asking); false when too many wait already.
  bool request(std::size_t bytes, Go go) {
    if (queue_.empty() && fits(bytes)) {
      used_ += bytes;
      go(std::make_shared<Hold>(*this, bytes));
      return true;
    }
    if (queue_.size() >= kMaxWaiting) return false;
    queue_.push_back({bytes, std::move(go)});
    return true;
  }

 private:
  struct Waiting {
    std::size_t bytes;
    Go go;
  };
  // A body larger than the whole budget still goes, alone.
  bool fits(std::size_t bytes) const { return used_ == 0 || used_ + bytes <= kCapacity; }
  void release(std::size_t bytes) {
    used_ -= bytes;
    if (draining_) return;  // the loop below is running further up the stack and sees the change
    draining_ = true;
    while (!queue_.empty() && fits(queue_.front().bytes)) {
      Waiting w = std::move(queue_.front());
      queue_.pop_front();
      used_ += w.bytes;
      w.go(std::make_shared<Hold>(*this, w.bytes));
    }
    draining_ = false;
  }

  std::size_t used_ = 0;
  bool draining_ = false;
  std::deque<Waiting> queue_;
};

// What the server's sessions share; outlives the io_context, so sessions destroyed with it can still let go.
struct Shared {
  Connections connections;
  BodyBudget bodies;
};

// One accepted WebSocket; owned by its own callbacks (shared_from_this), touched only on the event loop.
// Sends queue up with exactly one write in flight; a close waits behind them.
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, App& app, Upgrade up, std::shared_ptr<Connections::Slot> slot)
      : ws_(std::move(socket)), app_(app), up_(std::move(up)), slot_(std::move(slot)) {}

  void start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A runner authenticated with its upgrade; a client says its token in its first frame, and until then
    // may send no more than that.
    ws_.read_message_max(up_.kind == SocketKind::Runner ? kMaxRunnerFrameBytes : kMaxUnauthenticatedFrameBytes);
    if (up_.kind == SocketKind::Client && app_.config().clientDeflate) {
      // Terminal output is base64 text: the fastest level already takes most of what deflate can; small
      // frames (keystrokes, echoes) are not worth a compressor pass.
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      pmd.compLevel = 1;
      pmd.msg_size_threshold = 256;
      ws_.set_option(pmd);
    }
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "mavo-control-plane"); }));
    auto self = shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->opened_ = true;
      if (!guard("socket open", [&] { self->app_.socketOpened(self, self->up_); })) return self->abort();
      self->read();
    });
  }

  void send(std::string text, std::string_view stream) override {
    if (closeRequested_ || finished_) return;
    queued_ += text.size();
    if (!stream.empty()) streamBytes_[std::string(stream)] += text.size();
    queue_.push_back(Frame{std::move(text), std::string(stream)});
    if (!writing_) write();
  }

  std::size_t queuedBytes(std::string_view stream) const override {
    auto it = streamBytes_.find(stream);
    return it == streamBytes_.end() ? 0 : it->second;
  }

  void dropQueued(std::string_view stream) override {
    if (stream.empty()) return;
    // The frame at the front is being written when a write is in flight; its buffer must stay.
    auto first = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
    for (auto it = first; it != queue_.end();) {
      if (it->stream == stream) {
        forget(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void close(std::uint16_t code, std::string reason) override {
    if (closeRequested_ || finished_) return;
    closeRequested_ = true;
    if (queued_ > 1024 * 1024) {
      // A reader this far behind would hold the close up for ever: drop the connection instead.
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    if (!writing_) write();
  }

  std::size_t queuedBytes() const override { return queued_; }
  std::uint64_t writtenBytes() const override { return written_; }
  void setFrameLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

 private:
  struct Frame {
    std::string text;
    std::string stream;
  };

  void forget(const Frame& f) {
    queued_ -= f.text.size();
    if (f.stream.empty()) return;
    auto it = streamBytes_.find(f.stream);
    if (it == streamBytes_.end()) return;
    it->second -= f.text.size();
    if (it->second == 0) streamBytes_.erase(it);
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      // The flat buffer holds the whole message in one piece; it is handed over in place and let go after.
      const auto in = self->buffer_.data();
      const std::string_view text(static_cast<const char*>(in.data()), in.size());
      const bool handled =
          self->finished_ || guard("socket message", [&] { self->app_.socketMessage(self.get(), text); });
      self->buffer_.consume(self->buffer_.size());
      if (!handled) {
        // Something unforeseen in one frame ends this socket, never the server.
        self->abort();
        return;
      }
      self->read();
    });
  }

  void write() {
    if (queue_.empty()) {
      if (closeRequested_ && !closeSent_) {
        closeSent_ = true;
        writing_ = true;
        auto self = shared_from_this();
        ws_.async_close(closeReason_, [self](beast::error_code ec) {
          self->writing_ = false;
          if (ec) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
          }
        });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(queue_.front().text), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (!ec) self->written_ += self->queue_.front().text.size();
      self->forget(self->queue_.front());
      self->queue_.pop_front();
      if (ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      if (self->finished_) {
        self->queue_.clear();
        self->streamBytes_.clear();
        self->queued_ = 0;
        return;
      }
      self->write();
    });
  }

  // The read loop ended: the peer is gone for the application.
  void finish() {
    if (finished_) return;
    finished_ = true;
    // The frame being written must outlive its write; the rest can go.
    if (!writing_) {
      queue_.clear();
      streamBytes_.clear();
      queued_ = 0;
    } else {
      while (queue_.size() > 1) {
        forget(queue_.back());
        queue_.pop_back();
      }
    }
    if (opened_) guard("socket close", [&] { app_.socketClosed(this); });
  }

  void abort() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    finish();
  }

  websocket::stream<beast::tcp_stream> ws_;
  App& app_;
  Upgrade up_;
  beast::flat_buffer buffer_;
  std::deque<Frame> queue_;
  std::map<std::string, std::size_t, std::less<>> streamBytes_;  // queued bytes per terminal stream
  std::size_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  bool opened_ = false;
  bool finished_ = false;
  bool closeRequested_ = false;
  bool closeSent_ = false;
  websocket::close_reason closeReason_;
  std::shared_ptr<Connections::Slot> slot_;
};

// One HTTP connection; owned by its own callbacks, touched only on the event loop. The header is read and
// judged first, so a refused request never has its body read, and an accepted one only up to its route's limit.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, App& app, Shared& shared, std::shared_ptr<Connections::Slot> slot)
      : stream_(std::move(socket)), app_(app), shared_(shared), slot_(std::move(slot)) {}

  void read() {
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    // The header parser would judge Content-Length against Beast's default 1 MiB; the route's own limit is
    // applied to the body parser once the route is known.
    header_->body_limit(boost::none);
    stream_.expires_after(kHeaderTimeout);
    auto self = shared_from_this();
    waiting_ = true;
    ++waitSeq_;
    if (slot_) shared_.connections.waiting(self, waitSeq_, slot_->address());
    http::async_read_header(stream_, buffer_, *header_, [self](beast::error_code ec, std::size_t) {
      self->waiting_ = false;
      self->onHeader(ec);
    });
  }

  bool waitingSince(std::uint64_t seq) const { return waiting_ && waitSeq_ == seq && slot_; }

  // Closes a connection that has asked nothing yet; its place is free at once.
  void evict() {
    waiting_ = false;
    slot_.reset();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void onHeader(beast::error_code ec) {
    if (ec) return shutdown();
    const auto& head = header_->get();
    if (websocket::is_upgrade(head)) {
      http::request<http::string_body> req{head.base(), std::string()};
      req.version(head.version());
      Upgrade up;
      if (!guard("upgrade", [&] { up = app_.checkUpgrade(toRequest(req)); })) up.refusal = internalError();
      if (up.accepted) {
        stream_.expires_never();
        std::make_shared<WsSession>(stream_.release_socket(), app_, std::move(up), std::move(slot_))->start(std::move(req));
        return;
      }
      return respond(up.refusal, head.version(), false, false);
    }
    App::HeaderVerdict verdict;
    {
      http::request<http::string_body> bare{head.base(), std::string()};
      if (!guard("request check", [&] { verdict = app_.checkHeaders(toRequest(bare)); }))
        verdict.refusal = internalError();
    }
    if (verdict.refusal) return respond(*verdict.refusal, head.version(), false, head.method() == http::verb::head);
    // A declared length over the limit is refused unread; a chunked body is held to it while it is read.
    const auto length = header_->content_length();
    if (length && *length > verdict.bodyLimit) return tooLarge();
    const unsigned version = head.version();
    body_.emplace(std::move(*header_));
    header_.reset();
    body_->body_limit(verdict.bodyLimit);
    // A chunked body counts as large as its route allows.
    const std::size_t expected = length ? static_cast<std::size_t>(*length) : verdict.bodyLimit;
    if (expected <= BodyBudget::kLarge) return readBody();
    auto self = shared_from_this();
    if (!shared_.bodies.request(expected, [self](std::shared_ptr<BodyBudget::Hold> hold) {
          self->budget_ = std::move(hold);
          self->readBody();
        }))
      respond(busy(), version, false, false);
  }

  void readBody() {
    stream_.expires_after(kHttpIdleTimeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *body_, [self](beast::error_code e, std::size_t) { self->onBody(e); });
  }

  void tooLarge() {
    HttpResponse r;
    r.status = 413;
    r.body = R"({"error":{"code":"too_large","message":"The request body is too large"}})";
    respond(r, 11, false, false);
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return tooLarge();
    if (ec) return shutdown();
    auto req = body_->release();
    body_.reset();
    HttpResponse res;
    if (!guard("request", [&] { res = app_.handleHttp(toRequest(req)); })) res = internalError();
    // The body is parsed: a deferred handler keeps only what it took from it.
    if (!res.deferred) budget_.reset();
    const bool head = req.method() == http::verb::head;
    if (res.deferred) return answerLater(std::move(res), req.version(), req.keep_alive(), head);
    respond(res, req.version(), req.keep_alive(), head);
  }

  // Runs the slow part of a request on a worker; the answer comes back to this connection on the event loop.
  void answerLater(HttpResponse res, unsigned version, bool keepAlive, bool head) {
    auto work = std::move(res.deferred);
    res.deferred = nullptr;
    auto self = shared_from_this();
    auto ex = stream_.get_executor();
    const std::string kind = res.workKind, machine = res.workMachine;
    bool started = slowWork().start(kind, machine, [self, ex, work = std::move(work), base = res, version, keepAlive,
                                                    head]() mutable {
      HttpResponse out;
      if (!guard("slow request", [&] { out = work(); })) out = internalError();
      out.deferred = nullptr;
      for (auto& h : base.headers) out.headers.push_back(std::move(h));
      slowWork().whileOpen([&] {
        net::post(ex, [self, out = std::move(out), version, keepAlive, head]() mutable {
          if (auto then = std::move(out.then)) guard("slow answer follow-up", then);
          guard("slow answer", [&] { self->respond(out, version, keepAlive, head); });
        });
      });
    });
    if (!started) {
      HttpResponse r = busy();
      r.headers = res.headers;
      respond(r, version, keepAlive, head);
    }
  }

  void respond(const HttpResponse& res, unsigned version, bool keepAlive, bool head) {
    budget_.reset();
    response_ = std::make_shared<http::response<http::string_body>>(toResponse(res, version, keepAlive, head));
    auto self = shared_from_this();
    http::async_write(stream_, *response_, [self](beast::error_code ec, std::size_t) {
      bool again = !ec && self->response_->keep_alive();
      self->response_.reset();
      if (again) self->read();
      else self->shutdown();
    });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  App& app_;
  Shared& shared_;
  std::shared_ptr<Connections::Slot> slot_;     // null once evicted or handed to a WebSocket
  std::shared_ptr<BodyBudget::Hold> budget_;    // held from reading a large body until its answer
  bool waiting_ = false;                        // reading a request header
  std::uint64_t waitSeq_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::shared_ptr<http::response<http::string_body>> response_;
};

bool Connections::current(const Waiter& w) {
  auto s = w.session.lock();
  return s && s->waitingSince(w.seq);
}

void Connections::waiting(const std::shared_ptr<HttpSession>& s, std::uint64_t seq, const std::string& address) {
  // Waits that are over are dropped now and then, so a long keep-alive connection does not grow the list.
  if (waiters_.size() > 2 * total_ + 64) std::erase_if(waiters_, [](const Waiter& w) { return !current(w); });
  waiters_.push_back({s, seq, address});
}

bool Connections::evictOldest(const std::string& address) {
  while (!waiters_.empty() && !current(waiters_.front())) waiters_.pop_front();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (!address.empty() && it->address != address) continue;
    if (!current(*it)) continue;
    auto s = it->session.lock();
    waiters_.erase(it);
    s->evict();
    return true;
  }
  return false;
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, App& app, Shared& shared) : acceptor_(ioc), pause_(ioc), app_(app), shared_(shared) {}

  Result<tcp::endpoint> open(const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    tcp::resolver resolver(acceptor_.get_executor());
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("resolve " + host + ": " + ec.message());
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    return acceptor_.local_endpoint();
  }

  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](beast::error_code ec, tcp::socket socket) {
      if (!self->acceptor_.is_open()) return;
      if (ec == net::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        // Out of descriptors: idle connections give some back, and accepting pauses instead of spinning.
        self->shared_.connections.outOfDescriptors();
        if (!self->outOfDescriptors_)
          std::fprintf(stderr, "mavo-control-plane: cannot accept connections (%s); at most %zu from now on\n",
                       ec.message().c_str(), self->shared_.connections.limit());
        self->outOfDescriptors_ = true;
        self->pause_.expires_after(kAcceptPause);
        self->pause_.async_wait([self](beast::error_code e) {
          if (!e && self->acceptor_.is_open()) self->accept();
        });
        return;
      }
      self->outOfDescriptors_ = false;
      if (!ec) self->admit(std::move(socket));
      self->accept();
    });
  }

  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  void admit(tcp::socket socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = remote.address().to_string();
    if (!shared_.connections.admit(address)) {
      socket.close(ec);
      return;
    }
    auto slot = std::make_shared<Connections::Slot>(shared_.connections, std::move(address));
    std::make_shared<HttpSession>(std::move(socket), app_, shared_, std::move(slot))->read();
  }

  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  App& app_;
  Shared& shared_;
  bool outOfDescriptors_ = false;
};

void scheduleTick(net::steady_timer& timer, App& app) {
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&timer, &app](beast::error_code ec) {
    if (ec) return;
    guard("tick", [&] { app.tick(Clock::now()); });
    scheduleTick(timer, app);
  });
}

}  // namespace

int slowWorkInFlight() { return slowWork().close(); }

Result<> runServer(App& app, const std::string& host, std::uint16_t port) {
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before the io_context: sessions destroyed with it still give back their places.
  Shared shared;
  rlimit files{};
  const std::size_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                      ? static_cast<std::size_t>(files.rlim_cur)
                                      : 65536;
  const ConnectionLimits limits = connectionLimitsFor(app.config(), descriptors);
  shared.connections.setLimits(limits);
  net::io_context ioc{1};
  app.setPoster([&ioc](std::function<void()> fn) {
    net::post(ioc, [fn = std::move(fn)] { guard("deferred work", fn); });
  });
  auto listener = std::make_shared<Listener>(ioc, app, shared);
  auto ep = listener->open(host, port);
  if (!ep) return std::unexpected(ep.error());
  app.setListeningPort(ep->port());
  const std::string shown = ep->address().is_v6() ? "[" + ep->address().to_string() + "]" : ep->address().to_string();
  std::printf("listening on http://%s:%u\n", shown.c_str(), static_cast<unsigned>(ep->port()));
  std::fflush(stdout);
  listener->accept();

  net::steady_timer tick(ioc);
  scheduleTick(tick, app);
  net::steady_timer grace(ioc);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    // Stop accepting at once, say goodbye on every socket, then give the close frames a moment.
    listener->stop();
    tick.cancel();
    guard("shutdown", [&] { app.closeAll(); });
    grace.expires_after(std::chrono::milliseconds(300));
    grace.async_wait([&](beast::error_code) { ioc.stop(); });
  });
  ioc.run();
  slowWork().close();
  app.setPoster(nullptr);
  app.forgetSockets();
  return {};
}

}  // namespace mavo::cp
