# The libraries the shipped code links, one imported target each:
#   deps::curl deps::jsoncpp deps::pugixml deps::libzip deps::libpci
#   deps::sdl2 deps::sdl2_ttf deps::sdl2_image
# The normal build takes Debian's shared libraries. The portable build
# (UNINST_PORTABLE) takes static archives: those tools/portable-deps builds
# from Debian's sources, and Debian's own where they stand alone.

function(uninst_dependency name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

if(NOT UNINST_PORTABLE)
  find_package(CURL REQUIRED)
  find_package(jsoncpp CONFIG REQUIRED)
  find_package(pugixml REQUIRED)
  pkg_check_modules(deps_libzip REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(deps_libpci REQUIRED IMPORTED_TARGET libpci)
  pkg_check_modules(deps_sdl2 REQUIRED IMPORTED_TARGET sdl2)
  pkg_check_modules(deps_sdl2_ttf REQUIRED IMPORTED_TARGET SDL2_ttf)
  pkg_check_modules(deps_sdl2_image REQUIRED IMPORTED_TARGET SDL2_image)
  uninst_dependency(deps::curl CURL::libcurl)
  uninst_dependency(deps::jsoncpp JsonCpp::JsonCpp)
  uninst_dependency(deps::pugixml pugixml::pugixml)
  uninst_dependency(deps::libzip PkgConfig::deps_libzip)
  uninst_dependency(deps::libpci PkgConfig::deps_libpci)
  uninst_dependency(deps::sdl2 PkgConfig::deps_sdl2)
  uninst_dependency(deps::sdl2_ttf PkgConfig::deps_sdl2_ttf deps::sdl2)
  uninst_dependency(deps::sdl2_image PkgConfig::deps_sdl2_image deps::sdl2)
  return()
endif()

# tools/portable-deps builds what is missing (once; later runs find it in
# the cache) and names the folder it installed into.
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/tools/portable-deps
  OUTPUT_VARIABLE UNINST_PORTABLE_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0 OR NOT IS_DIRECTORY "${UNINST_PORTABLE_PREFIX}")
  message(FATAL_ERROR "tools/portable-deps could not build the static libraries")
endif()
message(STATUS "Static libraries from ${UNINST_PORTABLE_PREFIX}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/tools/portable-deps)

set(deps_lib ${UNINST_PORTABLE_PREFIX}/lib)
set(debian_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

# Debian's static archives that need nothing a player lacks.
function(uninst_debian_archive name)
  set(file ${debian_lib}/lib${name}.a)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing (tools/setup installs it)")
  endif()
  set(${name}_archive ${file} PARENT_SCOPE)
endfunction()
foreach(name z png16 freetype brotlidec brotlicommon pugixml)
  uninst_debian_archive(${name})
endforeach()

uninst_dependency(deps::zlib ${z_archive})
uninst_dependency(deps::curl ${deps_lib}/libcurl.a ${deps_lib}/libssl.a ${deps_lib}/libcrypto.a deps::zlib
                  Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(deps::curl INTERFACE CURL_STATICLIB)
uninst_dependency(deps::jsoncpp ${deps_lib}/libjsoncpp.a)
uninst_dependency(deps::pugixml ${pugixml_archive})
uninst_dependency(deps::libzip ${deps_lib}/libzip.a deps::zlib)
uninst_dependency(deps::libpci ${deps_lib}/libpci.a)
uninst_dependency(deps::sdl2 ${deps_lib}/libSDL2.a Threads::Threads ${CMAKE_DL_LIBS} m rt)
target_include_directories(deps::sdl2 INTERFACE ${UNINST_PORTABLE_PREFIX}/include/SDL2)
uninst_dependency(deps::sdl2_ttf ${deps_lib}/libSDL2_ttf.a ${deps_lib}/libharfbuzz.a
                  ${freetype_archive} ${png16_archive} ${brotlidec_archive}
                  ${brotlicommon_archive} deps::zlib deps::sdl2 m)
uninst_dependency(deps::sdl2_image ${deps_lib}/libSDL2_image.a ${png16_archive} deps::zlib
                  deps::sdl2 m)
foreach(target deps::curl deps::jsoncpp deps::libzip deps::libpci)
  target_include_directories(${target} INTERFACE ${UNINST_PORTABLE_PREFIX}/include)
endforeach()
