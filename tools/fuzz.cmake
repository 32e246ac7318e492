# libFuzzer targets of the kernel packing path: the unpacker on arbitrary packed kernels and
# the packer's ELF reader on arbitrary files. The unpacker's seeds: a kernel relocated through
# all three lists, a trailer above the unpacked length, lists without their zero, a stored
# block size past the frame.
set(ki_dec ${CMAKE_SOURCE_DIR}/image/decompressor)
ki_fuzz_target(unpack_fuzz SOURCES ${ki_dec}/unpack_fuzz.cpp ${ki_dec}/unpack.cpp
  ${ki_dec}/heap.cpp ${ki_dec}/heap_arena.cpp ${CMAKE_SOURCE_DIR}/image/runtime/string.cpp
  ${CMAKE_SOURCE_DIR}/testing/fakes/fake_hw.cpp
  SEEDS ${ki_dec}/unpack_fuzz_seeds)
ki_fuzz_target(kernel_elf_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tools/kernel_elf_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/tools/kernel_pack.cpp)
if(KI_FUZZ_ONLY)
  target_include_directories(unpack_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/image/runtime/kind/host)
  target_link_libraries(unpack_fuzz PRIVATE lz4)
  target_link_libraries(kernel_elf_fuzz PRIVATE lz4)
endif()
