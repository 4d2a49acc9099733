# The rail page in a real WebKitGTK view (label gui) and the embedded page
# table against the files in dist/ (label unit).
include(${CMAKE_CURRENT_LIST_DIR}/webkit_harness.cmake)

velmora_add_webkit_test(velmora_rail_page_tests ${CMAKE_CURRENT_LIST_DIR}/rail_page_test.cpp 180)
target_link_libraries(velmora_rail_page_tests PRIVATE velmora_config)
target_compile_definitions(velmora_rail_page_tests PRIVATE
                           VELMORA_RAIL_STUB="${CMAKE_CURRENT_LIST_DIR}/rail_page_stub.js")

add_executable(velmora_embedded_pages_tests ${CMAKE_CURRENT_LIST_DIR}/embedded_pages_test.cpp)
target_link_libraries(velmora_embedded_pages_tests PRIVATE velmora_config GTest::gtest_main)
target_compile_definitions(velmora_embedded_pages_tests PRIVATE VELMORA_DIST_DIR="${PROJECT_SOURCE_DIR}/dist")
gtest_discover_tests(velmora_embedded_pages_tests PROPERTIES LABELS unit)
