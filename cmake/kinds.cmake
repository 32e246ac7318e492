# The four kinds of build. One source file may be compiled for the host (tests) and for a bare kind.

set(KI_BARE_COMMON
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-builtin -mgeneral-regs-only -nostdlib -fno-common
  -Wall -Wextra -Werror=return-type)

set(KI_BARE64_FLAGS
  ${KI_BARE_COMMON} -m64 -O2 -fno-threadsafe-statics -mno-red-zone -fpie
  -fvisibility=hidden -fcf-protection=none -fno-jump-tables
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20> -mno-sse -mno-mmx -mno-80387)

set(KI_BARE16_FLAGS
  ${KI_BARE_COMMON} -m16 -march=i386 -Os -fno-pic -fcf-protection=none
  -fno-threadsafe-statics -fstack-usage -fno-jump-tables
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20> -mregparm=3 -mpreferred-stack-boundary=2)

set(KI_MODULE_FLAGS
  -m64 -O2 -mcmodel=kernel -fno-pic -mno-red-zone -mgeneral-regs-only -fno-stack-protector
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-threadsafe-statics -fno-builtin -fno-common -fcf-protection=none
  -mno-sse -mno-mmx -mno-80387 -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20>)

set(KI_HOST_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

set(KI_CHECK_BARE ${CMAKE_SOURCE_DIR}/cmake/check-bare-objects)

# Objects compiled for a bare kind. The archive is checked after every build: no .init_array,
# no stack-protector reference and no SSE/x87 instruction may reach the image.
function(_ki_bare_library name kind)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KI_${kind}_FLAGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${A_INCLUDES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(A_DEPS)
    add_dependencies(${name} ${A_DEPS})
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${KI_CHECK_BARE} ${kind} $<TARGET_FILE:${name}>
    COMMENT "Checking bare objects of ${name}" VERBATIM)
endfunction()

function(ki_bare64_library name)
  _ki_bare_library(${name} BARE64 ${ARGN})
endfunction()

function(ki_bare16_library name)
  _ki_bare_library(${name} BARE16 ${ARGN})
endfunction()

# Host code (tools, fakes, test hosts): hosted C++20.
function(ki_host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KI_HOST_SANITIZE} -Wall -Wextra)
  target_link_options(${name} PUBLIC ${KI_HOST_SANITIZE})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# A GoogleTest program beside its code, built with the sanitizers, run by CTest under a label.
function(ki_unit_test name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KI_HOST_SANITIZE} -Wall -Wextra)
  target_link_options(${name} PRIVATE ${KI_HOST_SANITIZE})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# The module kind lives in its own file.
include(${CMAKE_CURRENT_LIST_DIR}/modules.cmake)
