# The rail page in a real WebKitGTK view (label gui) and the embedded page
# table against the files in dist/ (label unit).

add_executable(velmora_rail_page_tests ${CMAKE_CURRENT_LIST_DIR}/rail_page_test.cpp)
target_link_libraries(velmora_rail_page_tests PRIVATE velmora_config GTest::gtest_main PkgConfig::GTK
                      PkgConfig::WEBKIT PkgConfig::SOUP)
target_compile_definitions(velmora_rail_page_tests PRIVATE
                           VELMORA_RAIL_STUB="${CMAKE_CURRENT_LIST_DIR}/rail_page_stub.js")
# One display for the whole binary: starting Xvfb per test case costs more than the tests.
add_test(NAME velmora_rail_page_tests
         COMMAND ${PROJECT_SOURCE_DIR}/tests/gui/with-display.sh $<TARGET_FILE:velmora_rail_page_tests>)
set_tests_properties(velmora_rail_page_tests PROPERTIES LABELS gui TIMEOUT 180)

add_executable(velmora_embedded_pages_tests ${CMAKE_CURRENT_LIST_DIR}/embedded_pages_test.cpp)
target_link_libraries(velmora_embedded_pages_tests PRIVATE velmora_config GTest::gtest_main)
target_compile_definitions(velmora_embedded_pages_tests PRIVATE VELMORA_DIST_DIR="${PROJECT_SOURCE_DIR}/dist")
gtest_discover_tests(velmora_embedded_pages_tests PROPERTIES LABELS unit)
