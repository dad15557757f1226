# drennik.exe as shipped, and the Windows packages: a ZIP of the program
# folder, and an installer (NSIS) that installs into Program Files, offers
# to install and start the service, and whose uninstaller stops and removes
# the service but leaves the administrator's drennik.ini, drennik.log and
# data\ behind. Included from the top folder, where drennik is defined.

# A build with optimisation ships drennik.exe without its debug information,
# which goes into drennik.debug beside it; the executable names that file
# (.gnu_debuglink), where gdb and winedbg look for it.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_custom_command(TARGET drennik POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug drennik.exe drennik.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=drennik.debug drennik.exe
    WORKING_DIRECTORY $<TARGET_FILE_DIR:drennik>
    COMMENT "Moving the debug information of drennik.exe into drennik.debug"
    VERBATIM)
endif()

install(TARGETS drennik RUNTIME DESTINATION . COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/config/drennik.ini DESTINATION . RENAME drennik.ini.sample
        COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT Runtime)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME drennik)
set(CPACK_PACKAGE_VENDOR "Tarvesk")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Call-ticket collector for PBXs (Tarvesk TCP Client (OXE) Service)")
set(CPACK_PACKAGE_FILE_NAME drennik-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY drennik)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Runtime;/")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

# The installer is a 64-bit program, as drennik.exe is.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Tarvesk TCP Client (OXE) Service")
set(CPACK_NSIS_DISPLAY_NAME "Tarvesk TCP Client (OXE) Service ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/src/platform/win32/drennik.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/src/platform/win32/drennik.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME drennik.exe)
# A running service of an earlier installation lets go of drennik.exe, so
# that it can be replaced.
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS [=[
  nsExec::Exec '"$SYSDIR\net.exe" stop TarveskOXEService'
  Pop $0
]=])
# The configuration is made from the sample once and never overwritten;
# the service is offered (yes in a silent installation).
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  IfFileExists "$INSTDIR\drennik.ini" drennik_ini_kept
    CopyFiles /SILENT "$INSTDIR\drennik.ini.sample" "$INSTDIR\drennik.ini"
  drennik_ini_kept:
  MessageBox MB_YESNO|MB_ICONQUESTION "Install the service TarveskOXEService (Tarvesk TCP Client (OXE) Service) and start it now?$\r$\n$\r$\nIt reads $INSTDIR\drennik.ini, writes drennik.log there and stores the tickets in data\." /SD IDYES IDNO drennik_no_service
    nsExec::Exec '"$INSTDIR\drennik.exe" --silentinstall'
    Pop $0
    nsExec::Exec '"$SYSDIR\net.exe" start TarveskOXEService'
    Pop $0
  drennik_no_service:
]=])
# Before the files go: the service stops (net waits for the stop, the
# finalisation of the open files with it) and is removed. What the
# installation did not bring stays: drennik.ini, drennik.log, data\, and so
# the folder.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  nsExec::Exec '"$SYSDIR\net.exe" stop TarveskOXEService'
  Pop $0
  nsExec::Exec '"$INSTDIR\drennik.exe" --silentremove'
  Pop $0
]=])
# The NSIS commands above go into the script as they are written here.
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
