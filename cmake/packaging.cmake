# The Debian package: `cmake --workflow --preset package`, or `cpack --preset release` after a
# release build, packs what `cmake --install` puts under /usr.
set(CPACK_PACKAGE_NAME mailmend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MAILMEND project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "repair the address lines of BBS mail bound for or coming from the Internet")
# The long description keeps its own line breaks in the control file; no double quotes in
# it, which CPack does not carry through.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "mailmend is one step of a bulletin board's nightly mail exchange."
       "A conversion run moves the board's outgoing messages addressed to"
       "Internet addresses into an output directory, with their addressee line"
       "rewritten to 'To: INTERNET: address'; a strip run takes the INTERNET:"
       "mark out of the sender line of incoming messages."
       ""
       "Every message is moved by writing a complete copy under a new name"
       "before the old file is removed, so none is lost or handled twice. Each"
       "run can append one dated line to an audit file. On a terminal it shows"
       "a full-screen progress display; without one it prints a line per"
       "message.")
# The project has no mail address: problems and wishes go to its issue tracker. Debian's
# format asks for one; the reserved domain "invalid" says plainly that there is none (lintian
# reports it as bogus-mail-host, which the package test expects). docs/changelog signs with
# the same.
set(MAILMEND_MAINTAINER "MAILMEND project <mailmend@invalid>")
set(CPACK_PACKAGE_CONTACT "${MAILMEND_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MAILMEND_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(MAILMEND_DPKG dpkg)
if(MAILMEND_DPKG)
  execute_process(COMMAND ${MAILMEND_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
find_program(MAILMEND_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MAILMEND_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
