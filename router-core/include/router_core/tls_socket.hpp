// TLS run by OpenSSL straight on a non-blocking socket.
//
// OpenSSL reads and writes the socket itself: no memory BIOs and no copies
// between them, and a read or write the socket can take at once is made at
// once, without a round through the event loop. Only when the TLS layer has
// to wait for the socket does a coroutine wait, for exactly what it needs.
//
// The socket is driven with Beast's synchronous algorithms over Attempt,
// which never blocks: what cannot go at once fails with would_block, and
// drive() waits and tries again. One read and one write may be under way at
// once (an upload beside the wait for the response's head).
//
// Errors read as Asio's SSL stream reports them, which the transport's
// reading of alerts relies on: a TLS error is OpenSSL's packed error in
// Asio's SSL category, a close_notify is eof, and a connection that ends
// without one is stream_truncated.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "tarnwheel/async.hpp"
#include "tarnwheel/openssl.hpp"

namespace router_core::tls {

class TlsSocket {
 public:
  // What a would_block waits for.
  using Want = boost::asio::socket_base::wait_type;

  // The face Beast's synchronous algorithms drive (a SyncReadStream and a
  // SyncWriteStream that never blocks); see drive().
  class Attempt {
   public:
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
      return socket_.read(first_nonempty<boost::asio::mutable_buffer>(buffers), ec, want_);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
      return socket_.write(buffers, ec, want_);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
      return or_throw([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
      return or_throw([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
    }

   private:
    friend class TlsSocket;
    Attempt(TlsSocket& socket, Want& want) noexcept : socket_(socket), want_(want) {}

    template <class F>
    static std::size_t or_throw(F f) {
      boost::system::error_code ec;
      const std::size_t n = f(ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }

    TlsSocket& socket_;
    Want& want_;
  };

  // Takes a connected socket and ssl, the connection's own, not yet
  // handshaken (nothing when SSL_new failed). Fails when the socket cannot
  // be made non-blocking or OpenSSL cannot take it.
  [[nodiscard]] static std::expected<TlsSocket, boost::system::error_code> make(boost::asio::ip::tcp::socket socket,
                                                                                tarnwheel::openssl::ssl_ptr ssl);
  TlsSocket(TlsSocket&& other) noexcept = default;
  TlsSocket& operator=(TlsSocket&& other) noexcept = default;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket() = default;

  [[nodiscard]] SSL* native_handle() const noexcept { return ssl_.get(); }
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // The client's side of the handshake.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> handshake();

  // Whether our certificate has been put to the peer: its message went out,
  // or the handshake finished (a resumed session stands for the certificate
  // it was made with). Only then can an alert be the peer's word on it; one
  // before (in place of the server's hello, say) may come from anyone on
  // the path.
  [[nodiscard]] bool certificate_presented() const noexcept;

  // Runs attempt(Attempt&, error_code&) until it ends in something other
  // than would_block, waiting between tries for what the TLS layer asked
  // for. An attempt must be safe to repeat after would_block: Beast's
  // algorithms are, as their parser or serializer keeps its place.
  template <class F>
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> drive(F attempt) {
    return tarnwheel::async::retry_when_ready(socket_, [this, attempt = std::move(attempt)](
                                                           boost::system::error_code& ec) mutable {
      Want want = boost::asio::socket_base::wait_read;
      Attempt face(*this, want);
      attempt(face, ec);
      return want;
    });
  }

  // One read into buffer: what came, or the error.
  [[nodiscard]] boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);

  // Ends our direction only: close_notify, then the socket's sending side, so
  // the peer reads its end of data while it may still send; reading goes on
  // until its own close_notify (eof). A second call does nothing.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> shutdown();

 private:
  template <class Buffer, class Buffers>
  static Buffer first_nonempty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  template <class ConstBuffers>
  std::size_t write(const ConstBuffers& buffers, boost::system::error_code& ec, Want& want) {
    // A head comes as many small pieces; each write of its own would be a
    // record of its own, so small sequences go out as one.
    const auto first = first_nonempty<boost::asio::const_buffer>(buffers);
    if (first.size() >= coalesce_limit || first.size() == boost::asio::buffer_size(buffers))
      return write_one(first, ec, want);
    char flat[coalesce_limit];
    const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(flat), buffers);
    return write_one(boost::asio::const_buffer(flat, size), ec, want);
  }

  TlsSocket(boost::asio::ip::tcp::socket socket, tarnwheel::openssl::ssl_ptr ssl) noexcept
      : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  void handshake_step(boost::system::error_code& ec, Want& want);
  void shutdown_step(boost::system::error_code& ec, Want& want);
  std::size_t read(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, Want& want);
  std::size_t write_one(boost::asio::const_buffer buffer, boost::system::error_code& ec, Want& want);
  [[nodiscard]] boost::system::error_code failure(int result, Want& want) const;

  static constexpr std::size_t coalesce_limit = 16 * 1024;

  boost::asio::ip::tcp::socket socket_;
  tarnwheel::openssl::ssl_ptr ssl_;
};

}  // namespace router_core::tls
