// The WebSocket client behind WsConn, and the one plain HTTP request the runner makes (registration), which
// shares its dialing. This is the only file of the runner that includes Beast and Asio: an io_context thread
// owns a connection's socket; callers block on futures for each operation.
#include "daemon/ws_client.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "model/model.hpp"

namespace mavo::daemon {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string errText(const beast::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The io_context and TLS settings; outlives the stream that refers to them.
struct Io {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
};

// Runs the io_context on the calling thread until `done`, cancelling the socket on a stop request or once the
// deadline passes (the operation then completes with an error).
void runUntil(Io& io, const bool& done, std::stop_token stop, Clock::time_point deadline,
              const std::function<void()>& cancel) {
  bool cancelled = false;
  while (!done) {
    io.ioc.restart();
    io.ioc.run_for(std::chrono::milliseconds(50));
    if (!done && !cancelled && (stop.stop_requested() || Clock::now() >= deadline)) {
      cancel();
      cancelled = true;
    }
  }
  io.ioc.restart();
}

template <class NextLayer>
class Conn final : public WsConn {
 public:
  Conn(std::unique_ptr<Io> io, std::unique_ptr<ws::stream<NextLayer>> stream)
      : io_(std::move(io)), ws_(std::move(stream)), guard_(net::make_work_guard(io_->ioc)) {
    thread_ = std::thread([this] { io_->ioc.run(); });
  }

  ~Conn() override {
    abort();
    guard_.reset();
    // An operation the closed socket did not end (a write into a peer that stopped reading) would keep the io
    // thread's run() waiting for ever: the thread is told to stop instead, and its pending handlers are
    // destroyed, never called, with the io_context.
    io_->ioc.stop();
    thread_.join();
    ws_.reset();
  }

  Result<std::string> read() override {
    // Shared with the handler: a caller that gives up after an abort leaves it nothing dangling.
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    net::post(io_->ioc, [this, done] {
      ws_->async_read(readBuf_, [this, done](beast::error_code ec, std::size_t) {
        if (ec) {
          done->set_value(fail(ec == ws::error::closed ? "websocket: close received" : errText(ec)));
          return;
        }
        std::string text = beast::buffers_to_string(readBuf_.data());
        readBuf_.consume(readBuf_.size());
        done->set_value(std::move(text));
      });
    });
    // A read waits for the peer as long as it takes: only an abort ends the wait (looked at twice a second).
    if (!awaitAfterAbort(fut, std::chrono::milliseconds(500))) return fail("websocket: connection aborted");
    return fut.get();
  }

  Result<> write(std::string_view text, std::stop_token stop) override {
    auto done = std::make_shared<std::promise<Result<>>>();
    auto fut = done->get_future();
    auto bytes = std::make_shared<std::string>(text);  // owned by the operation, however the wait ends
    net::post(io_->ioc, [this, done, bytes] {
      ws_->text(true);
      ws_->async_write(net::buffer(*bytes), [done, bytes](beast::error_code ec, std::size_t) {
        if (ec) done->set_value(fail(errText(ec)));
        else done->set_value(Result<>());
      });
    });
    auto deadline = Clock::now() + WriteTimeout;
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (stop.stop_requested() || Clock::now() >= deadline) {
        bool stopped = stop.stop_requested();
        abort();
        (void)awaitAfterAbort(fut);
        return fail(stopped ? "write: stopped" : "write: i/o timeout");
      }
    }
    return fut.get();
  }

  void close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds deadline) override {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    ws::close_reason why(static_cast<ws::close_code>(code), beast::string_view(reason.data(), reason.size()));
    net::post(io_->ioc, [this, done, why] { ws_->async_close(why, [done](beast::error_code) { done->set_value(); }); });
    if (fut.wait_for(deadline) != std::future_status::ready) abort();
    (void)awaitAfterAbort(fut);
  }

  void abort() override {
    aborted_ = true;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    net::post(io_->ioc, [this, done] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
      done->set_value();
    });
    fut.wait_for(AbortGrace);
  }

 private:
  // Closing the socket ends every operation on it at once; one that still has not ended a moment after an
  // abort never will, and its caller stops waiting (the destructor then stops the io thread).
  static constexpr std::chrono::milliseconds AbortGrace{1000};
  template <class Future>
  bool awaitAfterAbort(Future& fut, std::chrono::milliseconds slice = std::chrono::milliseconds(50)) {
    for (;;) {
      if (fut.wait_for(slice) == std::future_status::ready) return true;
      if (!aborted_) continue;
      return fut.wait_for(AbortGrace) == std::future_status::ready;
    }
  }

 private:
  std::unique_ptr<Io> io_;
  std::unique_ptr<ws::stream<NextLayer>> ws_;  // touched only on the io thread
  net::executor_work_guard<net::io_context::executor_type> guard_;
  beast::flat_buffer readBuf_;  // touched only on the io thread
  std::atomic<bool> aborted_{false};
  std::thread thread_;
};

using Fault = std::optional<DialError>;

// Resolves and connects to the proxy or the server itself, asks the proxy for a tunnel when `tunnel` is set,
// and shakes hands with TLS for an ssl_stream, all within `deadline`.
template <class Layer>
Fault openTransport(Io& io, Layer& layer, const SocketTarget& target, const std::optional<ProxyTarget>& proxy,
                    bool tunnel, std::stop_token stop, Clock::time_point deadline) {
  auto fault = [](std::string text) { return Fault(DialError{0, std::move(text)}); };
  auto& lowest = beast::get_lowest_layer(layer);
  auto cancelSocket = [&] {
    beast::error_code ec;
    lowest.socket().close(ec);
  };

  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  tcp::resolver resolver(io.ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec;
  bool done = false;
  resolver.async_resolve(host, port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  runUntil(io, done, stop, deadline, [&] { resolver.cancel(); });
  if (ec) return fault("dial tcp " + host + ":" + port + ": " + errText(ec));

  done = false;
  lowest.expires_at(deadline);
  lowest.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  runUntil(io, done, stop, deadline, cancelSocket);
  if (ec) return fault("dial tcp " + host + ":" + port + ": " + errText(ec));

  if (proxy && tunnel) {
    http::request<http::empty_body> req{http::verb::connect, target.host + ":" + target.port, 11};
    std::string authority = target.host.find(':') != std::string::npos ? "[" + target.host + "]:" + target.port
                                                                         : target.host + ":" + target.port;
    req.target(authority);
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    done = false;
    http::async_write(lowest, req, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(io, done, stop, deadline, cancelSocket);
    if (ec) return fault("proxy connect: " + errText(ec));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body; the tunnel starts right after the header
    done = false;
    http::async_read_header(lowest, buf, parser, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(io, done, stop, deadline, cancelSocket);
    if (ec) return fault("proxy connect: " + errText(ec));
    if (parser.get().result_int() != 200)
      return fault("proxy connect: proxy answered " + std::to_string(parser.get().result_int()));
  }

  if constexpr (!std::is_same_v<Layer, beast::tcp_stream>) {
    beast::error_code addrEc;
    net::ip::make_address(target.host, addrEc);
    SSL* tls = layer.native_handle();
    if (addrEc && !SSL_set_tlsext_host_name(tls, target.host.c_str())) return fault("tls: cannot set server name");
    // The name is checked by OpenSSL's own verification rather than a callback, so that a refusal carries
    // its reason ("hostname mismatch") instead of the bare "certificate verify failed".
    X509_VERIFY_PARAM* param = SSL_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = addrEc ? X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size())
                             : X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    if (named != 1) return fault("tls: cannot set the name to verify");
    layer.set_verify_mode(ssl::verify_peer);
    done = false;
    layer.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    runUntil(io, done, stop, deadline, cancelSocket);
    if (ec) {
      const long verdict = SSL_get_verify_result(tls);
      if (verdict != X509_V_OK)
        return fault(std::string("tls handshake: certificate verify failed: ") +
                     X509_verify_cert_error_string(verdict) + " (" + target.host + ")");
      return fault("tls handshake: " + errText(ec));
    }
  }
  return std::nullopt;
}

template <class NextLayer>
std::expected<std::unique_ptr<WsConn>, DialError> dialWith(std::unique_ptr<Io> io, const SocketTarget& target,
                                                           const DialOptions& opts, std::stop_token stop) {
  auto fault = [](std::string text, int status = 0) { return std::unexpected(DialError{status, std::move(text)}); };
  const auto deadline = Clock::now() + opts.handshakeTimeout;
  std::unique_ptr<ws::stream<NextLayer>> stream;
  if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
    stream = std::make_unique<ws::stream<NextLayer>>(io->ioc);
  } else {
    stream = std::make_unique<ws::stream<NextLayer>>(io->ioc, io->tls);
  }
  auto& lowest = beast::get_lowest_layer(*stream);
  auto cancelSocket = [&] {
    beast::error_code ec;
    lowest.socket().close(ec);
  };
  if (auto f = openTransport(*io, stream->next_layer(), target, opts.proxy, true, stop, deadline))
    return std::unexpected(std::move(*f));
  beast::error_code ec;
  bool done = false;

  lowest.expires_never();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  ws::stream_base::timeout limits{};
  limits.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
  limits.idle_timeout = ws::stream_base::none();
  limits.keep_alive_pings = false;
  stream->set_option(limits);
  auto headers = opts.headers;
  stream->set_option(ws::stream_base::decorator([headers](ws::request_type& r) {
    r.set(http::field::user_agent, std::string("mavo-runner/") + model::RunnerVersion);
    for (const auto& [k, v] : headers) r.set(k, v);
  }));
  ws::response_type res;
  done = false;
  stream->async_handshake(res, target.hostHeader, target.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  runUntil(*io, done, stop, deadline, cancelSocket);
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101)
      return fault("bad handshake", static_cast<int>(res.result_int()));
    return fault(errText(ec));
  }
  stream->read_message_max(64 * 1024 * 1024);
  return std::unique_ptr<WsConn>(std::make_unique<Conn<NextLayer>>(std::move(io), std::move(stream)));
}

template <class Layer>
std::expected<HttpAnswer, DialError> postWith(Io& io, Layer& layer, const SocketTarget& target,
                                              const std::optional<ProxyTarget>& proxy, const HttpPost& post,
                                              std::stop_token stop) {
  const auto deadline = Clock::now() + post.timeout;
  // A plain request goes to an HTTP proxy in absolute form; a TLS one through a CONNECT tunnel.
  const bool viaProxy = proxy && !target.tls;
  if (auto f = openTransport(io, layer, target, proxy, target.tls, stop, deadline)) return std::unexpected(*f);
  auto& lowest = beast::get_lowest_layer(layer);
  auto cancelSocket = [&] {
    beast::error_code ec;
    lowest.socket().close(ec);
  };

  http::request<http::string_body> req{http::verb::post,
                                       viaProxy ? "http://" + target.hostHeader + target.target : target.target, 11};
  req.set(http::field::host, target.hostHeader);
  req.set(http::field::user_agent, std::string("mavo-runner/") + model::RunnerVersion);
  req.set(http::field::content_type, post.contentType);
  req.set(http::field::connection, "close");
  if (viaProxy && !proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
  req.body() = post.body;
  req.prepare_payload();
  beast::error_code ec;
  bool done = false;
  http::async_write(layer, req, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  runUntil(io, done, stop, deadline, cancelSocket);
  if (ec) return std::unexpected(DialError{0, errText(ec)});

  // The body is read in pieces so that only the first maxBody bytes are ever held.
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  done = false;
  http::async_read_header(layer, buf, parser, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  runUntil(io, done, stop, deadline, cancelSocket);
  if (ec) return std::unexpected(DialError{0, errText(ec)});
  HttpAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    if (answer.body.size() >= post.maxBody) {
      answer.capped = true;
      break;
    }
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    done = false;
    http::async_read(layer, buf, parser, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(io, done, stop, deadline, cancelSocket);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return std::unexpected(DialError{answer.status, errText(ec)});
    std::size_t got = chunk.size() - parser.get().body().size;
    answer.body.append(chunk.data(), std::min(got, post.maxBody - answer.body.size()));
  }
  return answer;
}

// OpenSSL's own default (SSL_CERT_FILE, SSL_CERT_DIR, else its build's directory), and, when the environment
// names none, the bundles the common distributions keep: the self-contained runner carries Debian's default
// directory, which other systems lack.
void loadTrustRoots(ssl::context& tls) {
  tls.set_default_verify_paths();
  if (std::getenv("SSL_CERT_FILE") || std::getenv("SSL_CERT_DIR")) return;
  static constexpr const char* bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7+
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  for (const char* path : bundles) {
    if (::access(path, R_OK) != 0) continue;
    beast::error_code ec;
    tls.load_verify_file(path, ec);
    if (!ec) return;
  }
}

}  // namespace

std::expected<HttpAnswer, DialError> postHttp(const HttpPost& post, std::stop_token stop) {
  auto target = parseHttpURL(post.url);
  if (!target) return std::unexpected(DialError{0, target.error().text});
  auto proxy = proxyFor(*target);
  if (!proxy) return std::unexpected(DialError{0, proxy.error().text});
  Io io;
  try {
    if (!target->tls) {
      beast::tcp_stream stream(io.ioc);
      return postWith(io, stream, *target, *proxy, post, stop);
    }
    loadTrustRoots(io.tls);
    beast::ssl_stream<beast::tcp_stream> stream(io.ioc, io.tls);
    return postWith(io, stream, *target, *proxy, post, stop);
  } catch (const std::exception& e) {
    return std::unexpected(DialError{0, e.what()});
  }
}

std::expected<std::unique_ptr<WsConn>, DialError> dialWebSocket(const DialOptions& opts, std::stop_token stop) {
  auto target = parseSocketURL(opts.url);
  if (!target) return std::unexpected(DialError{0, target.error().text});
  auto io = std::make_unique<Io>();
  try {
    if (!target->tls) return dialWith<beast::tcp_stream>(std::move(io), *target, opts, stop);
    loadTrustRoots(io->tls);
    return dialWith<beast::ssl_stream<beast::tcp_stream>>(std::move(io), *target, opts, stop);
  } catch (const std::exception& e) {
    return std::unexpected(DialError{0, e.what()});
  }
}

}  // namespace mavo::daemon
