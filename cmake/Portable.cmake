# The portable build: the file a game ships. Everything but the C library
# family is linked in (see cmake/Dependencies.cmake); the window system's
# libraries are loaded at run time. Only what ships is built.
if(UNINST_BUILD_TESTS OR UNINST_BUILD_BENCH OR UNINST_SANITIZE)
  message(FATAL_ERROR "The portable build ships: it takes no tests, benchmarks or sanitizers")
endif()

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc LINKER:--gc-sections LINKER:--as-needed
                 LINKER:-z,relro LINKER:-z,now)

# uninst_portable_exports(target file): only the symbols named in `file`
# and the platform's thread start are exported; nothing of the static
# libraries is.
function(uninst_portable_exports target file)
  foreach(list IN ITEMS ${file} ${UNINST_PLATFORM_EXPORTS})
    target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${list}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
  endforeach()
endfunction()
