# The one child-process spawner (posix_spawn + pidfd).
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp)
