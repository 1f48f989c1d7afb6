# The static libraries of the driver, the device simulator and the test helpers compile their
# sources in batches (MORVANE_UNITY_LIBS), as the test binaries do (MORVANE_UNITY_TESTS): most
# of a library object's build is spent parsing and instantiating the same JSON, fmt and Asio
# headers, which a batch does once. A source whose file-local names clash with another's keeps
# to itself with SKIP_UNITY_BUILD_INCLUSION, set next to the library that lists it.
option(MORVANE_UNITY_LIBS "Compile each library's sources in batches" ON)
set(MORVANE_UNITY_LIBS_BATCH 8 CACHE STRING "Library sources per batch")

# Sets UNITY_BUILD on every static library defined in <dir> and the folders added below it.
function(morvane_unity_libraries dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${MORVANE_UNITY_LIBS_BATCH})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    morvane_unity_libraries(${subdir})
  endforeach()
endfunction()
