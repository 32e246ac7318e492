# libFuzzer target of the decompressor: the serial console's command-line options.
set(ki_dc ${CMAKE_SOURCE_DIR}/image/decompressor)
set(ki_rt ${CMAKE_SOURCE_DIR}/image/runtime)
ki_fuzz_target(decompressor_serial_cmdline_fuzz
  SOURCES ${ki_dc}/serial_cmdline_fuzz.cpp ${ki_dc}/serial.cpp ${ki_dc}/console.cpp
          ${ki_rt}/string.cpp ${ki_rt}/memcpy.cpp ${ki_rt}/number.cpp ${ki_rt}/cmdline.cpp
          ${ki_rt}/param_block.cpp ${CMAKE_SOURCE_DIR}/testing/fakes/fake_hw.cpp)
if(KI_FUZZ_ONLY)
  target_include_directories(decompressor_serial_cmdline_fuzz PRIVATE ${ki_rt}/kind/host)
endif()
