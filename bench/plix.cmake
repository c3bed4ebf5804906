# The PLIX benchmark (plix.sh): one session, 100 concurrent sessions and the memory of
# 500 idle sessions of brixd, next to a bare TLS echo of the same sizes.
add_executable(plix_bench ${CMAKE_CURRENT_LIST_DIR}/plix_bench.cpp)
target_link_libraries(plix_bench PRIVATE brix_test_tls brix_test_base brix_platform Threads::Threads)
add_dependencies(plix_bench brixd)
