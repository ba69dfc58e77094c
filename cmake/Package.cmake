# The Debian package: `cpack -G DEB` in a release build, or scripts/package-check,
# which also runs lintian and installs it. Only the default install component
# goes in: tests, benchmarks, fuzzers and the devstack stay out.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwheel-router)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TARNWHEEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "authenticated local path to the tarnwheel relay")
set(CPACK_PACKAGE_DESCRIPTION
    "tarnwheel-router enrolls this machine as a device of its user with the
enrollment service and keeps the device's short-lived X.509 client
certificate renewed. While `tarnwheel-router serve` runs, programs on this
machine send plain HTTP/1.1 to 127.0.0.1:19099 and the router forwards
each request to the relay over mutual TLS, presenting that certificate, so
the programs never hold a credential.
.
The package contains the program, its manual page, bash completion and a
systemd user service that runs the router, with a socket unit. Enable the
socket (systemctl --user enable --now tarnwheel-router.socket): the user's
service manager then holds 127.0.0.1:19099, starts the router at the first
connection and hands it the socket, so a restart of the router refuses no
connection. The service alone binds the address itself.")

# Debian installs into /usr. The unit is written at install time with the
# prefix it sees, so CPack must install through DESTDIR with the real prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNWHEEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries the binary needs (libc, OpenSSL), so the
# dependencies follow the build rather than a list kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(TARNWHEEL_DPKG dpkg)
if(TARNWHEEL_DPKG)
  execute_process(COMMAND "${TARNWHEEL_DPKG}" --print-architecture OUTPUT_VARIABLE architecture
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${architecture}")
endif()

include(CPack)
