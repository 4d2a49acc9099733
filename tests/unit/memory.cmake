# Tests of the in-memory shell backend itself.
add_executable(velmora_memory_backend_tests ${CMAKE_CURRENT_LIST_DIR}/memory_backend_test.cpp)
target_link_libraries(velmora_memory_backend_tests PRIVATE velmora_shell_memory GTest::gtest_main)
gtest_discover_tests(velmora_memory_backend_tests PROPERTIES LABELS unit)
