# What the page tests in a real WebKitGTK view share. The page tests include
# this file before their own targets (the folder includes *.cmake in name order).
include_guard(GLOBAL)

add_library(velmora_webkit_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/webkit_harness.cpp)
target_include_directories(velmora_webkit_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_webkit_harness PUBLIC GTest::gtest PkgConfig::GTK PkgConfig::WEBKIT
                      PkgConfig::SOUP nlohmann_json::nlohmann_json)

# A binary of page tests on the harness, run as one test (label gui) under one
# display: starting Xvfb per test case costs more than the tests.
function(velmora_add_webkit_test target source timeout)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE velmora_webkit_harness GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${VELMORA_WITH_DISPLAY} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES LABELS gui TIMEOUT ${timeout})
endfunction()
