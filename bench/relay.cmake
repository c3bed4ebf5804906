# The relay benchmark (relay.sh): a TLS connection and one echo through brixd's relay
# next to the same TLS application over plain TCP, with the relay tests' client.
if(TARGET relay_test_client)
  add_executable(relay_bench ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
  target_link_libraries(relay_bench PRIVATE relay_test_client PkgConfig::PCSC)
  add_dependencies(relay_bench brixd sesim)
endif()
# The PC/SC calls of the relay's power-on path, each timed (relay.sh).
add_executable(bench_power_pcsc ${CMAKE_CURRENT_LIST_DIR}/power_path.cpp)
target_link_libraries(bench_power_pcsc PRIVATE PkgConfig::PCSC)
