# The Windows build's system tests: mailmend.exe run as it is under wine, driven from the
# build machine's shell (tests/windows/system-test), as cron and tmux drive the Linux build.
if(NOT TARGET mailmend)
  return()
endif()

# Draws a known screen on the real console, for the tmux test.
add_executable(mailmend_draw_screen windows/tools/draw_screen.cpp)
target_link_libraries(mailmend_draw_screen PRIVATE mailmend_windows)
# Holds a file open for writing as a board's editor does, for the test of a held message.
add_executable(mailmend_hold_open windows/tools/hold_open.cpp)
