target_sources(ambrel_framework PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/net_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/oauth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(AMBREL_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(AMBREL_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(ambrel_framework PUBLIC PkgConfig::AMBREL_CURL PkgConfig::AMBREL_SODIUM)
