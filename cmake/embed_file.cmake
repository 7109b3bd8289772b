# Embeds a file's bytes in the program as they are: an assembly source `asm` that holds the
# file between the symbols <symbol>_begin and <symbol>_end; its object is rebuilt whenever
# the file changes.
function(quorvel_embed_file symbol file asm)
  file(WRITE ${asm}.in
"    .section .rodata
    .balign 16
    .global ${symbol}_begin
${symbol}_begin:
    .incbin \"${file}\"
    .global ${symbol}_end
${symbol}_end:
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
endfunction()
