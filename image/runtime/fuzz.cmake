# libFuzzer targets of the runtime: the command-line lookups and tokens, and the number parsers.
set(ki_rt ${CMAKE_SOURCE_DIR}/image/runtime)
set(ki_rt_fuzz_sources ${ki_rt}/string.cpp ${ki_rt}/number.cpp ${ki_rt}/cmdline.cpp
    ${ki_rt}/param_block.cpp ${CMAKE_SOURCE_DIR}/testing/fakes/fake_hw.cpp)

ki_fuzz_target(runtime_cmdline_lookup_fuzz SOURCES ${ki_rt}/cmdline_lookup_fuzz.cpp ${ki_rt_fuzz_sources})
ki_fuzz_target(runtime_cmdline_token_fuzz SOURCES ${ki_rt}/cmdline_token_fuzz.cpp ${ki_rt_fuzz_sources})
ki_fuzz_target(runtime_number_fuzz SOURCES ${ki_rt}/number_fuzz.cpp ${ki_rt_fuzz_sources})

if(KI_FUZZ_ONLY)
  foreach(t runtime_cmdline_lookup_fuzz runtime_cmdline_token_fuzz runtime_number_fuzz)
    target_include_directories(${t} PRIVATE ${ki_rt}/kind/host)
  endforeach()
endif()
