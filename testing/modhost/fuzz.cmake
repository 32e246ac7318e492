# The test host's checks of a module image (ELF, module information, record, versions,
# relocations, parameters), on arbitrary bytes. Seeded with the fixture module.
set(_mh ${CMAKE_CURRENT_LIST_DIR})
ki_fuzz_target(modhost_load_fuzz SOURCES ${_mh}/load_fuzz.cpp ${_mh}/loader.cpp ${_mh}/runtime.cpp
  ${_mh}/signature.cpp ${_mh}/standins_kernel.cpp ${_mh}/standins_net.cpp)
if(KI_FUZZ_ONLY)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(modhost_load_fuzz PRIVATE OpenSSL::Crypto)
endif()
