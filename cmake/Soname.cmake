# morvane_soname(VAR LIBRARY DEFAULT): the name the linker would record for the shared library
# at LIBRARY (its SONAME), for a library the driver opens at its first use instead of linking;
# DEFAULT when objdump cannot tell.
function(morvane_soname var library default)
  set(soname "")
  find_program(MORVANE_OBJDUMP NAMES objdump)
  if(MORVANE_OBJDUMP)
    execute_process(COMMAND ${MORVANE_OBJDUMP} -p ${library} OUTPUT_VARIABLE headers ERROR_QUIET)
    string(REGEX MATCH "SONAME +([^\n ]+)" soname_line "${headers}")
    set(soname "${CMAKE_MATCH_1}")
  endif()
  if(NOT soname)
    set(soname "${default}")
  endif()
  set(${var} "${soname}" PARENT_SCOPE)
  # Also for the check of the built driver's libraries (tests/e2e), in another folder's scope.
  set(${var} "${soname}" CACHE INTERNAL "the name ${library} is opened under")
endfunction()
