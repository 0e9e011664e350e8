# The platform layer's sources, relative to this folder: the ones both
# systems share, and the system's own. Read by platform/CMakeLists.txt and by
# the fuzz targets, which build the layer on their own.
set(PLATFORM_SHARED_SOURCES
  console_buffer.cpp
  handle_io.cpp
  mount_table.cpp
  name_pattern.cpp
  platform_shared.cpp
  showable_text.cpp
  temp_names.cpp)
if(WIN32)
  set(PLATFORM_SYSTEM_SOURCES
    win32_console.cpp
    win32_delete.cpp
    win32_dirs.cpp
    win32_files.cpp
    win32_names.cpp
    win32_process.cpp
    win32_reclaim.cpp
    win32_temp.cpp)
else()
  set(PLATFORM_SYSTEM_SOURCES
    posix_console.cpp
    posix_delete.cpp
    posix_dirs.cpp
    posix_files.cpp
    posix_overlay.cpp
    posix_process.cpp
    posix_reclaim.cpp
    posix_trusted.cpp)
endif()
