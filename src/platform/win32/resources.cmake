# The resources of drennik.exe: the message table that Event Viewer reads
# the entries' text from (windmc), the icon, the version and the manifest
# (windres).
enable_language(RC)
set(resources ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${resources})
add_custom_command(
  OUTPUT ${resources}/messages.rc ${resources}/messages.h ${resources}/MSG00409.bin
  COMMAND ${CMAKE_MC_COMPILER} -r ${resources} -h ${resources} ${CMAKE_CURRENT_LIST_DIR}/messages.mc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/messages.mc
  COMMENT "Compiling the message table")
configure_file(${CMAKE_CURRENT_LIST_DIR}/drennik.manifest ${resources}/drennik.manifest @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/drennik.rc.in ${resources}/drennik.rc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/drennik.ico ${resources}/drennik.ico COPYONLY)
target_sources(drennik PRIVATE ${resources}/drennik.rc)
set_source_files_properties(${resources}/drennik.rc PROPERTIES
  OBJECT_DEPENDS "${resources}/messages.rc;${resources}/MSG00409.bin;${resources}/drennik.manifest;${resources}/drennik.ico")
# windres finds the generated files through the include path.
target_include_directories(drennik PRIVATE ${resources})
