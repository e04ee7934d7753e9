# Run by the install after everything is put down: writes the install's
# record, the files it put down and the folders it made, for the uninstall
# target. cpack's staging install is left out: it rewrites CMake's own
# install_manifest.txt with the package's paths (/usr/bin/tarnsift), which an
# uninstall must never take for this build's.
# Set by the caller: TARNSIFT_BUILD_DIR; TARNSIFT_MADE_FOLDERS by
# install_begin.cmake.

if(NOT DEFINED CMAKE_SCRIPT_MODE_FILE OR "$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
  return()
endif()
if(CMAKE_INSTALL_COMPONENT)
  set(record "${TARNSIFT_BUILD_DIR}/install_record_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(record "${TARNSIFT_BUILD_DIR}/install_record.txt")
endif()

# Folders an earlier install made, and that are still there, stay this
# install's: installing twice must not leave them behind.
set(folders ${TARNSIFT_MADE_FOLDERS})
if(EXISTS "${record}")
  file(STRINGS "${record}" earlier REGEX "^folder ")
  foreach(line IN LISTS earlier)
    string(SUBSTRING "${line}" 7 -1 folder)
    if(IS_DIRECTORY "${folder}")
      list(APPEND folders "${folder}")
    endif()
  endforeach()
endif()
if(folders)
  list(REMOVE_DUPLICATES folders)
endif()

set(text "# What the last install from this build put down; the uninstall target reads it.\n")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(APPEND text "file $ENV{DESTDIR}${file}\n")
endforeach()
foreach(folder IN LISTS folders)
  string(APPEND text "folder ${folder}\n")
endforeach()
file(WRITE "${record}" "${text}")
