# Shell kind, login-shell snapshot and the empty ZDOTDIR for child shells.
target_sources(ambrel_agent_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/shell_env.cpp)
