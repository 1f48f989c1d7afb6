# AddressSanitizer + UndefinedBehaviorSanitizer for the test build.
if(MORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Line tables and function names only: the sanitizers' reports and stack traces read the same
  # (they name a report's variables from their own records), while the compiler leaves out the
  # descriptions of types and local variables, about a sixth of the test build's compile time
  # and a fifth of its executables. A debugging session that wants them sets this to -g.
  set(MORVANE_SANITIZE_DEBUG_INFO "-g1" CACHE STRING "Debug information of the sanitizer build")
  add_compile_options(${MORVANE_SANITIZE_DEBUG_INFO})
  # The sanitizer runtimes link into each executable: loaded as shared libraries they cost every
  # start the dynamic linker's symbol look-ups and relocations for some thousand interceptors,
  # and a quarter more page faults (the same runtime either way, so the same checks).
  add_link_options(-static-libasan -static-libubsan)
  # The test build's executables load at a fixed address: instrumented code carries millions of
  # relative relocations, which a position-independent executable applies at every start (about
  # 0.4 s of CPU for the driver), and the tests start thousands of driver, simulator and test
  # processes. The release build stays position-independent.
  add_link_options(-no-pie)
  # lld links these executables (a few hundred MB each) about three times faster than ld.bfd.
  find_program(MORVANE_LLD ld.lld)
  if(MORVANE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The fuzz build instruments every library for libFuzzer's coverage as well; the first
# undefined-behaviour report ends the run like a crash, so the fuzzer keeps the input.
if(MORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
