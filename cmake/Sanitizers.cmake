if(UNINST_SANITIZE)
  add_compile_options(-fsanitize=${UNINST_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${UNINST_SANITIZE})
endif()
