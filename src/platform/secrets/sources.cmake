# The keyring through the Secret Service (libsecret).
pkg_check_modules(AMBREL_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/secret_service.cpp)
target_link_libraries(ambrel_platform PUBLIC PkgConfig::AMBREL_SECRET)
