# The kernel the image carries. Checked before anything else is configured: a path that names no
# file would otherwise surface only at build time, as a missing input with no rule to make it.
set(KI_KERNEL "" CACHE FILEPATH "Kernel ELF the image carries (empty: the probe kernel)")
if(NOT KI_KERNEL STREQUAL "")
  set(ki_kernel_expects "KI_KERNEL must name the kernel ELF file the image carries (linked with \
--emit-relocs), or be empty for the probe kernel")
  if(NOT IS_ABSOLUTE "${KI_KERNEL}")
    # A relative path given with its type stays relative, and would be read from wherever each
    # later step happens to run.
    message(FATAL_ERROR "KI_KERNEL is '${KI_KERNEL}', a relative path: ${ki_kernel_expects}; give "
                        "its absolute path")
  elseif(NOT EXISTS "${KI_KERNEL}")
    message(FATAL_ERROR "KI_KERNEL is '${KI_KERNEL}', which does not exist: ${ki_kernel_expects}")
  elseif(IS_DIRECTORY "${KI_KERNEL}")
    message(FATAL_ERROR "KI_KERNEL is '${KI_KERNEL}', a directory: ${ki_kernel_expects}")
  endif()
endif()
