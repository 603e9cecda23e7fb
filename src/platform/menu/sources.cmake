# Accelerator texts are read without a display (GDK's key values are header constants).
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/accelerator.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/accelerator.cpp PROPERTIES
  INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:PkgConfig::AMBREL_GTK3,INTERFACE_INCLUDE_DIRECTORIES>")
# Menus render to GTK; the editing items drive the window's web view through WebKitGTK.
pkg_check_modules(AMBREL_MENU_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
target_sources(ambrel_platform_gtk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gtk_menu.cpp)
target_link_libraries(ambrel_platform_gtk PUBLIC PkgConfig::AMBREL_MENU_WEBKIT)
target_sources(ambrel_platform_headless PRIVATE ${CMAKE_CURRENT_LIST_DIR}/no_display_menu.cpp)
