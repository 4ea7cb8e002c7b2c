# Every target of ours takes its warnings from this one place.
add_library(uninst_warnings INTERFACE)
target_compile_options(uninst_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${UNINST_WERROR}>:-Werror>)
