target_sources(ambrel_shell_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/global_shortcuts.cpp)
