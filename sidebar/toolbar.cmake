# The desktop-toolbar layer: docks one window at the left or right edge of the
# primary monitor (X11 dock window with struts). Included by this folder's
# CMakeLists.txt.
vexilor_add_library(vexilor_desktop_toolbar
  ${CMAKE_CURRENT_LIST_DIR}/DockGeometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DockGeometry.h
  ${CMAKE_CURRENT_LIST_DIR}/DesktopToolbar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DesktopToolbar.h
)
set_target_properties(vexilor_desktop_toolbar PROPERTIES AUTOMOC ON)
target_link_libraries(vexilor_desktop_toolbar PUBLIC Qt6::Widgets PRIVATE vexilor_desktop)
