# Tests of the desktop-toolbar layer. Included by this folder's CMakeLists.txt.
if(NOT TARGET vexilor_desktop_toolbar)
  return()
endif()
set(dir ${CMAKE_CURRENT_LIST_DIR}/toolbar)

vexilor_add_test(toolbar_geometry_tests
  SOURCES ${dir}/DockGeometryTest.cpp
  LIBS vexilor_desktop_toolbar)
