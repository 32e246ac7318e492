# libFuzzer targets. The main build hands them to a clang sub-build (KI_FUZZ_ONLY) and
# registers a bounded run of each as a CTest test labelled "fuzz". Rooms declare their targets
# in a fuzz.cmake of their own with ki_fuzz_target(NAME SOURCES ... [SEEDS DIR]); the seeds in
# DIR are read at every run, new finds go to the build's own corpus.

set(KI_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
set(KI_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz-build)

function(ki_fuzz_target name)
  cmake_parse_arguments(A "" "SEEDS" "SOURCES" ${ARGN})
  if(KI_FUZZ_ONLY)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  elseif(KI_HAVE_FUZZ)
    # Inputs are small, so no allocation comes near 64 MiB unless state outlives its input (a
    # fake's log never reset), which a long run would grow until memory ran out.
    add_test(NAME fuzz_${name}
      COMMAND ${KI_FUZZ_BIN}/${name} -max_total_time=${KI_FUZZ_SECONDS} -rss_limit_mb=2048
              -malloc_limit_mb=64 -print_final_stats=0
              ${CMAKE_BINARY_DIR}/fuzz-corpus/${name} ${A_SEEDS})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  endif()
endfunction()

if(NOT KI_FUZZ_ONLY)
  find_program(KI_CLANGXX clang++)
  if(KI_CLANGXX)
    set(KI_HAVE_FUZZ ON)
    include(ExternalProject)
    find_program(KI_CLANG clang)
    ExternalProject_Add(fuzz_targets
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${KI_FUZZ_BIN}
      CMAKE_ARGS -G Ninja -DKI_FUZZ_ONLY=ON -DCMAKE_CXX_COMPILER=${KI_CLANGXX}
                 -DCMAKE_C_COMPILER=${KI_CLANG} -DCMAKE_BUILD_TYPE=RelWithDebInfo
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
  else()
    message(WARNING "clang++ not found: the fuzz targets are not built")
  endif()
endif()

# Globbed rather than tested for, so that a room's first fuzz.cmake reconfigures an existing
# build (and its sub-build) instead of leaving its targets unbuilt.
foreach(room IN LISTS KI_ROOMS)
  file(GLOB room_fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${room}/fuzz.cmake)
  if(room_fuzz)
    include(${room_fuzz})
  endif()
endforeach()
