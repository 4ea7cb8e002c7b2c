if(UNINST_SANITIZE)
  add_compile_options(-fsanitize=${UNINST_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${UNINST_SANITIZE})
endif()
# The fuzz targets need libFuzzer's coverage counters in the code they reach,
# that is in every library; only their own programs link libFuzzer's main.
if(UNINST_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "UNINST_BUILD_FUZZ needs clang (libFuzzer): use the clang preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
