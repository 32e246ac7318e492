# libFuzzer targets of the real-mode setup: its command-line readers and number parsers.
set(ki_rm ${CMAKE_SOURCE_DIR}/image/realmode)
set(ki_rm_fuzz_sources
  ${ki_rm}/a20.cpp ${ki_rm}/cmdline.cpp ${ki_rm}/cpucheck.cpp ${ki_rm}/disks.cpp ${ki_rm}/main.cpp
  ${ki_rm}/memory.cpp ${ki_rm}/pmode.cpp ${ki_rm}/printf.cpp ${ki_rm}/rmstring.cpp
  ${ki_rm}/serial.cpp ${ki_rm}/video.cpp ${ki_rm}/video_adapters.cpp
  ${CMAKE_SOURCE_DIR}/testing/fakes/bios_gate_fake.cpp
  ${CMAKE_SOURCE_DIR}/testing/fakes/realmode_machine_fake.cpp)

ki_fuzz_target(realmode_options_fuzz SOURCES ${ki_rm}/options_fuzz.cpp ${ki_rm_fuzz_sources})
ki_fuzz_target(realmode_number_fuzz SOURCES ${ki_rm}/number_fuzz.cpp ${ki_rm}/rmstring.cpp)
