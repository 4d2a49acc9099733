# The GTK backend alone under Xvfb: windows, child views, the local scheme,
# eval, the bridge and the navigation and new-window hooks (label gui).
add_executable(velmora_gtk_backend_tests ${CMAKE_CURRENT_LIST_DIR}/gtk_backend_test.cpp)
target_link_libraries(velmora_gtk_backend_tests PRIVATE velmora_shell_gtk velmora_shell velmora_panel_client GTest::gtest_main
                      PkgConfig::GTK PkgConfig::WEBKIT)
add_executable(velmora_gtk_instance_helper ${CMAKE_CURRENT_LIST_DIR}/gtk_instance_helper.cpp)
target_link_libraries(velmora_gtk_instance_helper PRIVATE velmora_shell_gtk velmora_shell)
target_compile_definitions(velmora_gtk_backend_tests PRIVATE
                           VELMORA_GTK_INSTANCE_HELPER="$<TARGET_FILE:velmora_gtk_instance_helper>"
                           VELMORA_SNI_WATCHER="$<TARGET_FILE:velmora_sni_watcher_standin>")
add_dependencies(velmora_gtk_backend_tests velmora_gtk_instance_helper velmora_sni_watcher_standin)
add_test(NAME velmora_gtk_backend_tests
         COMMAND ${PROJECT_SOURCE_DIR}/tests/gui/with-display.sh $<TARGET_FILE:velmora_gtk_backend_tests>)
set_tests_properties(velmora_gtk_backend_tests PROPERTIES LABELS gui TIMEOUT 180)
