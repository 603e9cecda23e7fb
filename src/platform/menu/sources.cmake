# Menus render to GTK; the editing items drive the window's web view through WebKitGTK.
pkg_check_modules(AMBREL_MENU_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
target_sources(ambrel_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/accelerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk_menu.cpp)
target_link_libraries(ambrel_platform PUBLIC PkgConfig::AMBREL_MENU_WEBKIT)
