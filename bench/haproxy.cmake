# The HAProxy benchmark (haproxy.sh): a relay connection through HAProxy, routed by
# server name, next to the same connection straight to brixd's relay.
if(TARGET relay_test_client)
  add_executable(haproxy_bench ${CMAKE_CURRENT_LIST_DIR}/haproxy_bench.cpp)
  target_link_libraries(haproxy_bench PRIVATE relay_test_client)
  add_dependencies(haproxy_bench brixd sesim)
endif()
