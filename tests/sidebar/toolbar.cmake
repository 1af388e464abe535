# Tests of the desktop-toolbar layer. Included by this folder's CMakeLists.txt.
if(NOT TARGET vexilor_desktop_toolbar)
  return()
endif()
set(dir ${CMAKE_CURRENT_LIST_DIR}/toolbar)

vexilor_add_test(toolbar_geometry_tests
  SOURCES ${dir}/DockGeometryTest.cpp
  LIBS vexilor_desktop_toolbar)

find_package(Qt6 REQUIRED COMPONENTS Test)
vexilor_add_test(toolbar_window_tests QT
  SOURCES ${dir}/DesktopToolbarTest.cpp
  LIBS vexilor_desktop_toolbar Qt6::Test)

# On a real X server with a window manager: x11.sh starts Xvfb and openbox.
add_executable(toolbar_x11_tests ${dir}/DesktopToolbarX11Test.cpp)
target_link_libraries(toolbar_x11_tests PRIVATE vexilor_desktop_toolbar vexilor_qt_test_support)
vexilor_add_window_test(toolbar_x11 120
  bash ${PROJECT_SOURCE_DIR}/tests/support/x11.sh $<TARGET_FILE:toolbar_x11_tests>)
