# Run by the install before anything is put down. Notes which of the
# install's folders do not exist yet, so that the uninstall target can take
# away the folders this install makes and no others, and installs the manual
# page and the systemd service with the paths of this install's prefix.
# Set by the caller: TARNSIFT_SOURCE_DIR, TARNSIFT_BUILD_DIR, TARNSIFT_GZIP,
# TARNSIFT_BINDIR, TARNSIFT_MANDIR, TARNSIFT_DOCDIR (as configured: relative
# to the prefix, or absolute).

function(tarnsift_full_path out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  # A prefix typed with a trailing slash gives no double slash in the texts.
  get_filename_component(dir "${dir}" ABSOLUTE)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

tarnsift_full_path(tarnsift_bindir "${TARNSIFT_BINDIR}")
tarnsift_full_path(tarnsift_mandir "${TARNSIFT_MANDIR}")
tarnsift_full_path(tarnsift_docdir "${TARNSIFT_DOCDIR}")

set(TARNSIFT_MADE_FOLDERS)
foreach(folder "${tarnsift_bindir}" "${tarnsift_mandir}/man1" "${tarnsift_docdir}/examples")
  set(folder "$ENV{DESTDIR}${folder}")
  while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
    list(APPEND TARNSIFT_MADE_FOLDERS "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
if(TARNSIFT_MADE_FOLDERS)
  list(REMOVE_DUPLICATES TARNSIFT_MADE_FOLDERS)
endif()

# The texts name the Debian package's paths; an install elsewhere names its own.
# A folder of this install's own: cpack's staging install may run beside
# another, and string(RANDOM) is seeded by the second.
string(RANDOM LENGTH 8 scratch)
string(MD5 where "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}|${CMAKE_INSTALL_COMPONENT}")
set(scratch "${TARNSIFT_BUILD_DIR}/install-scratch-${where}-${scratch}")
file(MAKE_DIRECTORY "${scratch}")
foreach(source docs/tarnsift.1 examples/tarnsift-trim.service)
  file(READ "${TARNSIFT_SOURCE_DIR}/${source}" text)
  string(REPLACE "/usr/bin/tarnsift" "${tarnsift_bindir}/tarnsift" text "${text}")
  string(REPLACE "/usr/share/doc/tarnsift" "${tarnsift_docdir}" text "${text}")
  get_filename_component(name "${source}" NAME)
  file(WRITE "${scratch}/${name}" "${text}")
endforeach()
# Compressed as Debian does: best compression, no name or time stamp.
execute_process(COMMAND "${TARNSIFT_GZIP}" -9n -c "${scratch}/tarnsift.1"
                OUTPUT_FILE "${scratch}/tarnsift.1.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the manual page: ${status}")
endif()
file(INSTALL DESTINATION "${tarnsift_mandir}/man1" TYPE FILE FILES "${scratch}/tarnsift.1.gz")
file(INSTALL DESTINATION "${tarnsift_docdir}/examples" TYPE FILE
     FILES "${scratch}/tarnsift-trim.service")
file(REMOVE_RECURSE "${scratch}")
