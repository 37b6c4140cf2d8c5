# zelmar_embed_utf16(<input> <output.cpp> <symbol>)
# Writes a C++ source holding the ASCII text of <input> as UTF-16 little-endian with a byte-order mark and
# CR LF line ends, the form in which the built-in documents are carried, under the name <symbol>.
function(zelmar_embed_utf16 input output symbol)
    file(READ ${input} hex HEX)
    if(hex MATCHES "^(..)*[89a-f].")
        message(FATAL_ERROR "${input} must hold ASCII text only")
    endif()
    string(REGEX REPLACE "0d0a" "0a" hex "${hex}")
    string(REGEX REPLACE "(..)" "0x\\1,0x00," bytes "${hex}")
    string(REPLACE "0x0a,0x00," "0x0d,0x00,0x0a,0x00," bytes "${bytes}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    file(WRITE ${output}.new
        "// Generated from ${input}: UTF-16 LE with a byte-order mark and CR LF line ends.\n"
        "#include <cstddef>\n\n"
        "extern const unsigned char ${symbol}[];\n"
        "extern const size_t ${symbol}_Size;\n"
        "const unsigned char ${symbol}[] = {\n    0xff,0xfe,${bytes}\n};\n"
        "const size_t ${symbol}_Size = sizeof(${symbol});\n")
    file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
    file(REMOVE ${output}.new)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
