# Helpers for the install rules: files compressed while they are installed, and the
# copyright file in Debian's machine-readable format, made from LICENSE.

find_program(MAILMEND_GZIP gzip)

# Installs `source` (relative to the source tree) as `destination`/NAME.gz. It is compressed
# from the source when installing, not by a build step, so that `cmake --install` and cpack
# work whatever was built before (the demo builds only the program). -9n keeps the name and
# time out of the archive, so the same text gives the same bytes. Without gzip the file is
# installed as it is.
function(mailmend_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(source ${PROJECT_SOURCE_DIR}/${source})
  if(NOT MAILMEND_GZIP)
    install(FILES ${source} DESTINATION ${destination})
    return()
  endif()
  install(CODE "
    set(mailmend_directory \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    set(mailmend_target \"\${mailmend_directory}/${name}.gz\")
    message(STATUS \"Installing: \${mailmend_target}\")
    file(MAKE_DIRECTORY \"\${mailmend_directory}\")
    execute_process(COMMAND \"${MAILMEND_GZIP}\" -9n -c \"${source}\"
                    OUTPUT_FILE \"\${mailmend_target}\" RESULT_VARIABLE mailmend_status)
    if(NOT mailmend_status EQUAL 0)
      message(FATAL_ERROR \"Could not compress ${source} to \${mailmend_target}: \${mailmend_status}\")
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${mailmend_target}\")
  ")
endfunction()

# Writes `output`: the copyright file of the package, holder and licence text taken from
# `license` (an MIT licence, which Debian calls Expat).
function(mailmend_debian_copyright license output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license})
  file(READ ${license} text)
  if(NOT text MATCHES "Copyright \\(c\\) ([^\n]+)")
    message(FATAL_ERROR "${license} names no copyright holder")
  endif()
  set(MAILMEND_COPYRIGHT ${CMAKE_MATCH_1})
  string(FIND "${text}" "Permission is hereby granted" start)
  if(start LESS 0)
    message(FATAL_ERROR "${license} has no permission notice")
  endif()
  string(SUBSTRING "${text}" ${start} -1 permission)
  # The format's continuation lines: each begins with a blank, an empty one is " .".
  string(STRIP "${permission}" permission)
  string(REPLACE "\n\n" "\n.\n" permission "${permission}")
  string(REPLACE "\n" "\n " permission "${permission}")
  set(MAILMEND_LICENSE_TEXT " ${permission}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${output} @ONLY)
endfunction()
