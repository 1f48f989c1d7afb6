# The HTTPS client wrapper on libcurl and the e-mail relay calls, with their tests against a
# loopback fake relay (tests/fakes/fake_relay.py) and a loopback CONNECT proxy.
find_package(CURL REQUIRED)

# libcurl is opened at its first use (src/curl_library.h, private to util), under the name the
# linker would have recorded for the library found.
morvane_soname(MORVANE_CURL_SONAME "${CURL_LIBRARIES}" "libcurl.so.4")
message(STATUS "libcurl opened at first use as ${MORVANE_CURL_SONAME}")

add_library(morvane_https
  ${CMAKE_CURRENT_LIST_DIR}/src/https_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/email_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/curl_library.cpp
)
target_include_directories(morvane_https PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CURL_INCLUDE_DIRS})
target_compile_definitions(morvane_https PRIVATE MORVANE_CURL_SONAME="${MORVANE_CURL_SONAME}")
target_link_libraries(morvane_https PUBLIC morvane_core PRIVATE ${CMAKE_DL_LIBS})

add_executable(https_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/https_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/email_relay_test.cpp
)
target_include_directories(https_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
target_link_libraries(https_tests PRIVATE morvane_https nlohmann_json::nlohmann_json GTest::gtest_main GTest::gmock)
target_compile_definitions(https_tests PRIVATE
  MORVANE_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes"
  MORVANE_TEST_PYTHON="/usr/bin/python3"
)
# Cases named *Slow* wait for a real relay time limit.
morvane_add_tests(https_tests LABELS unit SLOW "*Slow*")
