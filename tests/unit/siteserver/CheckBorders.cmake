# Asks the compiler, with a site library's include path as the build gives it, which headers an
# include in that library finds; each library must find its own header and none of the parts
# above it. And no source of the site climbs out of its folder with "../", which would reach any
# part whatever the include path says.
#   cmake -DCOMPILER=c++ -DBORDERS=SiteBorders.cmake -DSITE=site -DWORK=dir -P CheckBorders.cmake
cmake_minimum_required(VERSION 3.25)
include(${BORDERS})
file(MAKE_DIRECTORY ${WORK})
set(failures "")

# "seen" or "unseen", as the preprocessor finds the header from that library.
function(visibility library header result)
    set(flags "")
    foreach(dir IN LISTS ${library}_includes)
        # The compiler's own folders stay where it keeps them.
        if(NOT dir IN_LIST implicit_includes)
            list(APPEND flags "-I${dir}")
        endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${library}_${header}" name)
    file(WRITE ${WORK}/${name}.cpp
        "#if __has_include(\"${header}\")\nvisibility=seen\n#else\nvisibility=unseen\n#endif\n")
    execute_process(COMMAND ${COMPILER} -E -P ${flags} ${WORK}/${name}.cpp
        RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
    if(code EQUAL 0 AND out MATCHES "visibility=(seen|unseen)")
        set(${result} ${CMAKE_MATCH_1} PARENT_SCOPE)
    else()
        set(${result} "not asked: ${out}" PARENT_SCOPE)
    endif()
endfunction()

foreach(library IN LISTS libraries)
    visibility(${library} ${${library}_sees} seen)
    if(NOT seen STREQUAL "seen")
        string(APPEND failures "${library} does not find its own ${${library}_sees} (${seen})\n")
    endif()
    foreach(header IN LISTS ${library}_blind)
        visibility(${library} ${header} seen)
        if(seen STREQUAL "unseen")
            message(STATUS "${library}: ${header} out of sight")
        else()
            string(APPEND failures "${library} finds ${header} across its border (${seen})\n")
        endif()
    endforeach()
endforeach()

file(GLOB_RECURSE sources ${SITE}/*.h ${SITE}/*.cpp)
foreach(source IN LISTS sources)
    file(STRINGS ${source} climbs REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
    if(climbs)
        string(APPEND failures "${source} climbs out of its folder: ${climbs}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
