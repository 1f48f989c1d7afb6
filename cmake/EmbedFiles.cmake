# Files carried inside the executable: morvane_embed_files(<target> FILES <name> <path> ...)
# turns each file into a byte array of a generated source that the target compiles, listed in
# a table of {name, bytes} that morvane/web/embedded.h reads. The generated source is made
# again whenever one of the files changes, so the executable never reads them at run time.
set(MORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFilesGenerate.cmake)

function(morvane_embed_files target)
  cmake_parse_arguments(EMBED "" "" "FILES" ${ARGN})
  list(LENGTH EMBED_FILES count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "morvane_embed_files: FILES takes pairs of <name> <path>")
  endif()
  set(paths)
  set(pairs)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET EMBED_FILES ${i} name)
    list(GET EMBED_FILES ${j} path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${path} is missing: run scripts/install-deps first")
    endif()
    list(APPEND paths ${path})
    list(APPEND pairs "${name}=${path}")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded_files.cpp)
  string(REPLACE ";" "|" joined "${pairs}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${out}" "-DPAIRS=${joined}" -P ${MORVANE_EMBED_SCRIPT}
    DEPENDS ${paths} ${MORVANE_EMBED_SCRIPT}
    COMMENT "Embedding the files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
