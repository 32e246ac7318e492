# libFuzzer target of the instruction decoder.
if(KI_FUZZ_ONLY)
  include(${CMAKE_SOURCE_DIR}/image/guest/opcode_tables.cmake)
  ki_opcode_tables(ki_fuzz_opcode_tables_cpp)
endif()
set(ki_g ${CMAKE_SOURCE_DIR}/image/guest)
ki_fuzz_target(guest_decoder_fuzz
  SOURCES ${ki_g}/decoder_fuzz.cpp ${ki_g}/decoder.cpp ${ki_g}/opcode_attr.cpp
          ${ki_fuzz_opcode_tables_cpp})
set(ki_f ${CMAKE_SOURCE_DIR}/testing/fakes)
ki_fuzz_target(guest_cpuid_fuzz
  SOURCES ${ki_g}/cpuid_guest_fuzz.cpp ${ki_g}/cpuid_guest.cpp ${ki_g}/ghcb.cpp
          ${ki_f}/fake_guest.cpp ${ki_f}/fake_hw.cpp ${ki_f}/fake_system_regs.cpp)
