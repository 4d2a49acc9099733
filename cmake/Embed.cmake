# velmora_embed(<target-source-var> SYMBOL <name> INPUT <file> [BROTLI] [PNG_RGBA])
# Turns a file into constant data at build time: a generated .cpp that defines
#   extern const std::uint8_t <name>[]; extern const std::size_t <name>_size;
# BROTLI stores the file as one Brotli stream; PNG_RGBA stores the decoded
# straight-RGBA pixels of a PNG picture.
function(velmora_embed out_var)
  cmake_parse_arguments(E "BROTLI;PNG_RGBA" "SYMBOL;INPUT" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed/${E_SYMBOL}.cpp")
  set(mode raw)
  if(E_BROTLI)
    set(mode brotli)
  elseif(E_PNG_RGBA)
    set(mode png-rgba)
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND velmora_embed_tool ${mode} ${E_SYMBOL} "${E_INPUT}" "${out}"
    DEPENDS velmora_embed_tool "${E_INPUT}"
    COMMENT "Embedding ${E_INPUT} as ${E_SYMBOL} (${mode})"
    VERBATIM)
  set(${out_var} ${${out_var}} "${out}" PARENT_SCOPE)
endfunction()
