# tavrel_embed(TARGET SYMBOL FILE): compiles FILE into TARGET as it is, byte for byte, between
# the symbols SYMBOL_begin and SYMBOL_end, with one zero byte after the end (not counted), so
# that a text can also be read as a C string. C++ reads it through
#   extern "C" const char SYMBOL_begin[];
#   extern "C" const char SYMBOL_end[];
# The assembler reads FILE at build time, so a change to it rebuilds this one object.
enable_language(ASM)
set(TAVREL_EMBED_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/embed.S.in)

function(tavrel_embed target symbol file)
  cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S)
  configure_file(${TAVREL_EMBED_TEMPLATE} ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()
