# The module kind: C++ compiled with the module flags, linked with `ld -r`, finished by
# ki_modfinish (module information, version records, exports, module record) and signed with the
# build tree's own key.
#
#   ki_module(NAME <name> SOURCES <files...> [EXPORTS <symbols...>] [DEPENDS <host modules...>])
#
# Gives the target module-<name> and the file <binary dir>/<name>.ko; ki_module_file(<var> <name>)
# returns that path. The signing key and certificate are made once per build tree, never committed.

set(KI_MODULE_EXTRA_FLAGS
  -fno-strict-aliasing -mindirect-branch=thunk-extern -mindirect-branch-register
  -mfunction-return=thunk-extern -fno-jump-tables -Wno-missing-field-initializers)

set(KI_MODULE_KEY_DIR ${CMAKE_BINARY_DIR}/module-signing)
set(KI_MODULE_KEY ${KI_MODULE_KEY_DIR}/signing_key.pem)
set(KI_MODULE_CERT ${KI_MODULE_KEY_DIR}/signing_cert.pem)

find_program(KI_OPENSSL openssl REQUIRED)
find_program(KI_LD NAMES ld.bfd ld REQUIRED)
find_program(KI_AS as REQUIRED)

function(_ki_module_signing_key)
  if(TARGET ki-module-signing-key)
    return()
  endif()
  add_custom_command(OUTPUT ${KI_MODULE_KEY} ${KI_MODULE_CERT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KI_MODULE_KEY_DIR}
    COMMAND ${KI_OPENSSL} req -quiet -new -x509 -newkey rsa:2048 -nodes -sha256 -days 36500 -batch
            -subj "/CN=kernel-image build-tree module signing key/"
            -keyout ${KI_MODULE_KEY} -out ${KI_MODULE_CERT}
    COMMENT "Generating the module signing key of this build tree" VERBATIM)
  add_custom_target(ki-module-signing-key DEPENDS ${KI_MODULE_KEY} ${KI_MODULE_CERT})
endfunction()

function(ki_module_file out name)
  get_property(path GLOBAL PROPERTY KI_MODULE_FILE_${name})
  set(${out} ${path} PARENT_SCOPE)
endfunction()

function(ki_module)
  cmake_parse_arguments(A "" "NAME" "SOURCES;EXPORTS;DEPENDS" ${ARGN})
  if(NOT A_NAME OR NOT A_SOURCES)
    message(FATAL_ERROR "ki_module needs NAME and SOURCES")
  endif()
  set(n ${A_NAME})
  set(objs ki-module-${n}-objs)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})

  add_library(${objs} OBJECT ${A_SOURCES})
  target_compile_options(${objs} PRIVATE ${KI_MODULE_FLAGS} ${KI_MODULE_EXTRA_FLAGS})
  target_include_directories(${objs} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${objs} PROPERTIES POSITION_INDEPENDENT_CODE OFF)

  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs --source ${abs})
  endforeach()
  set(exps)
  foreach(e IN LISTS A_EXPORTS)
    list(APPEND exps --export ${e})
  endforeach()
  string(JOIN "," deps ${A_DEPENDS})

  add_custom_command(OUTPUT ${dir}/${n}.o
    COMMAND ${KI_LD} -r -o ${dir}/${n}.o $<TARGET_OBJECTS:${objs}>
    COMMAND ${KI_CHECK_BARE} MODULE ${dir}/${n}.o
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}>
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${dir}/${n}.mod.S
    COMMAND ki_modfinish gen --name ${n} --object ${dir}/${n}.o --out ${dir}/${n}.mod.S
            --depends "${deps}" ${exps} ${srcs}
    DEPENDS ${dir}/${n}.o ki_modfinish ${A_SOURCES} ${CMAKE_SOURCE_DIR}/modules/host-abi/symbols.h
    VERBATIM)
  add_custom_command(OUTPUT ${dir}/${n}.mod.o
    COMMAND ${KI_AS} --64 -o ${dir}/${n}.mod.o ${dir}/${n}.mod.S
    DEPENDS ${dir}/${n}.mod.S VERBATIM)
  add_custom_command(OUTPUT ${dir}/${n}.unsigned.ko
    COMMAND ${KI_LD} -r -o ${dir}/${n}.unsigned.ko ${dir}/${n}.o ${dir}/${n}.mod.o
    DEPENDS ${dir}/${n}.o ${dir}/${n}.mod.o VERBATIM)
  add_custom_command(OUTPUT ${dir}/${n}.ko
    COMMAND ${KI_OPENSSL} cms -sign -binary -noattr -nocerts -nosmimecap -md sha256 -outform DER
            -in ${dir}/${n}.unsigned.ko -signer ${KI_MODULE_CERT} -inkey ${KI_MODULE_KEY}
            -out ${dir}/${n}.p7s
    COMMAND ki_modfinish append --in ${dir}/${n}.unsigned.ko --sig ${dir}/${n}.p7s --out ${dir}/${n}.ko
    DEPENDS ${dir}/${n}.unsigned.ko ${KI_MODULE_KEY} ${KI_MODULE_CERT} ki_modfinish
    COMMENT "Finishing and signing module ${n}.ko" VERBATIM)
  add_custom_target(module-${n} ALL DEPENDS ${dir}/${n}.ko)
  add_dependencies(module-${n} ki-module-signing-key)
  set_property(GLOBAL PROPERTY KI_MODULE_FILE_${n} ${dir}/${n}.ko)
endfunction()

_ki_module_signing_key()
