# The decoder's attribute tables, generated from our opcode map. The generator checks the
# word count and the rows the port I/O and prefix handling rely on, so a bad map fails here.
function(ki_opcode_tables out_var)
  set(dir ${CMAKE_SOURCE_DIR}/image/guest)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/opcode_tables.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${dir}/gen-opcode-tables ${dir}/opcode_map.txt ${out}
    DEPENDS ${dir}/gen-opcode-tables ${dir}/opcode_map.txt
    COMMENT "Generating the opcode attribute tables" VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
