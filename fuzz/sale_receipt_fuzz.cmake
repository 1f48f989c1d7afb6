# The JSON sale receipt decoder, its checks and its command builders under libFuzzer.
# Included from fuzz/CMakeLists.txt; built only with clang when MORVANE_FUZZ is on.
if(MORVANE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET morvane_sale)
  add_executable(fuzz_sale_receipt ${CMAKE_CURRENT_LIST_DIR}/sale_receipt_fuzz.cpp)
  target_compile_options(fuzz_sale_receipt PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_sale_receipt PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_sale_receipt PRIVATE morvane_sale)
endif()
