# The front-end packer (tools/asset_pack/asset_pack.cpp), a host tool run at build time, and
# ambrel_pack_assets(), which turns one front-end folder into a static library holding the packed
# blob (linked with .incbin from a generated assembler file).
#
# A CMakeLists.txt that calls ambrel_pack_assets() must call enable_language(ASM) itself first:
# CMake enables a language per directory scope, never from inside a function.

include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(AMBREL_BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(AMBREL_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(AMBREL_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0 to 11) of the packed front end")

add_executable(ambrel_asset_pack ${CMAKE_CURRENT_LIST_DIR}/asset_pack.cpp)
target_include_directories(ambrel_asset_pack PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ambrel_asset_pack PRIVATE PkgConfig::AMBREL_BROTLIENC OpenSSL::Crypto Threads::Threads ambrel_strict_warnings)
set_target_properties(ambrel_asset_pack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# ambrel_pack_assets(<target> DIR <folder> SYMBOL <name> [QUALITY <0..11>])
# Makes the static library <target> that defines the symbols <name> and <name>_end around the
# blob packed from <folder>. The pack re-runs only when a file below <folder> changes, or one is
# added or removed (the glob is re-checked at every build).
function(ambrel_pack_assets target)
  cmake_parse_arguments(A "" "DIR;SYMBOL;QUALITY" "" ${ARGN})
  if(NOT A_DIR OR NOT A_SYMBOL)
    message(FATAL_ERROR "ambrel_pack_assets(${target}): DIR and SYMBOL are required")
  endif()
  if(NOT IS_DIRECTORY "${A_DIR}")
    message(FATAL_ERROR "ambrel_pack_assets(${target}): the front-end folder ${A_DIR} does not exist")
  endif()
  if(NOT DEFINED A_QUALITY)
    set(A_QUALITY ${AMBREL_ASSET_QUALITY})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${out})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${A_DIR}/*")
  # The file list as a file, rewritten only when it changes: a removed file (which leaves no newer
  # input behind) also re-runs the pack.
  list(SORT files)
  string(JOIN "\n" listing ${files})
  set(list_file ${out}/${A_SYMBOL}.files)
  set(old_listing "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old_listing)
  endif()
  if(NOT old_listing STREQUAL listing)
    file(WRITE ${list_file} "${listing}")
  endif()
  add_custom_command(
    OUTPUT ${out}/${A_SYMBOL}.bin ${out}/${A_SYMBOL}.S
    COMMAND ambrel_asset_pack --input ${A_DIR} --blob ${out}/${A_SYMBOL}.bin --asm ${out}/${A_SYMBOL}.S
            --symbol ${A_SYMBOL} --quality ${A_QUALITY}
    DEPENDS ambrel_asset_pack ${list_file} ${files}
    COMMENT "Packing the front end ${A_DIR}"
    VERBATIM)
  set_source_files_properties(${out}/${A_SYMBOL}.S PROPERTIES OBJECT_DEPENDS ${out}/${A_SYMBOL}.bin)
  add_library(${target} STATIC ${out}/${A_SYMBOL}.S)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
