# Attribute input to core.ko in the test host. The module comes from the main build.
set(_c2 ${CMAKE_SOURCE_DIR}/modules/c2port)
set(_mh ${CMAKE_SOURCE_DIR}/testing/modhost)
ki_fuzz_target(c2port_input_fuzz SOURCES ${_c2}/c2port_input_fuzz.cpp
  ${_mh}/loader.cpp ${_mh}/runtime.cpp ${_mh}/signature.cpp ${_mh}/standins_kernel.cpp
  ${_mh}/standins_net.cpp ${_mh}/partners/host_services.cpp ${_mh}/partners/device_model.cpp
  ${_mh}/partners/c2_target.cpp ${_mh}/partners/c2_port_driver.cpp)
if(KI_FUZZ_ONLY)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(c2port_input_fuzz PRIVATE OpenSSL::Crypto)
elseif(KI_HAVE_FUZZ AND TARGET module-core)
  ki_module_file(_core_ko core)
  set_tests_properties(fuzz_c2port_input_fuzz PROPERTIES ENVIRONMENT
    "KI_FUZZ_CORE_MODULE=${_core_ko};KI_MODULE_CERT=${CMAKE_BINARY_DIR}/module-signing/signing_cert.pem")
endif()
