# Read by CTest after the discovered tests (a TEST_INCLUDE_FILES entry): the
# environment of tests that need one of their own.
#
# Tesseract runs its recogniser on OpenMP threads, whose waiting threads spin:
# on a machine that runs two tests per core they burned ten times the CPU of
# the recognition itself. One thread reads the same text.
foreach(orvo_test IN ITEMS "TesseractOCR.ReadsTextRenderedByImageMagick")
  set_tests_properties("${orvo_test}" PROPERTIES ENVIRONMENT "OMP_THREAD_LIMIT=1")
endforeach()
