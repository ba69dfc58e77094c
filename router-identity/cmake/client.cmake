# The enrollment client flows: login, status, renewal, logout, the
# deactivation queues and the maintenance loop of serve.
set(_client_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(router_identity_client ${_client_dir}/src/client.cpp ${_client_dir}/src/login.cpp
                                   ${_client_dir}/src/maintenance.cpp)
target_link_libraries(router_identity_client PUBLIC router_identity_transport router_identity_store
                                                    Threads::Threads OpenSSL::Crypto)

# The flows run against a scripted fake service on a real store in a
# temporary directory, with certificates from the development authority.
tarnwheel_test(client_test SOURCES ${_client_dir}/tests/client_test.cpp
               LIBS router_identity_client devstack_ca tarnwheel_build_settings)
