# uninst_add_present_subdirectories()
# Adds every immediate subfolder of the current folder that has a
# CMakeLists.txt, in name order, so that each facility owns its own folder.
macro(uninst_add_present_subdirectories)
  file(GLOB _uninst_subdir_lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _uninst_subdir_lists)
  foreach(_uninst_list IN LISTS _uninst_subdir_lists)
    get_filename_component(_uninst_dir ${_uninst_list} DIRECTORY)
    add_subdirectory(${_uninst_dir})
  endforeach()
endmacro()
