# The enrollment and relay origins and the two trust roots are fixed when the
# program is built; the binary reads no configuration at run time.
set(TARNWHEEL_ENROLL_URL "https://enroll.tarnwheel.example" CACHE STRING
    "Enrollment service origin (https, host, optional port, no path)")
set(TARNWHEEL_RELAY_URL "https://relay.tarnwheel.example" CACHE STRING
    "Relay origin (https, host, optional port, no path)")
set(TARNWHEEL_CLIENT_ROOT_CA "${PROJECT_SOURCE_DIR}/certs/client-root-ca.pem" CACHE FILEPATH
    "PEM root certificate of the client-certificate authority")
set(TARNWHEEL_RELAY_ROOT_CA "${PROJECT_SOURCE_DIR}/certs/relay-root-ca.pem" CACHE FILEPATH
    "PEM root certificate the relay's server certificate chains to")

function(tarnwheel_check_origin name)
  set(value "${${name}}")
  set(host "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])")
  if(NOT value MATCHES "^https://${host}(:([0-9]+))?$")
    message(FATAL_ERROR "${name} must be an https origin such as https://host or https://host:8443 "
                        "(no path, no trailing slash); got '${value}'")
  endif()
  if(DEFINED CMAKE_MATCH_7 AND NOT CMAKE_MATCH_7 STREQUAL "")
    if(CMAKE_MATCH_7 LESS 1 OR CMAKE_MATCH_7 GREATER 65535 OR CMAKE_MATCH_7 MATCHES "^0")
      message(FATAL_ERROR "${name} has a port outside 1-65535: '${value}'")
    endif()
  endif()
endfunction()

function(tarnwheel_read_root name out)
  set(path "${${name}}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${name}: no such file '${path}'")
  endif()
  file(READ "${path}" pem)
  if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----")
    message(FATAL_ERROR "${name}: '${path}' holds no PEM certificate")
  endif()
  if(pem MATCHES "\\)pem\"")
    message(FATAL_ERROR "${name}: '${path}' cannot be embedded")
  endif()
  set(${out} "${pem}" PARENT_SCOPE)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
endfunction()

tarnwheel_check_origin(TARNWHEEL_ENROLL_URL)
tarnwheel_check_origin(TARNWHEEL_RELAY_URL)
tarnwheel_read_root(TARNWHEEL_CLIENT_ROOT_CA TARNWHEEL_CLIENT_ROOT_CA_PEM)
tarnwheel_read_root(TARNWHEEL_RELAY_ROOT_CA TARNWHEEL_RELAY_ROOT_CA_PEM)

# The values reach one source file, so the objects of every other file are the
# same whatever the origins and roots; a compiler cache then serves them to
# the development stack's build as well.
configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in"
               "${PROJECT_BINARY_DIR}/generated/build_settings.cpp" @ONLY)
add_library(tarnwheel_build_settings STATIC "${PROJECT_BINARY_DIR}/generated/build_settings.cpp")
target_include_directories(tarnwheel_build_settings PUBLIC "${PROJECT_SOURCE_DIR}/base/include")
