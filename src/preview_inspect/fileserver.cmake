target_sources(ambrel_preview_inspect PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fileserver.cpp)
# Files are admitted by the workspace's path resolution.
target_link_libraries(ambrel_preview_inspect PUBLIC ambrel_workspace_core ambrel_workspace_access)
