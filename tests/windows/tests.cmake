# The Windows system's tests (tests/CMakeLists.txt). GTest::gtest and GTest::gtest_main are
# built from Debian's sources by the top-level list. Under wine a test program is run in a
# few shares of its cases, each share one process that runs and reports all its cases
# (tests/windows/run-gtest), rather than one process per case: every start of wine is a
# chance for wine to fail before the program runs.
function(mailmend_gtests target shares)
  math(EXPR last "${shares} - 1")
  foreach(share RANGE ${last})
    math(EXPR shown "${share} + 1")
    add_test(NAME ${target}.${shown}of${shares}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/run-gtest $<TARGET_FILE:${target}>
                     ${share} ${shares})
  endforeach()
endfunction()

# mailmend.exe run as it is under wine, driven from the build machine's shell
# (tests/windows/system-test), as cron and tmux drive the Linux build (the adapters' tests
# under wine are built by tests/CMakeLists.txt).
function(mailmend_system_tests)
  # Draws a known screen on the real console, for the tmux test.
  add_executable(mailmend_draw_screen windows/tools/draw_screen.cpp)
  target_link_libraries(mailmend_draw_screen PRIVATE mailmend_windows)
  # Holds a file open for writing as a board's editor does, for the test of a held message.
  add_executable(mailmend_hold_open windows/tools/hold_open.cpp)
  # Prints files' attributes as Windows keeps them, for the test that every export is seen.
  add_executable(mailmend_attributes windows/tools/attributes.cpp)

  # What every test script here is given: the program, its tools and the sources.
  set(MAILMEND_WINDOWS_TEST_TOOLS
      "MAILMEND_EXE=$<TARGET_FILE:mailmend>;MAILMEND_HOLD_OPEN=$<TARGET_FILE:mailmend_hold_open>;MAILMEND_ATTRIBUTES=$<TARGET_FILE:mailmend_attributes>;MAILMEND_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

  set(MAILMEND_LINUX_BINARY "" CACHE FILEPATH
      "The Linux build's mailmend, whose results the Windows build's conversions must match")
  foreach(case samples-outmsg samples-inmsg exit-statuses dos-paths two-instances writer-holds
               writer-shares-nothing watch-writer tmux-screen
               tmux-key tmux-run tmux-watch-esc)
    add_test(NAME windows_system.${case}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/system-test ${case})
    set_tests_properties(windows_system.${case} PROPERTIES
      LABELS system SKIP_RETURN_CODE 77 TIMEOUT 120
      ENVIRONMENT "${MAILMEND_WINDOWS_TEST_TOOLS};MAILMEND_DRAW_SCREEN=$<TARGET_FILE:mailmend_draw_screen>;MAILMEND_LINUX_BINARY=${MAILMEND_LINUX_BINARY}")
  endforeach()

  # The acceptance table: a test of each row (tests/windows/acceptance.table).
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/windows/acceptance.table MAILMEND_ACCEPTANCE_ROWS
       REGEX "^[a-z]")
  foreach(row_line ${MAILMEND_ACCEPTANCE_ROWS})
    string(REGEX MATCH "^[a-z0-9-]+" row "${row_line}")
    add_test(NAME windows_acceptance.${row}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/acceptance-test ${row})
    set_tests_properties(windows_acceptance.${row} PROPERTIES
      LABELS system SKIP_RETURN_CODE 77 TIMEOUT 120
      ENVIRONMENT "${MAILMEND_WINDOWS_TEST_TOOLS}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_SOURCE_DIR}/windows/acceptance.table)
endfunction()
