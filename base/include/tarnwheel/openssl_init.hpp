// How the program sets OpenSSL up. init() runs once, first thing in main:
// no error strings (nothing here prints them) and no clean-up at exit (the
// process is ending, and every block the library frees is wiped as it goes).
// What only TLS needs waits for the first TLS context: libssl's own set-up,
// which registers every cipher and digest by name, and the system
// configuration (openssl.cnf, with the machine's crypto policy). A command
// that never connects, identity status above all, spends neither.
#pragma once

namespace tarnwheel::openssl {

// Call right after wipe_openssl_frees() and before any other use of OpenSSL.
// False when the library refused; it then initialises itself on first use,
// configuration included, as it would without this call.
[[nodiscard]] bool init() noexcept;

// The rest of the set-up before a TLS context is made, once per process:
// libssl without its error strings, then the system configuration. Does
// nothing where init() did not run, as OpenSSL then configures itself on
// first use. False when either fails: a context made without the machine's
// policy would not be the one the machine asks for.
[[nodiscard]] bool prepare_tls() noexcept;

}  // namespace tarnwheel::openssl
