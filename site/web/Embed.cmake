# Writes OUTPUT, a C++ source holding the files of the pages as they are, and a version that
# changes whenever any of them does (a page of an older version reloads itself).
# Called as: cmake -DROOT=<site/web> -DOUTPUT=<file.cpp> -DFILES=<a;b;c> -P Embed.cmake
set(body "")
set(table "")
set(all "")
set(index 0)
foreach(name IN LISTS FILES)
    file(READ "${ROOT}/${name}" hex HEX)
    file(READ "${ROOT}/${name}" text)
    string(APPEND all "${name}\n${text}\n")
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char f${index}[] = {${bytes}0};\n")
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.svg$")
        set(type "image/svg+xml")
    elseif(name MATCHES "\\.png$")
        set(type "image/png")
    else()
        set(type "application/octet-stream")
    endif()
    string(APPEND table "    {\"/${name}\", \"${type}\", reinterpret_cast<const char*>(f${index}), ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(SHA256 digest "${all}")
string(SUBSTRING "${digest}" 0 16 version)
file(WRITE "${OUTPUT}.tmp" "// Made by Embed.cmake from site/web; not edited by hand.
#include \"pages/WebFiles.h\"

#include <cstring>

namespace {
${body}
const WebFile kFiles[] = {
${table}};
} // namespace

const char* const kWebVersion = \"${version}\";

const WebFile* findWebFile(const std::string& path)
{
    for (const WebFile& file : kFiles)
        if (path == file.path)
            return &file;
    return nullptr;
}
")
# Only a real change touches the output, so an unchanged page costs no rebuild.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
