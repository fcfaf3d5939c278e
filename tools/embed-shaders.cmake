# Writes the built-in shader table's texts as C++ data.
#
#   cmake -DSRC=<core/shaders> -DOUT=<file.inc> -P embed-shaders.cmake
#
# The output holds one zero-terminated byte array per file under SRC that
# the table names (core/shaders/builtin-shaders.cmake), and the macro
# BUILTIN_SHADER_ROWS with the table's rows in order, for core/builtin-shaders.
# Bytes are written as numbers, so a text needs no escaping of any kind.
cmake_minimum_required(VERSION 3.25)
include(${SRC}/builtin-shaders.cmake)

function(text_symbol file out)
    string(MAKE_C_IDENTIFIER "text_${file}" sym)
    set(${out} ${sym} PARENT_SCOPE)
endfunction()

set(texts "")
set(rows "")
set(done "")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)

list(LENGTH VORN_BUILTIN_SHADERS n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET VORN_BUILTIN_SHADERS ${i} row)
    list(GET VORN_BUILTIN_SHADERS ${j} file)
    text_symbol(${file} sym)

    if(NOT file IN_LIST done)
        list(APPEND done ${file})
        file(READ ${SRC}/${file} hex HEX)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
        string(APPEND texts "// ${file}\nstatic const unsigned char ${sym}[] = {\n    ${bytes}0x00\n};\n\n")
    endif()

    string(APPEND rows "    { \"${row}\", (const char *)${sym}, sizeof(${sym}) - 1 }, \\\n")
endforeach()

set(content "// Written by tools/embed-shaders.cmake from core/shaders: do not edit.\n\n")
string(APPEND content "${texts}")
string(APPEND content "#define BUILTIN_SHADER_ROWS \\\n${rows}\n")

file(WRITE ${OUT} "${content}")
