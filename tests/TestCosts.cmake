# Read by CTest after the discovered tests (a TEST_INCLUDE_FILES entry): gives
# the long tests their cost, so that a parallel run starts them first. Without
# it a fresh build folder runs tests in the order they were discovered and may
# end on a two-minute test with every other core idle. CTest orders the rest by
# the timings it keeps in Testing/Temporary/CTestCostData.txt.
#
# TestCosts.txt: one test a line, "<seconds> <full CTest name>", seconds from
# runs of the sanitizer build with two tests per core; only their order
# matters. A line whose test no longer exists is ignored.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/TestCosts.txt" orvo_test_costs REGEX "^[0-9]")
foreach(orvo_line IN LISTS orvo_test_costs)
  if(orvo_line MATCHES "^([0-9.]+) (.+)$")
    set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST ${CMAKE_MATCH_1})
  endif()
endforeach()
