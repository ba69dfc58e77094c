# The identity state document and the store's locked transactions.
set(_store_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(router_identity_store ${_store_dir}/src/state.cpp ${_store_dir}/src/store.cpp)
target_link_libraries(router_identity_store PUBLIC router_identity_base router_identity_platform
                                                   router_identity_crypto
                                            PRIVATE tarnwheel_build_settings)

# The tests take their certificates from the development authority and fork
# a second process for the concurrency case.
tarnwheel_test(state_test SOURCES ${_store_dir}/tests/state_test.cpp
               LIBS router_identity_store devstack_ca tarnwheel_build_settings)
tarnwheel_test(store_test SOURCES ${_store_dir}/tests/store_test.cpp
               LIBS router_identity_store devstack_ca tarnwheel_build_settings)

if(TARNWHEEL_BUILD_BENCHMARKS)
  add_executable(store_bench ${_store_dir}/bench/store_bench.cpp)
  target_link_libraries(store_bench PRIVATE router_identity_store devstack_ca benchmark::benchmark)
endif()

# libFuzzer targets. clang instruments natively (-fsanitize=fuzzer); g++ has
# no such mode, so there the code is built with basic-block and comparison
# tracing and a small runtime turns the block callbacks into libFuzzer's
# extra counters. Only the identity libraries the targets exercise are
# instrumented; sanitizers come from CMAKE_CXX_FLAGS (see scripts/fuzz).
if(TARNWHEEL_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_fuzz_cover -fsanitize=fuzzer-no-link)
    set(_fuzz_link -fsanitize=fuzzer)
    set(_fuzz_runtime "")
  else()
    set(_fuzz_cover -fsanitize-coverage=trace-pc,trace-cmp)
    execute_process(COMMAND clang++-14 -print-file-name=libclang_rt.fuzzer-x86_64.a
                    OUTPUT_VARIABLE _libfuzzer OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND clang++-14 -print-runtime-dir OUTPUT_VARIABLE _rtdir
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${_libfuzzer}")
      set(_libfuzzer "${_rtdir}/libclang_rt.fuzzer-x86_64.a")
    endif()
    if(NOT EXISTS "${_libfuzzer}")
      message(FATAL_ERROR "libFuzzer runtime not found (install libclang-rt-14-dev)")
    endif()
    # libFuzzer defines a trace-pc callback that only refuses to run; ours
    # must win, so the copy linked here has that symbol weakened.
    set(_weak_libfuzzer ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer-weak-trace-pc.a)
    add_custom_command(OUTPUT ${_weak_libfuzzer}
                       COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${_libfuzzer}
                               ${_weak_libfuzzer}
                       DEPENDS ${_libfuzzer} VERBATIM)
    add_custom_target(store_fuzz_libfuzzer DEPENDS ${_weak_libfuzzer})
    add_library(store_fuzz_runtime STATIC ${_store_dir}/fuzz/gcc_coverage.cpp)
    add_dependencies(store_fuzz_runtime store_fuzz_libfuzzer)
    target_link_libraries(store_fuzz_runtime PUBLIC ${_weak_libfuzzer})
    set(_fuzz_link "")
    set(_fuzz_runtime store_fuzz_runtime)
  endif()

  # Writes the seed corpora; instrumented like everything else, so it links the runtime too.
  add_executable(store_fuzz_seeds ${_store_dir}/fuzz/seeds.cpp)
  target_link_libraries(store_fuzz_seeds PRIVATE router_identity_store devstack_ca tarnwheel_build_settings
                                                 ${_fuzz_runtime})
  if(_fuzz_link)
    target_link_options(store_fuzz_seeds PRIVATE -fsanitize=fuzzer-no-link)
  endif()

  foreach(lib router_identity_base router_identity_wire router_identity_platform router_identity_crypto
              router_identity_store)
    if(TARGET ${lib})
      get_target_property(_type ${lib} TYPE)
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${lib} PRIVATE ${_fuzz_cover})
      endif()
    endif()
  endforeach()

  function(store_fuzz_target name source)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${_fuzz_cover})
    target_link_libraries(${name} PRIVATE router_identity_store tarnwheel_build_settings ${_fuzz_runtime})
    target_link_options(${name} PRIVATE ${_fuzz_link})
  endfunction()

  store_fuzz_target(state_fuzz ${_store_dir}/fuzz/state_fuzz.cpp)
  foreach(record native_started native_result issued_certificate identity device_revoke_result)
    store_fuzz_target(${record}_fuzz ${_store_dir}/fuzz/wire_fuzz.cpp)
    target_compile_definitions(${record}_fuzz PRIVATE FUZZ_RECORD_${record})
  endforeach()
endif()
