# Enrollment wire records: header-only on top of the strict JSON layer.
add_library(router_identity_wire INTERFACE)
target_link_libraries(router_identity_wire INTERFACE router_identity_base)

tarnwheel_test(wire_test SOURCES tests/wire_test.cpp LIBS router_identity_wire)
