# brix_test(NAME SOURCES ... LIBS ...
#           [PROGRAMS DEF=target ...]      DEF="path of target's file", built first
#           [PROGRAM_DIRS DEF=target ...]  DEF="folder of target's file", built first
#           [DEFINITIONS ...] [DEPENDS target ...]
#           [PREFIX text] [TIMEOUT seconds] [PCSCD] [LABELS label ...]
#           [TSAN | TSAN_SUITES suite ...])
#
# A GoogleTest program whose tests ctest finds by listing them. PCSCD: its tests take
# the machine's pcscd and run one at a time with the other pcscd tests. TSAN: its
# tests carry the label tsan, the set run.sh runs under ThreadSanitizer; TSAN_SUITES:
# only the tests of these suites do, and ctest says so loudly when one of them has no
# test left (a renamed suite would leave the set otherwise).
include(GoogleTest)

function(brix_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "PCSCD;TSAN" "PREFIX;TIMEOUT"
                        "SOURCES;LIBS;PROGRAMS;PROGRAM_DIRS;DEFINITIONS;DEPENDS;LABELS;TSAN_SUITES")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  foreach(kind PROGRAMS PROGRAM_DIRS)
    foreach(entry IN LISTS T_${kind})
      string(FIND "${entry}" "=" at)
      string(SUBSTRING "${entry}" 0 ${at} def)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${entry}" ${at} -1 program)
      if(kind STREQUAL "PROGRAMS")
        target_compile_definitions(${name} PRIVATE ${def}="$<TARGET_FILE:${program}>")
      else()
        target_compile_definitions(${name} PRIVATE ${def}="$<TARGET_FILE_DIR:${program}>")
      endif()
      add_dependencies(${name} ${program})
    endforeach()
  endforeach()
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()

  set(args DISCOVERY_TIMEOUT 30 TEST_LIST ${name}_TESTS)
  if(T_PREFIX)
    list(APPEND args TEST_PREFIX "${T_PREFIX}")
  endif()
  set(properties)
  if(T_PCSCD)
    list(APPEND properties RESOURCE_LOCK pcscd)
  endif()
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(properties)
    list(APPEND args PROPERTIES ${properties})
  endif()
  gtest_discover_tests(${name} ${args})

  # The labels, set once the tests are known: after the file that lists them.
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT labels AND NOT T_TSAN_SUITES)
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(text "if(DEFINED ${name}_TESTS)\n")
  if(labels)
    string(APPEND text "  foreach(t IN LISTS ${name}_TESTS)\n"
                       "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
                       "  endforeach()\n")
  endif()
  set(suite_labels ${labels} tsan)
  foreach(suite IN LISTS T_TSAN_SUITES)
    string(REPLACE "." "[.]" pattern "^${T_PREFIX}${suite}")
    string(APPEND pattern "[.]")
    string(APPEND text "  set(found FALSE)\n"
                       "  foreach(t IN LISTS ${name}_TESTS)\n"
                       "    if(t MATCHES \"${pattern}\")\n"
                       "      set(found TRUE)\n"
                       "      set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${suite_labels}\")\n"
                       "    endif()\n"
                       "  endforeach()\n"
                       "  if(NOT found)\n"
                       "    message(SEND_ERROR \"${name}: no test of the suite ${suite}, which runs under ThreadSanitizer "
                       "(TSAN_SUITES of brix_test)\")\n"
                       "  endif()\n")
  endforeach()
  string(APPEND text "endif()\n")
  file(WRITE "${file}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
