# Writes OUTPUT, a C++ source holding the migrations of each backend as they are (Migrations.h).
# FILES are paths below ROOT, "<backend>/NNNN_what.sql"; the N-th file of a backend must be
# numbered N, and every backend must have the same migrations, so that a schema version means
# one schema whichever database holds it.
# Called as: cmake -DROOT=<site/store/migrations> -DOUTPUT=<file.cpp> -DFILES=<a;b;c> -P Embed.cmake
cmake_minimum_required(VERSION 3.21)
set(body "")
set(index 0)
set(backends "")
foreach(path IN LISTS FILES)
    if(NOT path MATCHES "^([a-z]+)/(([0-9][0-9][0-9][0-9])_[a-z0-9_]+\\.sql)$")
        message(FATAL_ERROR "migration ${path}: expected <backend>/NNNN_what.sql")
    endif()
    set(backend "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    math(EXPR version "${CMAKE_MATCH_3}")
    if(NOT backend IN_LIST backends)
        list(APPEND backends "${backend}")
        set(table_${backend} "")
        set(names_${backend} "")
        set(count_${backend} 0)
    endif()
    math(EXPR count_${backend} "${count_${backend}} + 1")
    if(NOT version EQUAL count_${backend})
        message(FATAL_ERROR "migration ${path}: expected number ${count_${backend}} of ${backend}")
    endif()
    list(APPEND names_${backend} "${name}")
    file(READ "${ROOT}/${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char m${index}[] = {${bytes}0};\n")
    string(APPEND table_${backend}
           "        {${version}, \"${path}\", reinterpret_cast<const char*>(m${index})},\n")
    math(EXPR index "${index} + 1")
endforeach()
list(GET backends 0 first)
set(functions "")
foreach(backend IN LISTS backends)
    if(NOT names_${backend} STREQUAL names_${first})
        message(FATAL_ERROR "the migrations of ${backend} (${names_${backend}}) are not those of ${first} (${names_${first}})")
    endif()
    string(APPEND functions "
std::span<const Migration> ${backend}Migrations()
{
    static const Migration migrations[] = {
${table_${backend}}    };
    return migrations;
}
")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Made by Embed.cmake from site/store/migrations; not edited by hand.
#include \"store/Migrations.h\"

namespace {
${body}} // namespace
${functions}")
# Only a real change touches the output, so an unchanged migration costs no rebuild.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
