# Global shortcuts grab keys over an XCB connection of their own (checked requests, no
# process-wide Xlib error handler); XKB tells auto-repeat from a real release.
pkg_check_modules(AMBREL_XCB REQUIRED IMPORTED_TARGET xcb xcb-xkb)
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/global_shortcut.cpp)
target_link_libraries(ambrel_platform PUBLIC PkgConfig::AMBREL_XCB)
# The display they grab on is the one the GTK back end opened; the headless core has none.
target_sources(ambrel_platform_gtk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/desktop_display.cpp)
target_sources(ambrel_platform_headless PRIVATE ${CMAKE_CURRENT_LIST_DIR}/no_desktop_display.cpp)
