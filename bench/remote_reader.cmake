# The remote-reader benchmark (remote_reader.sh): one APDU loop, linked against
# pcsc-lite and against the virtual reader library (the two export the same names, so
# never both at once).
add_executable(bench_apdu_pcsc ${CMAKE_CURRENT_LIST_DIR}/apdu_loop.cpp)
target_link_libraries(bench_apdu_pcsc PRIVATE PkgConfig::PCSC)

if(TARGET vreader)
  add_executable(bench_apdu_vreader ${CMAKE_CURRENT_LIST_DIR}/apdu_loop.cpp)
  target_compile_definitions(bench_apdu_vreader PRIVATE BENCH_VREADER=1)
  target_link_libraries(bench_apdu_vreader PRIVATE vreader)
endif()
