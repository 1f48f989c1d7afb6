# The driver starts often (every single-receipt run is a start of its own) and its processor
# time at a start is mostly the loading and relocating of shared libraries. The C++ runtime is
# the largest of them, so the driver's executables carry it in (libstdc++ and libgcc from
# their static archives), and with it the two C++ libraries that would load the shared runtime
# again: fmt (header-only) and RE2 (its static archive, where the system has one).
# A sanitizer build keeps the shared runtime, which the sanitizers' own runtime expects.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
add_library(morvane_re2 INTERFACE)
find_library(MORVANE_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
if(MORVANE_RE2_ARCHIVE)
  target_include_directories(morvane_re2 INTERFACE ${RE2_INCLUDE_DIRS})
  target_compile_options(morvane_re2 INTERFACE ${RE2_CFLAGS_OTHER})
  target_link_libraries(morvane_re2 INTERFACE ${MORVANE_RE2_ARCHIVE} Threads::Threads)
else()
  target_link_libraries(morvane_re2 INTERFACE PkgConfig::RE2)
endif()

# morvane_static_runtime(TARGET): the executable TARGET carries the C++ runtime in.
function(morvane_static_runtime target)
  if(NOT MORVANE_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
