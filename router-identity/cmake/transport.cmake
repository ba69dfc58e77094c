# The enrollment transport: HTTPS to the enrollment service and the relay,
# answer classification and the signed requests.
set(_transport_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(router_identity_transport ${_transport_dir}/src/transport.cpp ${_transport_dir}/src/https_backend.cpp)
target_link_libraries(router_identity_transport
                      PUBLIC router_identity_base router_identity_store router_identity_crypto Boost::headers
                             OpenSSL::SSL Threads::Threads
                      PRIVATE tarnwheel_build_settings Boost::url)

tarnwheel_test(transport_test SOURCES ${_transport_dir}/tests/transport_test.cpp
               LIBS router_identity_transport tarnwheel_build_settings OpenSSL::SSL)
