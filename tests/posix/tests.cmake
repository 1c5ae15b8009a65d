# The POSIX system's tests (tests/CMakeLists.txt): each GoogleTest program's cases found and
# run one process each, by CTest itself.
find_package(GTest REQUIRED)
include(GoogleTest)

function(mailmend_gtests target shares)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()

function(mailmend_system_tests)
  # Tests that run the real binary: real processes, real terminals (tmux), real mounts.
  file(GLOB MAILMEND_SYSTEM_TESTS CONFIGURE_DEPENDS system/*.cpp)
  # The kill storms are a program of their own (below).
  list(FILTER MAILMEND_SYSTEM_TESTS EXCLUDE REGEX ".*/storm_system_test\\.cpp$")
  if(MAILMEND_SYSTEM_TESTS)
    add_executable(mailmend_system_tests ${MAILMEND_SYSTEM_TESTS})
    # The binary is run as it is; the move is also driven on the real file system directly.
    target_link_libraries(mailmend_system_tests PRIVATE mailmend_convert mailmend_posix
                                                        GTest::gtest GTest::gtest_main)
    # fakes/golden_text.h: the golden screens' text, which these tests meet on real terminals.
    target_include_directories(mailmend_system_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(mailmend_system_tests PRIVATE
      MAILMEND_BINARY="$<TARGET_FILE:mailmend>"
      MAILMEND_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(mailmend_system_tests mailmend)
    gtest_discover_tests(mailmend_system_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS system)
  endif()

  # Kill storms of several instances of the real binary while a gateway collects. A program of
  # its own that links nothing of the core: it knows mailmend by its command line and its
  # directories alone, whatever way the program keeps its moves safe.
  add_executable(mailmend_storm_tests system/storm_system_test.cpp system/message_dir.cpp
                                      system/race_support.cpp system/stops_support.cpp
                                      system/test_seed.cpp system/tmux_session.cpp)
  target_link_libraries(mailmend_storm_tests PRIVATE mailmend_platform GTest::gtest
                                                     GTest::gtest_main)
  target_compile_definitions(mailmend_storm_tests PRIVATE MAILMEND_BINARY="$<TARGET_FILE:mailmend>")
  add_dependencies(mailmend_storm_tests mailmend)
  gtest_discover_tests(mailmend_storm_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS system)

  # Preloaded into the real binary by a system test: a removal that removes, then answers ENOENT.
  add_library(mailmend_unlink_enoent MODULE shims/unlink_enoent.cpp)
  target_include_directories(mailmend_unlink_enoent PRIVATE
    $<TARGET_PROPERTY:mailmend_platform,INTERFACE_INCLUDE_DIRECTORIES>)
  if(TARGET mailmend_system_tests)
    target_compile_definitions(mailmend_system_tests PRIVATE
      MAILMEND_UNLINK_ENOENT="$<TARGET_FILE:mailmend_unlink_enoent>")
    add_dependencies(mailmend_system_tests mailmend_unlink_enoent)
  endif()

  # A DOS board and a DOS gateway under DOSBox beside the real binary (scripts/ensure-tools
  # installs dosbox and nasm). Slow, so an executable of its own with a label of its own:
  # `ctest -L slow` runs it alone, `-LE slow` leaves it out.
  file(GLOB MAILMEND_DOSBOX_TESTS CONFIGURE_DEPENDS system/dosbox/*.cpp)
  add_executable(mailmend_dosbox_tests ${MAILMEND_DOSBOX_TESTS} system/message_dir.cpp
                                       system/stops_support.cpp system/tmux_session.cpp)
  target_include_directories(mailmend_dosbox_tests PRIVATE system)
  target_link_libraries(mailmend_dosbox_tests PRIVATE mailmend_platform GTest::gtest
                                                      GTest::gtest_main)
  target_compile_definitions(mailmend_dosbox_tests PRIVATE
    MAILMEND_BINARY="$<TARGET_FILE:mailmend>"
    MAILMEND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MAILMEND_DOSBOX_SOURCES="${CMAKE_CURRENT_SOURCE_DIR}/system/dosbox")
  add_dependencies(mailmend_dosbox_tests mailmend)
  gtest_discover_tests(mailmend_dosbox_tests DISCOVERY_TIMEOUT 60
                       TEST_LIST MAILMEND_DOSBOX_TESTS_FOUND)
  # Two labels: gtest_discover_tests would pass a list-valued property on as separate words.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/dosbox_labels.cmake
       "if(MAILMEND_DOSBOX_TESTS_FOUND)\n"
       "  set_tests_properties(\${MAILMEND_DOSBOX_TESTS_FOUND} PROPERTIES LABELS \"system;slow\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/dosbox_labels.cmake)

  # Draws a known screen on the real terminal, for the tmux test.
  add_executable(mailmend_draw_screen tools/draw_screen.cpp)
  target_link_libraries(mailmend_draw_screen PRIVATE mailmend_posix)
  if(TARGET mailmend_system_tests)
    target_compile_definitions(mailmend_system_tests PRIVATE
      MAILMEND_DRAW_SCREEN="$<TARGET_FILE:mailmend_draw_screen>")
    add_dependencies(mailmend_system_tests mailmend_draw_screen)
  endif()

  # An ignored result without its reason must not build (platform/ignore.h).
  set(source ${CMAKE_CURRENT_BINARY_DIR}/ignore_probe/ignore_without_reason.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
       "#include \"platform/ignore.h\"\nvoid Probe() { mailmend::platform::Ignore(1, \"\"); }\n")
  add_library(mailmend_ignore_probe OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(mailmend_ignore_probe PRIVATE mailmend_platform)
  add_test(NAME ignore.needs_a_reason
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target mailmend_ignore_probe)
  set_tests_properties(ignore.needs_a_reason PROPERTIES
                       LABELS layers RESOURCE_LOCK build_tree
                       PASS_REGULAR_EXPRESSION "IgnoreReason")

  # The Debian package, built from a release build of its own in a temporary directory, checked
  # with lintian and run from a scratch root; and the manual page, formatted with every groff
  # warning on.
  add_test(NAME package.deb
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check-package ${PROJECT_SOURCE_DIR})
  add_test(NAME package.manual
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check-manual
                   ${PROJECT_SOURCE_DIR}/docs/mailmend.1)
  add_test(NAME package.unit
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check-unit
                   ${PROJECT_SOURCE_DIR}/packaging/systemd/mailmend@.service $<TARGET_FILE:mailmend>)
  set_tests_properties(package.deb package.manual package.unit PROPERTIES LABELS package
                       SKIP_RETURN_CODE 77)
  set_tests_properties(package.deb PROPERTIES TIMEOUT 110)
endfunction()
