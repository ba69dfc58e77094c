# Private directories, the inter-process lock, atomic replacement and bounded reads.
add_library(router_identity_platform ${CMAKE_CURRENT_SOURCE_DIR}/src/platform.cpp)
target_link_libraries(router_identity_platform PUBLIC router_identity_base)

# The lock test waits out one full 5-second lock timeout.
tarnwheel_test(platform_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform_test.cpp
               LIBS router_identity_platform)
