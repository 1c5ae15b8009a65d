# The Windows zip: `cpack --preset windows` after the windows build packs mailmend.exe with
# README.md, LICENSE.txt and mailmend.txt (the manual page formatted as plain text, by groff
# on the build machine), all at the top of the zip and with CR LF line ends, as Notepad
# and `type` show them best. Nothing else is needed on Windows: the program is linked
# statically.
find_program(MAILMEND_GROFF groff)
if(NOT MAILMEND_GROFF)
  message(FATAL_ERROR "groff formats the manual page for the zip: scripts/ensure-tools groff")
endif()

set(MAILMEND_PACKAGE_TEXTS ${PROJECT_BINARY_DIR}/package_texts)
add_custom_command(
  OUTPUT ${MAILMEND_PACKAGE_TEXTS}/mailmend.txt ${MAILMEND_PACKAGE_TEXTS}/README.md
         ${MAILMEND_PACKAGE_TEXTS}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -DGROFF=${MAILMEND_GROFF} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT_DIR=${MAILMEND_PACKAGE_TEXTS} -P ${PROJECT_SOURCE_DIR}/cmake/windows_texts.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/mailmend.1 ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/windows_texts.cmake
  COMMENT "Formatting the manual page and the texts for the Windows zip")
add_custom_target(mailmend_package_texts ALL
                  DEPENDS ${MAILMEND_PACKAGE_TEXTS}/mailmend.txt)

install(TARGETS mailmend RUNTIME DESTINATION .)
install(FILES ${MAILMEND_PACKAGE_TEXTS}/README.md ${MAILMEND_PACKAGE_TEXTS}/LICENSE.txt
              ${MAILMEND_PACKAGE_TEXTS}/mailmend.txt DESTINATION .)

set(CPACK_PACKAGE_NAME mailmend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MAILMEND project")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME mailmend-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
