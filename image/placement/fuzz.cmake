# libFuzzer targets of placement: the option scan, and the firmware-table walks.
set(ki_pl ${CMAKE_SOURCE_DIR}/image/placement)
set(ki_rt ${CMAKE_SOURCE_DIR}/image/runtime)
set(ki_pl_fuzz_common ${ki_pl}/kaslr.cpp ${ki_pl}/options.cpp ${ki_pl}/slots.cpp ${ki_pl}/srat.cpp
    ${ki_pl}/rsdp.cpp ${ki_pl}/efi_tables.cpp
    ${CMAKE_SOURCE_DIR}/image/decompressor/console.cpp ${CMAKE_SOURCE_DIR}/image/decompressor/heap.cpp
    ${ki_rt}/string.cpp ${ki_rt}/memcpy.cpp ${ki_rt}/number.cpp ${ki_rt}/cmdline.cpp
    ${ki_rt}/param_block.cpp)
ki_fuzz_target(placement_options_fuzz
  SOURCES ${ki_pl}/options_fuzz.cpp ${ki_pl_fuzz_common} ${ki_pl}/boot_random.cpp ${ki_pl}/banner.cpp
          ${ki_rt}/cpu_caps.cpp ${CMAKE_SOURCE_DIR}/testing/fakes/fake_hw.cpp)
ki_fuzz_target(placement_acpi_fuzz SOURCES ${ki_pl}/acpi_fuzz.cpp ${ki_pl_fuzz_common})
if(KI_FUZZ_ONLY)
  foreach(t placement_options_fuzz placement_acpi_fuzz)
    target_include_directories(${t} PRIVATE ${ki_rt}/kind/host)
  endforeach()
endif()
