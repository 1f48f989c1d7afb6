# The page's table and the dispatcher cannot differ: the dispatcher built against a table one
# command longer fails on the command without a case, and against a table one command shorter on
# the case of a command that is no longer listed. BUILD is the build folder.
foreach(probe add drop)
  if(probe STREQUAL "add")
    set(expected "enumeration value [^ ]+ProbeOnly[^ ]+ not handled in switch")
  else()
    set(expected "[^ ]+NotificationTest[^ ]+ is not a member of [^ ]+morvane::app::PageCommand")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target morvane_page_contract_${probe}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT failed)
    message(FATAL_ERROR "the dispatcher built against the table with ${probe}: ${out}")
  endif()
  # The compiler's quotes are those of the locale.
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the dispatcher's build against the table with ${probe} failed otherwise "
      "than with \"${expected}\":\n${out}")
  endif()
  message(STATUS "${probe}: fails with \"${CMAKE_MATCH_0}\"")
endforeach()
