# Command runs of the coding workspace and the background-command registry.
target_sources(ambrel_terminals PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/code_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_runs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_adapters.cpp)
target_link_libraries(ambrel_terminals PUBLIC ambrel_agent_hooks ambrel_agent_cli)
