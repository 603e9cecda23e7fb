# Build conventions shared by every folder: flags per build type, ccache, and the
# helpers that declare libraries, tests and benchmarks.

find_program(AMBREL_CCACHE ccache)
if(AMBREL_CCACHE)
  # A fresh clone in another folder on the same machine must hit the cache.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
      ${AMBREL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# Inline functions of the headers we include (the C++ library's, Boost's) are emitted in every one of
# our objects that uses them. Exported from our shared libraries they would interpose on the copies the
# system's libraries use (a library loaded later binds to the first definition the loader finds), so
# JavaScriptCore would run our sanitizer-instrumented copies on objects it made itself. Kept hidden, every
# library binds to its own.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)

# The warnings every target of ours is built with; third-party code is not.
add_library(ambrel_warnings INTERFACE)
target_compile_options(ambrel_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wno-unused-parameter -Wno-missing-field-initializers -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# g++ 12 at -O2 reports -Wrestrict and -Wmaybe-uninitialized inside libstdc++'s strings and
# optionals where nothing overlaps or is uninitialised (GCC bugs 105329, 105562); the second stays
# visible as a warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ambrel_warnings INTERFACE -Wno-restrict -Wno-error=maybe-uninitialized)
endif()
# Production code is held to conversions and casts spelled out; tests and benchmarks compare sizes with
# literals everywhere, so they keep the set above.
add_library(ambrel_strict_warnings INTERFACE)
target_compile_options(ambrel_strict_warnings INTERFACE
  -Wconversion -Wsign-conversion -Wformat=2 -Wlogical-op -Wduplicated-cond
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
target_link_libraries(ambrel_strict_warnings INTERFACE ambrel_warnings)
# Line tables (-g1) are what the sanitizers' reports and the crash frames read; full debug info
# would more than double every object and library.
set(CMAKE_CXX_FLAGS_ASAN
    "-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
    CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
mark_as_advanced(CMAKE_CXX_FLAGS_ASAN CMAKE_C_FLAGS_ASAN CMAKE_EXE_LINKER_FLAGS_ASAN
                 CMAKE_SHARED_LINKER_FLAGS_ASAN)

# The shape of a tree. The sanitizer tree builds and registers the tests; its folders are shared
# libraries, each linked once rather than into every test binary. The program's tree builds the two
# programs and the packed assets; its tests and benchmarks are only built when a target asks for them
# (`benchmarks`, or one benchmark by name).
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(_ambrel_test_tree ON)
else()
  set(_ambrel_test_tree OFF)
endif()
option(AMBREL_TESTS "Build the tests and benchmarks by default and register the tests with CTest" ${_ambrel_test_tree})
option(AMBREL_SHARED_LIBS "Build each folder's library as a shared library" ${_ambrel_test_tree})
# Checkout builds and tests are developer builds; packaged product builds set this OFF, which makes the
# agent program come only from the built-in pin (no ZORV_VIZARI_CLI_* variables) and the document
# runtime take its office tools and VM accelerator only from the system. Several folders read it.
option(AMBREL_DEVELOPER_BUILD "Honour the developer variables (ZORV_VIZARI_CLI_*, AMBREL_TEST_*, AMBREL_DOC_VM_ACCEL)" ON)
if(AMBREL_SHARED_LIBS)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  # A changed library is loaded afresh at the next start; what links it need not be linked again.
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
endif()

# The program's tree: line tables instead of full debug info (crash reports need the symbols and
# build ids, which stay), and the functions and data no program reaches are dropped at the link.
# tools/fuzz's tree (RelWithDebInfo too) keeps the plain flags.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT AMBREL_FUZZ_DRIVER)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
endif()

# lld links the programs, libraries and tests two to four times faster than ld. Two things stay as
# ld makes them: the executable segment starts at a page-aligned file offset (the crash child's
# remote unwinder finds a frame's unwind table only in that layout), and the build id is a 20-byte
# SHA-1 (crash reports derive each image's 16-byte debug id from it).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld AMBREL_HAVE_LLD)
if(AMBREL_HAVE_LLD AND NOT AMBREL_FUZZ_DRIVER)
  add_link_options(-fuse-ld=lld LINKER:-z,separate-code LINKER:--build-id=sha1)
endif()

# tools/fuzz's build without AFL++'s GCC plugin: the libraries carry g++'s edge hook, which only
# the fuzz harnesses link (fuzz/CMakeLists.txt hands it to AFL++'s runtime).
set(AMBREL_FUZZ_TRACE_PC "" CACHE FILEPATH "AFL++'s afl-compiler-rt.o, when g++'s trace-pc hook feeds it")

# ambrel_library(<name> SOURCES ... [DEPS ...]): the library of one folder (shared with
# AMBREL_SHARED_LIBS, else static).
function(ambrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(AMBREL_SHARED_LIBS)
    add_library(${name} SHARED ${A_SOURCES})
    set_property(GLOBAL APPEND PROPERTY AMBREL_SHARED_LIBRARIES ${name})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ambrel_strict_warnings)
  if(AMBREL_FUZZ_TRACE_PC)
    target_compile_options(${name} PRIVATE -fsanitize-coverage=trace-pc)
  endif()
endfunction()

# ambrel_test(<name> SOURCES ... [DEPS ...]): one GoogleTest binary; CTest runs its cases in parallel,
# each in a private home (tests/support/test_main.cpp).
function(ambrel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock ambrel_test_main Threads::Threads ambrel_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "AMBREL_BUILD_DIR=${CMAKE_BINARY_DIR}" SKIP_RETURN_CODE 77)
endfunction()

# ambrel_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program (built, not run by CTest;
# the `benchmarks` target builds them all).
function(ambrel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads ambrel_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order.
function(ambrel_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The executables of a folder and its subfolders.
function(ambrel_executables_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(_found "")
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _found ${t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    ambrel_executables_below(${sub} _below)
    list(APPEND _found ${_below})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# With shared libraries, `cmake --install` puts them in <libdir> and gives each installed program
# a RPATH relative to its own folder, so the installed tree runs wherever it is moved.
# ambrel_install_shared_libraries(<libdir> PROGRAMS <target> <its install folder> ...)
function(ambrel_install_shared_libraries libdir)
  if(NOT AMBREL_SHARED_LIBS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "PROGRAMS" ${ARGN})
  get_property(_libs GLOBAL PROPERTY AMBREL_SHARED_LIBRARIES)
  install(TARGETS ${_libs} LIBRARY DESTINATION ${libdir})
  set_target_properties(${_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
  while(A_PROGRAMS)
    list(POP_FRONT A_PROGRAMS _program _dir)
    file(RELATIVE_PATH _rel /${_dir} /${libdir})
    set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_rel}")
  endwhile()
endfunction()
