# Device key, certificate trust and the small encoders, on OpenSSL 3.
add_library(router_identity_crypto src/crypto.cpp src/trust.cpp)
target_link_libraries(router_identity_crypto PUBLIC router_identity_base router_identity_wire OpenSSL::Crypto
                                             PRIVATE Boost::headers)

tarnwheel_test(crypto_test SOURCES tests/crypto_test.cpp LIBS router_identity_crypto tarnwheel_build_settings)
