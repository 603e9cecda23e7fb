target_sources(ambrel_shell_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/main_window_adapters.cpp)
