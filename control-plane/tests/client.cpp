// Beast-based implementation of the test client; all asynchronous work runs on one shared thread.
#include "client.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mavo::cptest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The process-wide event loop for sockets of this client; lives until exit.
struct Loop {
  net::io_context ioc;
  // The guard keeps run() from returning while no work is queued.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  // Declared last, so ioc and the guard exist before the thread calls run().
  std::thread thread{[this] { ioc.run(); }};
  ~Loop() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
};

// Built on first use and destroyed at process exit, which joins the loop thread.
Loop& loop() {
  static Loop l;
  return l;
}

}  // namespace

// Runs on its own io_context on the caller's thread, not the shared loop; run() blocks until the
// connect, write and read chain finishes, so capturing locals by reference holds.
Result<HttpReply> httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body, const Headers& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // 11 is HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool hostGiven = false;
  for (const auto& [k, v] : headers) {
    req.set(k, v);
    if (beast::iequals(k, "host")) hostGiven = true;
  }
  if (!hostGiven) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) {
    req.body() = body;
    // The JSON content type is added only when a body is sent and the caller named none.
    if (req.find(http::field::content_type) == req.end()) req.set(http::field::content_type, "application/json");
  }
  // Sets Content-Length from the body.
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply body over 64 MiB makes the read fail.
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code result;
  // One deadline of 15 s covers connect, write and read together; expiry surfaces as an error in
  // result.
  stream.expires_after(std::chrono::seconds(15));
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
      if (ec2) {
        result = ec2;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec3, std::size_t) { result = ec3; });
    });
  });
  ioc.run();
  if (result) return fail("http " + method + " " + target + ": " + result.message());
  HttpReply reply;
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are lower-cased; for a repeated header, the last value wins.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  return reply;
}

// outgoing and writing are touched only on the loop thread, while incoming and ended are shared
// with callers under mu.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  websocket::stream<beast::tcp_stream> ws{loop().ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> outgoing;  // touched on the loop thread only
  bool writing = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> incoming;  // guarded by mu
  bool ended = false;                // guarded by mu

  // Each whole message is copied into incoming, the buffer is emptied and waiters are woken. The
  // next read is posted, so it starts after this handler has released mu. Any read error, a close
  // included, marks the connection ended.
  void readLoop() {
    auto self = shared_from_this();
    ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
      std::lock_guard lock(self->mu);
      if (ec) {
        self->ended = true;
        self->cv.notify_all();
        return;
      }
      self->incoming.push_back(beast::buffers_to_string(self->buffer.data()));
      self->buffer.consume(self->buffer.size());
      self->cv.notify_all();
      net::post(self->ws.get_executor(), [self] { self->readLoop(); });
    });
  }

  // Only one async_write is outstanding at a time. The front string stays queued until its write
  // completes, so the buffer stays valid; a write error drops everything still queued.
  void writeNext() {
    if (writing || outgoing.empty()) return;
    writing = true;
    auto self = shared_from_this();
    ws.text(true);
    ws.async_write(net::buffer(outgoing.front()), [self](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->outgoing.pop_front();
      if (ec) {
        self->outgoing.clear();
        return;
      }
      self->writeNext();
    });
  }
};

// Connect and handshake are synchronous on the caller's thread; the stream is handed to the loop
// only afterwards.
Result<std::unique_ptr<WsClient>> WsClient::connect(std::uint16_t port, const std::string& path,
                                                    const Headers& headers, bool deflate) {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  beast::get_lowest_layer(impl->ws).socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("connect: " + ec.message());
  impl->ws.read_message_max(64 * 1024 * 1024);
  if (deflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    impl->ws.set_option(pmd);
  }
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  bool hostGiven = false;
  for (const auto& [k, v] : headers) hostGiven = hostGiven || beast::iequals(k, "host");
  // The decorator runs after the host argument is applied, so a caller's Host header replaces the
  // placeholder.
  impl->ws.handshake(res, hostGiven ? "ignored" : "127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) {
    // A status other than 101 means the server answered and refused.
    if (res.result_int() != 0 && res.result_int() != 101) return fail("status " + std::to_string(res.result_int()));
    return fail("handshake: " + ec.message());
  }
  net::post(loop().ioc, [impl] { impl->readLoop(); });
  return std::unique_ptr<WsClient>(new WsClient(impl));
}

std::uint64_t tcpBytesReceived(int fd);  // tcp_bytes.cpp

std::uint64_t WsClient::wireBytesReceived() const {
  // Reads the kernel counter of the socket directly, from the calling thread.
  return tcpBytesReceived(beast::get_lowest_layer(impl_->ws).socket().native_handle());
}

// The posted lambda holds a copy of impl, keeping it alive until the socket is closed and the
// pending read ends.
WsClient::~WsClient() {
  auto impl = impl_;
  net::post(loop().ioc, [impl] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
}

// Returns before anything is written; the queue is touched only on the loop thread.
void WsClient::send(std::string text) {
  auto impl = impl_;
  net::post(loop().ioc, [impl, t = std::move(text)]() mutable {
    impl->outgoing.push_back(std::move(t));
    impl->writeNext();
  });
}

// Messages already queued are still returned after the connection ends; nullopt means a timeout,
// or the connection ended with the queue empty.
std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->incoming.empty() || impl_->ended; });
  if (impl_->incoming.empty()) return std::nullopt;
  std::string s = std::move(impl_->incoming.front());
  impl_->incoming.pop_front();
  return s;
}

bool WsClient::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

// Starts the closing handshake on the loop and waits up to 3 s for the read loop to mark the
// connection ended.
void WsClient::close() {
  auto impl = impl_;
  net::post(loop().ioc, [impl] {
    impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code) {});
  });
  waitClosed(std::chrono::seconds(3));
}

struct EchoServer::Impl : std::enable_shared_from_this<EchoServer::Impl> {
  // Binding port 0 at construction lets the system choose a free loopback port, which port()
  // reads.
  tcp::acceptor acceptor{loop().ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};

  struct Conn : std::enable_shared_from_this<Conn> {
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    void start() {
      ws.read_message_max(64 * 1024 * 1024);
      auto self = shared_from_this();
      ws.async_accept([self](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
    // Every message is echoed back as text. The buffer is emptied only after the write, and any
    // error ends this connection without a report.
    void read() {
      auto self = shared_from_this();
      ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->ws.text(true);
        self->ws.async_write(self->buffer.data(), [self](beast::error_code ec2, std::size_t) {
          if (ec2) return;
          self->buffer.consume(self->buffer.size());
          self->read();
        });
      });
    }
  };

  // Each accepted socket starts its own echo connection, and then the next accept is armed. An
  // error, such as the acceptor being closed, stops the loop.
  void accept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s))->start();
      self->accept();
    });
  }
};

// The first accept is posted so that the acceptor is used only on the loop thread.
EchoServer::EchoServer() : impl_(std::make_shared<Impl>()) {
  auto impl = impl_;
  net::post(loop().ioc, [impl] { impl->accept(); });
}

// Closing the acceptor ends the pending accept; open echo connections carry on until their peers
// close.
EchoServer::~EchoServer() {
  auto impl = impl_;
  net::post(loop().ioc, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
}

std::uint16_t EchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace mavo::cptest
