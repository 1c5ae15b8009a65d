# The layers as the build enforces them: a source of each library that includes a header of
# a folder it may not use must fail to build, with that header not found. Each probe is a
# one-line source compiled with exactly the include roots of the library it stands in for.
# Built only by its test (the build tree is shared, so the probes take turns). No library of
# the core reaches any system's adapters (posix/, windows/, or the folder MAILMEND_SYSTEM
# names), and the adapters of the build reach no more of the core than the platform's
# interfaces they make.
set(MAILMEND_SYSTEMS posix windows ${MAILMEND_SYSTEM})
list(REMOVE_DUPLICATES MAILMEND_SYSTEMS)
set(MAILMEND_LAYER_HEADERS
    outcome=outcome/file_status.h display=display/terminal.h convert=convert/move.h
    report=report/progress_list.h
    errors=errors/message_window.h run=run/message_run.h shell=shell/run_conversion.h)
foreach(system ${MAILMEND_SYSTEMS})
  # Every system's adapters have their devices.
  list(APPEND MAILMEND_LAYER_HEADERS ${system}=${system}/devices.h)
endforeach()
string(REPLACE ";" "," systems "${MAILMEND_SYSTEMS}")
set(MAILMEND_LAYER_FORBIDDEN
    outcome=${systems}
    platform=outcome,display,convert,report,errors,run,shell,${systems}
    display=outcome,convert,report,errors,run,shell,${systems}
    convert=display,report,errors,run,shell,${systems}
    report=convert,errors,run,shell,${systems}
    errors=outcome,convert,report,run,shell,${systems}
    run=display,report,errors,shell,${systems}
    shell=${systems}
    ${MAILMEND_SYSTEM}=outcome,convert,report,errors,run,shell)

foreach(rule ${MAILMEND_LAYER_FORBIDDEN})
  string(REPLACE "=" ";" rule "${rule}")
  list(GET rule 0 layer)
  list(GET rule 1 forbidden)
  string(REPLACE "," ";" forbidden "${forbidden}")
  foreach(other ${forbidden})
    foreach(entry ${MAILMEND_LAYER_HEADERS})
      if(entry MATCHES "^${other}=(.*)$")
        set(header ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(probe mailmend_layer_probe_${layer}_${other})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/layer_probes/${layer}_includes_${other}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${probe} PRIVATE mailmend_${layer})
    add_test(NAME layers.${layer}_cannot_include_${other}
             COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${probe})
    string(REPLACE "." "\\." header_pattern "${header}")
    set_tests_properties(layers.${layer}_cannot_include_${other} PROPERTIES
                         LABELS layers RESOURCE_LOCK build_tree
                         PASS_REGULAR_EXPRESSION "${header_pattern}: No such file|'${header_pattern}' file not found")
  endforeach()
endforeach()
