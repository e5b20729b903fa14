# Helpers that make a package (one directory = one static library = one namespace) and its tests a
# line each.
#
#   zvk_package(DEPS <targets...>)   static library of every *.cc in the directory except *_test.cc
#                                    and *_bench.cc; target name is the path with "/" -> "_"
#                                    (lib/base -> lib_base).
#   zvk_tests(DEPS <targets...>)     one GoogleTest binary of every *_test.cc, registered with CTest
#            [EACH]                  as one test (each of its tests on its own with EACH, and for
#                                    every binary with -DZVK_TEST_EACH=ON).
#   zvk_program(NAME <name> SOURCES <files...> DEPS <targets...>)   an executable.
#
# With ZVK_UNITY (the default) each target compiles as one unit; NO_UNITY in zvk_package or
# zvk_tests keeps a package's library or tests file by file.

set(ZVK_WARNINGS -Wall -Wextra -Wpedantic)
# g++ 12 reports -Wrestrict inside std::string concatenation at -O2 and above where nothing overlaps
# (fixed in g++ 13); without this, Release builds with -Werror fail in several packages' tests.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZVK_WARNINGS -Wno-restrict)
endif()
# clang reports libstdc++ 12's own call of the deprecated std::get_temporary_buffer (inside
# std::stable_sort and std::inplace_merge) at every use of those algorithms.
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  list(APPEND ZVK_WARNINGS -Wno-deprecated-declarations)
endif()
if(ZVK_WERROR)
  list(APPEND ZVK_WARNINGS -Werror)
endif()
# mold links the large sanitizer-instrumented test binaries several times faster than the default
# linker; it is used when installed.
find_program(ZVK_MOLD mold)
if(ZVK_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(ZVK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check records make millions of absolute addresses in a test binary; as a
  # position-independent executable each one is relocated at every start, which cost a test process
  # about half of its start-up. Sanitizer builds are for testing only, so their programs are
  # linked at a fixed address.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Fuzzing (scripts/fuzz-vsk): every target gets libFuzzer's coverage instrumentation with ASan and
# UBSan; the fuzz targets link the libFuzzer driver themselves. libstdc++ declares std::expected only
# for compilers that report C++20 concepts in full, which clang 16 supports but does not report.
if(ZVK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES Clang)
    message(FATAL_ERROR "ZVK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -U__cpp_concepts -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds: every target compiles its sources as one unit (a third less CPU for a cold build,
# since each unit parses the same heavy headers). Helpers in anonymous namespaces therefore need
# names that are distinct across the files of one target.
if(ZVK_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
  # g++ takes every source included into the unit for a header and then reports classes whose
  # members use a type of that source's anonymous namespace; within one unit that is harmless.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ZVK_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

# Precompiled headers (clang only, where loading one costs a fraction of parsing its headers): the
# standard library, fmt and nlohmann-json, which most units include, are compiled once and reused by
# every package's library; a second set that adds GoogleTest and GoogleMock serves the test
# binaries. Every unit then starts with these headers included, so a missing include shows only in
# a build with -DZVK_PCH=OFF (or -DZVK_UNITY=OFF, which also turns them off).
if(ZVK_UNITY AND CMAKE_CXX_COMPILER_ID MATCHES Clang)
  set(ZVK_PCH_DEFAULT ON)
else()
  set(ZVK_PCH_DEFAULT OFF)
endif()
option(ZVK_PCH "Precompile the widely included headers once (clang)" ${ZVK_PCH_DEFAULT})
if(ZVK_PCH)
  # A precompiled header is used only with the thread model it was made with; most units get
  # -pthread from their libraries, so every unit gets it.
  add_compile_options(-pthread)
endif()
set(ZVK_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map>
    <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)

function(zvk_make_pch)
  if(NOT ZVK_PCH)
    return()
  endif()
  # Written only when missing, so that a new configure does not make the targets build again.
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/zvk_pch.cc)
    file(WRITE ${PROJECT_BINARY_DIR}/zvk_pch.cc "")
  endif()
  add_library(zvk_pch STATIC ${PROJECT_BINARY_DIR}/zvk_pch.cc)
  target_compile_options(zvk_pch PRIVATE ${ZVK_WARNINGS})
  target_link_libraries(zvk_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(zvk_pch PRIVATE ${ZVK_PCH_HEADERS})
  if(ZVK_TESTS)
    add_library(zvk_pch_test STATIC ${PROJECT_BINARY_DIR}/zvk_pch.cc)
    target_compile_options(zvk_pch_test PRIVATE ${ZVK_WARNINGS})
    target_link_libraries(zvk_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock)
    target_precompile_headers(zvk_pch_test PRIVATE ${ZVK_PCH_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endfunction()

function(zvk_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(zvk_package)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;SOURCES" ${ARGN})
  zvk_target_name(name)
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cc$")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_options(${name} PRIVATE ${ZVK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_NO_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    elseif(ZVK_PCH)
      target_precompile_headers(${name} REUSE_FROM zvk_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(zvk_tests)
  if(NOT ZVK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_UNITY;EACH" "COST" "DEPS" ${ARGN})
  zvk_target_name(name)
  # COST: the seconds a test takes, roughly, for a binary whose tests take long. CTest starts the
  # costliest first; without it a fresh build directory (CI's), which has no timings of an earlier
  # run, starts tests in the order they are listed and can end on one long test alone.
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_compile_options(${name}_test PRIVATE ${ZVK_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_NO_UNITY)
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD OFF)
  elseif(ZVK_PCH)
    target_precompile_headers(${name}_test REUSE_FROM zvk_pch_test)
  endif()
  if(ZVK_TEST_EACH OR ARG_EACH)
    # Listing a test binary's tests is quick, but the default five seconds are not under a loaded
    # machine's sanitizer start-up, and a timed-out listing fails the whole binary.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES ENVIRONMENT "ZVK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                    COST ${ARG_COST})
    return()
  endif()
  # A test binary runs as one CTest test: starting and ending a sanitizer-instrumented binary costs
  # more CPU than most of its tests. EACH (above) suits a binary of long end-to-end tests, where a
  # process per test costs little and lets CTest run them in parallel.
  add_test(NAME ${name}_test COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name}_test PROPERTIES ENVIRONMENT "ZVK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                               TIMEOUT 1800 COST ${ARG_COST})
endfunction()

function(zvk_program)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${ZVK_WARNINGS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# A benchmark binary: zvk_bench(NAME <name> SOURCES <files...> DEPS <targets...>)
function(zvk_bench)
  if(NOT ZVK_BENCH OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${ZVK_WARNINGS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Adds every package directory (any directory holding a CMakeLists.txt) under the source roots,
# parents before children, or only those listed in ZVK_PACKAGES and the packages they name in a
# "zvk-deps:" comment line of their CMakeLists.txt.
function(zvk_add_packages)
  zvk_make_pch()
  set(roots proto version lib internal core cmd test bench)
  set(dirs "")
  foreach(root ${roots})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
           ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
      foreach(l ${lists})
        get_filename_component(d ${l} DIRECTORY)
        list(APPEND dirs ${d})
      endforeach()
    endif()
  endforeach()
  list(SORT dirs)
  if(ZVK_PACKAGES)
    set(wanted "")
    set(queue ${ZVK_PACKAGES})
    while(queue)
      list(POP_FRONT queue d)
      if(d IN_LIST wanted)
        continue()
      endif()
      list(APPEND wanted ${d})
      file(STRINGS ${PROJECT_SOURCE_DIR}/${d}/CMakeLists.txt deplines REGEX "^# zvk-deps:")
      foreach(line ${deplines})
        string(REGEX REPLACE "^# zvk-deps:[ ]*" "" line "${line}")
        separate_arguments(more UNIX_COMMAND "${line}")
        list(APPEND queue ${more})
      endforeach()
    endwhile()
    set(dirs ${wanted})
  endif()
  foreach(d ${dirs})
    add_subdirectory(${PROJECT_SOURCE_DIR}/${d} ${PROJECT_BINARY_DIR}/${d})
  endforeach()
endfunction()

# Generated C++ of .proto files named relative to the calling directory (the proto root), compiled
# once into a static library:
#   zvk_proto_library(NAME <target> PROTOS <files...> [GRPC <files among them with services>])
# Files listed under GRPC also get gRPC stubs. Generated code lands in the build tree only; it is
# included rooted at the generation directory (by the generated files themselves) and at the build
# tree (by our code), both as system directories so generated headers do not trip our warnings.
function(zvk_proto_library)
  cmake_parse_arguments(ARG "" "NAME" "PROTOS;GRPC" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR})
  set(paths "")
  foreach(p ${ARG_PROTOS})
    list(APPEND paths ${root}/${p})
  endforeach()
  set(srcs "")
  foreach(p ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${p})
    set(outs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h)
    set(args --cpp_out=${gen})
    list(APPEND srcs ${gen}/${stem}.pb.cc)
    if(p IN_LIST ARG_GRPC)
      list(APPEND outs ${gen}/${stem}.grpc.pb.cc ${gen}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
      list(APPEND srcs ${gen}/${stem}.grpc.pb.cc)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${PROTOC} --proto_path=${root} ${args} ${root}/${p}
      # Any import may change what is generated (field types, names); the sets are small.
      DEPENDS ${paths} ${PROTOC} ${GRPC_CPP_PLUGIN}
      COMMENT "Generating C++ from ${p}"
      VERBATIM)
  endforeach()
  add_library(${ARG_NAME} STATIC ${srcs})
  # Generated files define file-local tables of the same names: they compile one by one.
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD OFF)
  # Generated code is protoc's, not ours: instrumenting it with the sanitizers and giving it debug
  # information doubles its cost (generated protocol code was about a third of a test build) and
  # finds nothing in our code, whose calls into it stay instrumented.
  target_compile_options(${ARG_NAME} PRIVATE -g0 $<$<BOOL:${ZVK_SANITIZE}>:-fno-sanitize=all>)
  target_include_directories(${ARG_NAME} SYSTEM PUBLIC ${gen} ${PROJECT_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
