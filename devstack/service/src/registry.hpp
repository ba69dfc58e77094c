// The enrollment service's and the relay's memory: login transactions,
// issued certificates, renewal operations and revocations, and the handling
// of every device request against them. Everything here runs on the one
// event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "devstack/ca.hpp"
#include "http.hpp"
#include "router_identity/transport.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/openssl.hpp"

namespace devstack::service::detail {

inline constexpr std::int64_t login_lifetime_seconds = 600;
inline constexpr std::int64_t poll_interval_seconds = 5;
// Beyond this many logins the service answers ENROLL_CAPACITY_REACHED.
inline constexpr std::size_t max_transactions = 10000;

struct Settings {
  bool auto_approve = false;
  std::int64_t leaf_validity_seconds = 0;
  std::string organization_id = "devstack-org";
  std::string user_id = "devstack-user";
  std::int64_t policy_epoch = 1;
};

enum class LoginStatus : std::uint8_t { Pending, Approved, Denied, Expired, Cancelled, Issued };

class Registry {
 public:
  using Clock = std::function<std::int64_t()>;

  // origins: the texts devices were built with; they appear in the approval
  // address and in the signed texts.
  Registry(const ca::Authority& authority, router_identity::client::Origins origins, Settings settings, Clock clock);

  // Enrollment service.
  [[nodiscard]] Answer start(std::string_view body);
  [[nodiscard]] Answer poll(std::string_view body, ca::Defect defect);
  [[nodiscard]] Answer cancel(std::string_view body);
  [[nodiscard]] Answer recover(std::string_view body);
  [[nodiscard]] Answer revoke(std::string_view body);
  // The approval page a user opens, and its two buttons.
  [[nodiscard]] Answer verify_page(std::string_view transaction);
  [[nodiscard]] Answer verify_decision(std::string_view transaction, bool approve);

  // Relay: peer is the client leaf the TLS layer verified.
  [[nodiscard]] Answer renew(std::string_view body, const X509& peer, ca::Defect defect);
  [[nodiscard]] Answer echo(const Incoming& request);
  // Consulted during the relay's handshake.
  [[nodiscard]] bool is_revoked(const X509& leaf) const;

  // Control.
  [[nodiscard]] bool approve(std::string_view transaction);
  std::size_t approve_all();
  [[nodiscard]] bool deny(std::string_view transaction);
  [[nodiscard]] bool expire(std::string_view transaction);
  [[nodiscard]] bool revoke_serial(std::string_view serial);
  void count(std::string_view route);
  [[nodiscard]] Settings& settings() noexcept { return settings_; }
  [[nodiscard]] boost::json::value summary() const;

 private:
  struct Transaction {
    std::string id;
    std::string short_code;
    std::string challenge;
    std::string device_id;
    std::string csr_pem;
    std::string spki_digest;
    std::int64_t created_at = 0;
    LoginStatus status = LoginStatus::Pending;
    std::optional<std::string> serial;  // once issued
  };
  struct Certificate {
    ca::IssuedCertificate record;
    tarnwheel::openssl::evp_pkey_ptr public_key;
    std::optional<std::string> operation_id;  // set when a renewal issued it
    bool revoked = false;
  };
  struct Operation {
    std::string old_serial;
    std::string new_spki_digest;
    std::string new_serial;
  };
  [[nodiscard]] Transaction* find_transaction(std::string_view id);
  [[nodiscard]] bool proof_holds(const Transaction& t, std::string_view verifier) const;
  void refresh(Transaction& t) const;
  [[nodiscard]] bool settle(std::string_view transaction, LoginStatus to);
  [[nodiscard]] std::optional<Answer> issue_for(Transaction& t, ca::Defect defect);
  [[nodiscard]] Certificate* find_certificate(std::string_view issuer_id, std::string_view serial);
  void remember(ca::IssuedCertificate record, std::optional<std::string> operation_id);
  void mark_revoked(Certificate& certificate);
  [[nodiscard]] std::optional<ca::Identity> identity_for(const X509& peer);

  const ca::Authority& authority_;
  router_identity::client::Origins origins_;
  Settings settings_;
  Clock clock_;
  std::string issuer_id_;
  std::map<std::string, Transaction, std::less<>> transactions_;
  std::map<std::string, Certificate, std::less<>> certificates_;  // by serial
  std::map<std::string, Operation, std::less<>> operations_;
  std::vector<std::string> revoked_serials_;
  std::vector<std::string> cancelled_transactions_;
  std::map<std::string, std::uint64_t, std::less<>> requests_;
};

}  // namespace devstack::service::detail
