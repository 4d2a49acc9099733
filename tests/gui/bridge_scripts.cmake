# The bridge's page side and its own world's side in a real WebKitGTK view,
# with a message handler of the test's in place of the program (label gui).
include(${CMAKE_CURRENT_LIST_DIR}/webkit_harness.cmake)

velmora_add_webkit_test(velmora_bridge_scripts_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_scripts_test.cpp 120)
# The program's side of the bridge, for calls that pass by the bridge's world.
target_link_libraries(velmora_bridge_scripts_tests PRIVATE velmora_shell_gtk velmora_shell)
target_compile_definitions(velmora_bridge_scripts_tests PRIVATE
                           VELMORA_BRIDGE_PAGE_JS="${PROJECT_SOURCE_DIR}/shell/gtk/bridge.js"
                           VELMORA_BRIDGE_WORLD_JS="${PROJECT_SOURCE_DIR}/shell/gtk/bridge_world.js")
