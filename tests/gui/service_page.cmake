# The script injected into the service view, in a real WebKitGTK view against a
# local stand-in of the service.

add_executable(velmora_service_page_tests ${CMAKE_CURRENT_LIST_DIR}/service_page_test.cpp)
target_link_libraries(velmora_service_page_tests PRIVATE velmora_logic GTest::gtest_main PkgConfig::GTK
                      PkgConfig::WEBKIT PkgConfig::SOUP)
target_compile_definitions(velmora_service_page_tests PRIVATE
                           VELMORA_SERVICE_STUB="${CMAKE_CURRENT_LIST_DIR}/service_page_stub.js")
# One display for the whole binary: starting Xvfb per test case costs more than the tests.
add_test(NAME velmora_service_page_tests
         COMMAND ${VELMORA_WITH_DISPLAY} $<TARGET_FILE:velmora_service_page_tests>)
set_tests_properties(velmora_service_page_tests PROPERTIES LABELS gui TIMEOUT 120)
