# Opening with other programs and revealing in the file manager (GIO, which comes with GTK).
pkg_check_modules(AMBREL_GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gio_opener.cpp)
target_link_libraries(ambrel_platform PUBLIC PkgConfig::AMBREL_GIO_UNIX)
