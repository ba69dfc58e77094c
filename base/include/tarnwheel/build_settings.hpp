// What the program is built with: its version, and the enrollment and relay
// origins and trust roots chosen when it is configured. The values live in
// one generated source file, so a build with other origins and roots (the
// development stack's) differs from this one in that file only.
#pragma once

#include <string_view>

namespace tarnwheel::build {

extern const std::string_view version;
extern const std::string_view commit;
extern const std::string_view deployment_id;
extern const std::string_view target;
extern const std::string_view management_protocol_version;
extern const std::string_view upstream_auth;
extern const std::string_view auth_protocol_version;

extern const std::string_view enroll_url;
extern const std::string_view relay_url;
extern const std::string_view client_root_ca_pem;
extern const std::string_view relay_root_ca_pem;

}  // namespace tarnwheel::build
