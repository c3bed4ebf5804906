# The load script (load.sh): sessions held at once and sessions ended in every way,
# PLIX and relay together, with the clients of the PLIX and relay tests.
if(TARGET relay_test_client)
  add_executable(load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
  target_link_libraries(load_bench PRIVATE brix_test_tls relay_test_client Threads::Threads)
  add_dependencies(load_bench brixd sesim bench_apdu_pcsc)
endif()
