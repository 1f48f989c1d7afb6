# JSON sale receipts: the receipt document and its checks, the device commands it becomes, the
# receipt frame around them, the commands of the local API, and the reply envelope the HTTP
# component answers with. Included from this folder's CMakeLists.txt.
add_library(morvane_sale
  ${CMAKE_CURRENT_LIST_DIR}/src/web_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sale_receipt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sale_receipt_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/command_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sale_validate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sale_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/web_receipt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api_status.cpp
)
target_include_directories(morvane_sale PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(morvane_sale
  PUBLIC morvane_receipt morvane_device morvane_config morvane_util
  PRIVATE fmt::fmt-header-only)

set(MORVANE_SALE_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests)
if(EXISTS ${MORVANE_SALE_TESTS}/sale_validate_test.cpp)
  add_executable(sale_tests
    ${MORVANE_SALE_TESTS}/sale_receipt_test.cpp
    ${MORVANE_SALE_TESTS}/sale_validate_test.cpp
    ${MORVANE_SALE_TESTS}/sale_commands_test.cpp
    ${MORVANE_SALE_TESTS}/web_response_test.cpp
    ${MORVANE_SALE_TESTS}/api_commands_test.cpp
  )
  target_link_libraries(sale_tests PRIVATE morvane_sale GTest::gtest_main GTest::gmock)
  morvane_add_tests(sale_tests LABELS unit)

  # The receipt frame against the device simulator, in this process, over TCP.
  add_executable(sale_e2e_tests ${MORVANE_SALE_TESTS}/sale_frame_e2e_test.cpp)
  target_include_directories(sale_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/driver/device/tests)
  target_link_libraries(sale_e2e_tests PRIVATE morvane_sale devsim GTest::gtest_main GTest::gmock)
  morvane_add_tests(sale_e2e_tests LABELS e2e)
endif()
