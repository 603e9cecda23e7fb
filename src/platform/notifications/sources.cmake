pkg_check_modules(AMBREL_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp)
target_link_libraries(ambrel_platform PUBLIC PkgConfig::AMBREL_GIO)
