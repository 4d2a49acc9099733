# The script injected into the service view, in a real WebKitGTK view against a
# local stand-in of the service.
include(${CMAKE_CURRENT_LIST_DIR}/webkit_harness.cmake)

velmora_add_webkit_test(velmora_service_page_tests ${CMAKE_CURRENT_LIST_DIR}/service_page_test.cpp 120)
target_link_libraries(velmora_service_page_tests PRIVATE velmora_logic)
target_compile_definitions(velmora_service_page_tests PRIVATE
                           VELMORA_SERVICE_STUB="${CMAKE_CURRENT_LIST_DIR}/service_page_stub.js")
