target_sources(ambrel_framework PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/menu_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_plugin.cpp)
