# kiv_library(NAME DIR [DEPS...]): one static library from the sources of a folder.
# A folder without sources yet gives an interface library, so the tree configures while it grows.
# The library's include root (in the build tree) holds a link to its own folder and nothing else, and the
# roots of the libraries it links come with them: a source sees its own folder and the folders below it,
# so an #include that points up the layers fails to compile instead of slipping through.
function(kiv_library name dir)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${root}/${dir} RESULT linked SYMBOLIC)
  if(NOT linked STREQUAL "0")
    message(FATAL_ERROR "kiv_library(${name}): cannot create the include root ${root}/${dir}: ${linked}")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# kiv_test(NAME DIR [DEPS...]): one GoogleTest binary from the tests of a folder; each case is a CTest test.
function(kiv_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} kiv_test_fixtures GTest::gtest GTest::gmock GTest::gtest_main)
  set(props ENVIRONMENT "KIV_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(KIV_TEST_LOCK)
    list(APPEND props RESOURCE_LOCK ${KIV_TEST_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
