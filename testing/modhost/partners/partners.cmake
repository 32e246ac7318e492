# Stand-ins for the outside partners of the 7319, dummy, core, 6071 and 517 modules. Object libraries,
# so that every stand-in registers itself with the test host; included by each of those rooms.
include_guard(GLOBAL)

set(_partners ${CMAKE_SOURCE_DIR}/testing/modhost/partners)

function(_ki_partner_library name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${KI_HOST_SANITIZE} -Wall -Wextra)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

_ki_partner_library(ki_partner_services ${_partners}/host_services.cpp ${_partners}/device_model.cpp)
_ki_partner_library(ki_partner_module_file ${_partners}/module_file.cpp)
_ki_partner_library(ki_partner_c2 ${_partners}/c2_target.cpp ${_partners}/c2_port_driver.cpp)
_ki_partner_library(ki_partner_crypto ${_partners}/crypto_registry.cpp)
_ki_partner_library(ki_partner_tavik ${_partners}/tavik.cpp)
_ki_partner_library(ki_partner_links ${_partners}/link_registry.cpp)
_ki_partner_library(ki_partner_7319_card ${_partners}/sim_chip.cpp ${_partners}/test_card.cpp)
