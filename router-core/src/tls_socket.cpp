#include "router_core/tls_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace router_core::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has closed; this one sends with MSG_NOSIGNAL. The
// descriptor is the TlsSocket's and stays its own.
[[nodiscard]] int descriptor(BIO* bio) noexcept {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bio_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::recv(descriptor(bio), out, static_cast<std::size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int bio_write(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::send(descriptor(bio), in, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF:  // OpenSSL tells a peer that vanished from one that sent close_notify by this
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* /*bio*/) { return 1; }

// Before each call whose failure reads errno: a stale EAGAIN left by an
// earlier call would turn a failure into a retry.
void clear_errors() noexcept {
  ERR_clear_error();
  errno = 0;
}

[[nodiscard]] int certificate_sent_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Marks the connection once our Certificate message has been written.
void note_certificate(int write_p, int /*version*/, int content_type, const void* buf, std::size_t len, SSL* ssl,
                      void* /*arg*/) {
  if (write_p == 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (*static_cast<const unsigned char*>(buf) != SSL3_MT_CERTIFICATE) return;
  SSL_set_ex_data(ssl, certificate_sent_index(), ssl);
}

// Nothing when OpenSSL could not make it.
[[nodiscard]] const BIO_METHOD* socket_method() {
  static const BIO_METHOD* const method = []() -> BIO_METHOD* {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tls socket");
    if (made == nullptr) return nullptr;
    if (BIO_meth_set_read(made, bio_read) != 1 || BIO_meth_set_write(made, bio_write) != 1 ||
        BIO_meth_set_ctrl(made, bio_ctrl) != 1 || BIO_meth_set_create(made, bio_create) != 1 ||
        BIO_meth_set_destroy(made, bio_destroy) != 1) {
      BIO_meth_free(made);
      return nullptr;
    }
    return made;
  }();
  return method;
}

}  // namespace

std::expected<TlsSocket, error_code> TlsSocket::make(asio::ip::tcp::socket socket, tarnwheel::openssl::ssl_ptr ssl) {
  if (!ssl) return std::unexpected(error_code(asio::error::no_memory));
  // A dialled socket is non-blocking already; setting it again costs a call.
  error_code ec;
  if (!socket.non_blocking()) (void)socket.non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  const BIO_METHOD* method = socket_method();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return std::unexpected(error_code(asio::error::no_memory));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whatever the socket holds in one read, not a record's header and then its body.
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_connect_state(ssl.get());
  SSL_set_msg_callback(ssl.get(), note_certificate);
  return TlsSocket(std::move(socket), std::move(ssl));
}

bool TlsSocket::certificate_presented() const noexcept {
  return SSL_is_init_finished(ssl_.get()) == 1 || SSL_get_ex_data(ssl_.get(), certificate_sent_index()) != nullptr;
}

asio::awaitable<error_code> TlsSocket::handshake() {
  return drive([](Attempt& attempt, error_code& ec) { attempt.socket_.handshake_step(ec, attempt.want_); });
}

void TlsSocket::handshake_step(error_code& ec, Want& want) {
  ec = {};
  clear_errors();
  const int result = SSL_do_handshake(ssl_.get());
  if (result != 1) {
    ec = failure(result, want);
    return;
  }
  // Our certificate, if asked for, is out by now; records need no more looking at.
  SSL_set_msg_callback(ssl_.get(), nullptr);
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsSocket::read_some(asio::mutable_buffer buffer) {
  std::size_t n = 0;
  const auto ec = co_await drive([&](Attempt& attempt, error_code& failed) { n = attempt.read_some(buffer, failed); });
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> TlsSocket::shutdown() {
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) co_return error_code();
  auto ec = co_await drive(
      [](Attempt& attempt, error_code& failed) { attempt.socket_.shutdown_step(failed, attempt.want_); });
  if (!ec) (void)socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void TlsSocket::shutdown_step(error_code& ec, Want& want) {
  ec = {};
  clear_errors();
  // 0: our close_notify is out and the peer's has not come; 1: both are done.
  const int result = SSL_shutdown(ssl_.get());
  if (result < 0) ec = failure(result, want);
}

std::size_t TlsSocket::read(asio::mutable_buffer buffer, error_code& ec, Want& want) {
  ec = {};
  if (buffer.size() == 0) return 0;
  clear_errors();
  std::size_t n = 0;
  if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n) == 1) return n;
  ec = failure(0, want);
  return 0;
}

std::size_t TlsSocket::write_one(asio::const_buffer buffer, error_code& ec, Want& want) {
  ec = {};
  if (buffer.size() == 0) return 0;
  clear_errors();
  std::size_t n = 0;
  if (SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n) == 1) return n;
  ec = failure(0, want);
  return 0;
}

error_code TlsSocket::failure(int result, Want& want) const {
  const int saved_errno = errno;
  const int kind = SSL_get_error(ssl_.get(), result);
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  // Asio's SSL category holds the packed error in an int; OpenSSL's fit. A
  // failure must never read as success, or a caller's loop would spin.
  const auto tls_error = [&] {
    if (queued == 0) return error_code(asio::ssl::error::unexpected_result);
    return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  };
  switch (kind) {
    case SSL_ERROR_WANT_READ: want = asio::socket_base::wait_read; return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE: want = asio::socket_base::wait_write; return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (queued != 0) return tls_error();
      if (saved_errno != 0) return error_code(saved_errno, boost::system::system_category());
      return asio::ssl::error::stream_truncated;
    case SSL_ERROR_SSL:
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      return tls_error();
    default: return asio::ssl::error::unexpected_result;
  }
}

}  // namespace router_core::tls
