# Run by cmake -P: writes the zip's texts to OUTPUT_DIR with CR LF line ends: the manual page
# formatted as plain ASCII text (no bold or underline overstrikes, no terminal escapes), the
# README and the licence.
file(MAKE_DIRECTORY ${OUTPUT_DIR})
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -rLL=78n -rcR=1
                        ${SOURCE_DIR}/docs/mailmend.1
                OUTPUT_VARIABLE manual RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not format the manual page: ${errors}")
endif()

# grotty draws a bullet by overstriking even with -c and without bold or underline ("+", a
# backspace, "o"), which Notepad shows as junk: a bullet becomes "*", and any other
# overstrike keeps the character that was drawn last, as col -b keeps it.
string(ASCII 8 backspace)
string(REPLACE "+${backspace}o" "*" manual "${manual}")
string(REGEX REPLACE "[^\n]${backspace}" "" manual "${manual}")
string(FIND "${manual}" "${backspace}" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "the manual page keeps a backspace after formatting")
endif()

function(write_crlf name text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUTPUT_DIR}/${name} "${text}")
endfunction()

write_crlf(mailmend.txt "${manual}")
file(READ ${SOURCE_DIR}/README.md readme)
write_crlf(README.md "${readme}")
file(READ ${SOURCE_DIR}/LICENSE license)
write_crlf(LICENSE.txt "${license}")
