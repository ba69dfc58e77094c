#include "router_core/tls.hpp"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace router_core::tls {

bool peer_certificate_rejected(const boost::system::error_code& ec) noexcept {
  if (ec.category() != boost::asio::error::get_ssl_category()) return false;
  // Asio stores the queue's unsigned long as an int; OpenSSL codes fit in 32 bits.
  const auto packed = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  if (ERR_GET_LIB(packed) != ERR_LIB_SSL) return false;
  // OpenSSL reports a received alert as its description plus this offset.
  const int reason = ERR_GET_REASON(packed);
  if (reason < SSL_AD_REASON_OFFSET || reason > SSL_AD_REASON_OFFSET + 255) return false;
  return is_rejection_alert(static_cast<std::uint8_t>(reason - SSL_AD_REASON_OFFSET));
}

}  // namespace router_core::tls
