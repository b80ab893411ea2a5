# tavrel_public_headers(TARGET FOLDER PREFIX)
#
# Gives a library its own include folder: the headers of FOLDER (not of its subfolders) are
# linked into ${CMAKE_BINARY_DIR}/include/TARGET/PREFIX, and that folder, not the source tree,
# becomes the library's PUBLIC include directory. A target then finds a library's headers only
# when it links that library, so an include the build does not declare fails to compile. The
# headers are globbed at every build, so a header added to FOLDER is picked up by itself. One
# folder holds one library: PREFIX is the folder's path below src/, so that an include says
# where its header lives.
function(tavrel_public_headers target folder prefix)
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  string(REGEX REPLACE "/$" "" folder "${folder}")
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.hpp)

  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(staged ${root}/${prefix})
  file(MAKE_DIRECTORY ${staged})
  set(links)
  foreach(header IN LISTS headers)
    cmake_path(GET header FILENAME name)
    list(APPEND links ${staged}/${name})
    if(IS_SYMLINK ${staged}/${name})
      file(READ_SYMLINK ${staged}/${name} current)
      if(current STREQUAL header)
        continue()
      endif()
    endif()
    file(CREATE_LINK ${header} ${staged}/${name} SYMBOLIC)
  endforeach()
  # A header moved away or given to another library must not stay reachable from here.
  file(GLOB present LIST_DIRECTORIES false ${staged}/*.hpp)
  foreach(link IN LISTS present)
    if(NOT link IN_LIST links)
      file(REMOVE ${link})
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# tavrel_link_variant(TARGET PROGRAM|TESTS)
#
# Three pieces of the core exist twice behind one header: the run time's clock (the steady
# clock, or one a test holds still), the journal's write (straight through, or past a test's
# hold) and write_atomic (as the file system goes, or failing where a test says). No library
# carries either; each program links one set. PROGRAM, for the agent, the benchmarks and the
# fuzz targets, has no test machinery in it; TESTS is for the test programs alone. A program
# that links neither does not link, one that links both neither.
function(tavrel_link_variant target variant)
  if(variant STREQUAL "PROGRAM")
    target_link_libraries(${target} PRIVATE
      tavrel_clock_steady tavrel_journal_no_hold tavrel_write_no_fault)
  elseif(variant STREQUAL "TESTS")
    target_link_libraries(${target} PRIVATE
      tavrel_clock_held tavrel_journal_write_hold tavrel_write_fault)
  else()
    message(FATAL_ERROR "tavrel_link_variant: ${variant} is neither PROGRAM nor TESTS")
  endif()
endfunction()
