# tavrel_public_headers(TARGET FOLDER PREFIX [BY_STEM [HEADER_ONLY]])
#
# Gives a library its own include folder: the headers of FOLDER (not of its subfolders) are
# linked into ${CMAKE_BINARY_DIR}/include/TARGET/PREFIX, and that folder, not the source tree,
# becomes the library's PUBLIC include directory. A target then finds a library's headers only
# when it links that library, so an include the build does not declare fails to compile. The
# headers are globbed at every build, so a header added to FOLDER is picked up by itself.
#
# When several libraries share FOLDER, each one passes BY_STEM and takes the headers whose stem
# is one of its sources' (x.hpp for x.cpp, or for a platform file x_<platform>.cpp when there is
# no x_<platform>.hpp); the one that passes HEADER_ONLY also takes the headers that no source in
# FOLDER matches. Call it after the last target_sources of TARGET.
function(tavrel_public_headers target folder prefix)
  cmake_parse_arguments(PARSE_ARGV 3 arg "BY_STEM;HEADER_ONLY" "" "")
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  string(REGEX REPLACE "/$" "" folder "${folder}")
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.hpp)

  if(arg_BY_STEM)
    file(GLOB folder_sources ${folder}/*.cpp)
    get_target_property(target_sources ${target} SOURCES)
    set(own_stems)
    foreach(source IN LISTS target_sources)
      cmake_path(GET source STEM stem)
      list(APPEND own_stems ${stem})
    endforeach()
    set(taken)
    foreach(header IN LISTS headers)
      cmake_path(GET header STEM header_stem)
      set(claimed OFF)
      set(own OFF)
      foreach(source IN LISTS folder_sources)
        cmake_path(GET source STEM stem)
        if(NOT stem STREQUAL header_stem)
          # A platform file: x_linux.cpp implements x.hpp unless x_linux.hpp exists.
          string(FIND "${stem}" "${header_stem}_" at)
          if(NOT at EQUAL 0 OR EXISTS ${folder}/${stem}.hpp)
            continue()
          endif()
        endif()
        set(claimed ON)
        if(stem IN_LIST own_stems)
          set(own ON)
        endif()
      endforeach()
      if(own OR (arg_HEADER_ONLY AND NOT claimed))
        list(APPEND taken ${header})
      endif()
    endforeach()
    set(headers ${taken})
  endif()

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
