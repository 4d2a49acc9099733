# Read by cpack before it packages a build folder.

# A test build trusts the stand-in's certificate for the service host: such a
# program must never be handed to anyone. Only the package tests, which throw
# their package away, may make one.
if(CPACK_VELMORA_TEST_BUILD AND NOT "$ENV{VELMORA_PACKAGE_TEST_BUILD}" STREQUAL "1")
  message(FATAL_ERROR "this build folder is a test build (VELMORA_TEST_BUILD=ON), which is never packaged; "
                      "scripts/package.sh makes a package from a Release build")
endif()
if(NOT CPACK_VELMORA_HARDENING)
  message(FATAL_ERROR "this build folder is built without the distribution's hardening flags "
                      "(VELMORA_HARDENING=OFF), which is never packaged")
endif()
