# libFuzzer targets of the EFI stub: the formatter against the host's snprintf, the command
# line from load options, and the scan of load options for "initrd=" names.
set(ki_es ${CMAKE_SOURCE_DIR}/image/efi-stub)
ki_fuzz_target(efi_stub_printf_fuzz SOURCES ${ki_es}/printf_fuzz.cpp ${ki_es}/printf.cpp)
ki_fuzz_target(efi_stub_load_options_fuzz SOURCES ${ki_es}/load_options_fuzz.cpp
  ${ki_es}/load_options.cpp ${ki_es}/printf.cpp ${ki_es}/log.cpp ${ki_es}/firmware.cpp
  ${ki_es}/tpm_measure.cpp ${ki_es}/tcg_log.cpp
  ${CMAKE_SOURCE_DIR}/testing/fakes/fake_firmware.cpp
  ${CMAKE_SOURCE_DIR}/testing/fakes/fake_hw.cpp)
# TCG event sizes and the walks of the event log and the final-events table.
ki_fuzz_target(efi_stub_tcg_log_fuzz SOURCES ${ki_es}/tcg_log_fuzz.cpp ${ki_es}/tcg_log.cpp)
# The graphics request after "video=efifb:".
ki_fuzz_target(efi_stub_efifb_option_fuzz SOURCES ${ki_es}/efifb_option_fuzz.cpp
  ${ki_es}/efifb_option.cpp ${CMAKE_SOURCE_DIR}/image/runtime/string.cpp
  ${CMAKE_SOURCE_DIR}/image/runtime/number.cpp ${CMAKE_SOURCE_DIR}/testing/fakes/fake_hw.cpp)
if(KI_FUZZ_ONLY)
  target_include_directories(efi_stub_efifb_option_fuzz PRIVATE
    ${CMAKE_SOURCE_DIR}/image/runtime/kind/host)
endif()
ki_fuzz_target(efi_stub_option_names_fuzz SOURCES ${ki_es}/option_names_fuzz.cpp
  ${ki_es}/option_names.cpp SEEDS ${ki_es}/fuzz-seeds/option_names)
