# Terminal tabs, their transcripts and redaction, dev servers, post-edit diagnostics, the launch
# file and opening folders in other programs.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AMBREL_TERMINALS_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(AMBREL_TERMINALS_RE2 REQUIRED IMPORTED_TARGET re2)
find_package(ICU REQUIRED COMPONENTS uc)
target_sources(ambrel_terminals PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/terminal_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_adapters.cpp)
target_link_libraries(ambrel_terminals PUBLIC
  PkgConfig::AMBREL_TERMINALS_PCRE2 PkgConfig::AMBREL_TERMINALS_RE2 ICU::uc)
